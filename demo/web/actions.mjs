// The listener's recent actions: what the page's type codes mean, and the
// list that the player's controls and its audio element feed. Kept free of
// the DOM so that node checks it (tests/browser/player-model.test.mjs).

// Our own meaning for the type codes; the upload format has none.
export const ACTION = Object.freeze({ play: 1, pause: 2, skip: 3, progress: 4, seek: 5, volume: 6, repeat: 7 });

export const ACTION_TYPES = [
  { type: ACTION.play, name: 'Play', meaning: 'the second of the track at which playback starts' },
  { type: ACTION.pause, name: 'Pause', meaning: 'the second of the track at which playback stops' },
  { type: ACTION.skip, name: 'Skip', meaning: '1 for Next, 0 for Previous' },
  { type: ACTION.progress, name: 'Progress', meaning: 'seconds listened since the last report (a heartbeat while playing)' },
  { type: ACTION.seek, name: 'Seek', meaning: 'the second sought to' },
  { type: ACTION.volume, name: 'Volume', meaning: 'the volume in percent, 0 to 100' },
  { type: ACTION.repeat, name: 'Repeat', meaning: '0 off, 1 this track, 2 all tracks' },
];

export const REPEAT = Object.freeze({ off: 0, one: 1, all: 2 });

export function actionName(type) {
  return ACTION_TYPES.find((kind) => kind.type === type)?.name ?? `Type ${type}`;
}

const REPEAT_WORDS = { [REPEAT.off]: 'off', [REPEAT.one]: 'one', [REPEAT.all]: 'all' };

// 75 -> "1:15"
function clock(seconds) {
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}

// An action as the listener made it, in the player's words ("Seek to 0:30",
// "Volume 80 %", "Next"); the list shows the codes only when asked.
export function describeAction({ type, value }) {
  switch (type) {
    case ACTION.play: return `Play at ${clock(value)}`;
    case ACTION.pause: return `Pause at ${clock(value)}`;
    case ACTION.skip: return value === 1 ? 'Next' : value === 0 ? 'Previous' : `Skip ${value}`;
    case ACTION.progress: return `Listened ${value} s`;
    case ACTION.seek: return `Seek to ${clock(value)}`;
    case ACTION.volume: return `Volume ${value} %`;
    case ACTION.repeat: return `Repeat ${REPEAT_WORDS[value] ?? value}`;
    default: return `${actionName(type)}, value ${value}`;
  }
}

// A seek bar or a volume slider moves through many positions on its way to
// the one the listener settles on (a drag, a key held down). Those count as
// one action: a burst of the same kind is held back and recorded with its
// last value once the control rests for `settleMs`, or at once when any
// other action follows or the list is about to be sent.
const SETTLING_TYPES = new Set([ACTION.seek, ACTION.volume]);

export class ActionLog {
  // limit: how many recent actions are kept (the oldest go first);
  // clock(): the timestamp of an action now; onChange(actions): after every
  // change; timers: { set(fn, ms), clear(handle) }, injectable for tests.
  constructor({ limit, clock, onChange = () => {}, settleMs = 600, timers = { set: (fn, ms) => setTimeout(fn, ms), clear: (handle) => clearTimeout(handle) } }) {
    this.limit = limit;
    this.clock = clock;
    this.onChange = onChange;
    this.settleMs = settleMs;
    this.timers = timers;
    this.list = [];
    this.pending = null;
    this.pendingTimer = null;
  }

  get actions() {
    return this.list.slice();
  }

  record(type, value) {
    if (SETTLING_TYPES.has(type)) {
      if (this.pending && this.pending.type !== type) this.flush();
      this.pending = { type, value, timestamp: this.clock() };
      this.timers.clear(this.pendingTimer);
      this.pendingTimer = this.timers.set(() => this.flush(), this.settleMs);
      return;
    }
    this.flush();
    this.append({ type, value, timestamp: this.clock() });
  }

  // Records the held-back action, if any.
  flush() {
    if (!this.pending) return;
    this.timers.clear(this.pendingTimer);
    const action = this.pending;
    this.pending = null;
    this.pendingTimer = null;
    this.append(action);
  }

  clear() {
    this.timers.clear(this.pendingTimer);
    this.pending = null;
    this.list = [];
    this.onChange(this.actions);
  }

  append(action) {
    this.list.push(action);
    if (this.list.length > this.limit) this.list.splice(0, this.list.length - this.limit);
    this.onChange(this.actions);
  }
}
