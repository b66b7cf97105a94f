// The calibration sequence in the listener's terms. The steps come from
// calibration.json, which encore-upload --calibration-json writes from the
// tables the service is deployed with (a test holds the file to them), so
// the guide is never typed in by hand. Kept free of the DOM so that node
// checks it (tests/browser/player-model.test.mjs).
import { ACTION, REPEAT } from './actions.mjs';

// The title in the special file's ID3 tag (demo/make-assets.sh writes it):
// when a reply carries it, encore recognised the sequence.
export const SPECIAL_TITLE = 'Calibration Complete';

// 75 -> "1:15"
export function formatTime(seconds) {
  const whole = Math.max(0, Math.floor(seconds));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

// What the listener types in the exact-seek field: "0:30", "1:15" or "75"
// (seconds). Whole seconds only, as the seek actions record them; null for
// anything else.
export function parseTime(text) {
  const match = /^\s*(?:(\d{1,4}):([0-5]\d)|(\d{1,6}))\s*$/.exec(text);
  if (!match) return null;
  return match[3] !== undefined ? Number(match[3]) : Number(match[1]) * 60 + Number(match[2]);
}

const REPEAT_NAMES = { [REPEAT.off]: 'off', [REPEAT.one]: 'one', [REPEAT.all]: 'all' };

// { text, note } for one step { type, value, valueCompared }: text says what
// to do with which control; note, when not empty, what leeway there is.
export function describeStep({ type, value, valueCompared }) {
  const anyValue = valueCompared ? '' : 'only the action counts, not its value';
  switch (type) {
    case ACTION.play:
      return { text: 'Press Play', note: '' };
    case ACTION.pause:
      return { text: 'Press Pause', note: '' };
    case ACTION.skip:
      return {
        text: value === 1 ? 'Press Next' : value === 0 ? 'Press Previous' : 'Press Next or Previous',
        note: valueCompared ? '' : 'Next and Previous both count',
      };
    case ACTION.seek:
      return { text: `Seek to ${formatTime(value)}`, note: valueCompared ? 'exactly this second: type it in Seek to, or step by a second' : anyValue };
    case ACTION.volume:
      return { text: `Set the volume to ${value} %`, note: valueCompared ? 'exactly this value' : anyValue };
    case ACTION.repeat:
      return {
        text: value in REPEAT_NAMES ? `Set Repeat to ${REPEAT_NAMES[value]}` : 'Change Repeat',
        note: valueCompared ? '' : 'press it once: any one change of Repeat counts',
      };
    default:
      return { text: `Action type ${type} with value ${value}`, note: 'no control of this player makes it' };
  }
}

// How many of the first steps the most recent actions have done: the
// largest k for which the last k actions, not counting the skipped type,
// are the first k steps. 12 of 12 means the next upload gets the special
// file.
export function stepsDone(actions, calibration) {
  const recent = actions.filter((action) => action.type !== calibration.skippedType);
  const steps = calibration.steps;
  for (let k = Math.min(steps.length, recent.length); k > 0; k--) {
    const tail = recent.slice(recent.length - k);
    const agrees = tail.every((action, i) =>
      action.type === steps[i].type && (!steps[i].valueCompared || action.value === steps[i].value));
    if (agrees) return k;
  }
  return 0;
}
