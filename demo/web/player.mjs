// The demo player's behaviour. The listener's actions come from the audio
// element's own events (play, pause, seeking, volumechange) and from the
// Previous, Next and Repeat buttons, and go into the list of recent actions
// (actions.mjs). Whenever the player needs a track (Play with nothing loaded,
// Next, Previous, the end of a track) it encodes the list
// (upload-format.mjs), posts it to encore across origins and plays the MP3
// of the reply through a Blob, showing the title from its ID3 tag (id3.mjs).
// What the page does on its own (continuing playback after a skip, repeating
// a track) is not the listener's action and is not recorded. The special
// file, once it comes, stays: its end asks for nothing, and only the
// listener's Next or Previous replaces it.
import { encodeUpload, randomSession, sessionToHex } from './upload-format.mjs';
import { ACTION, ACTION_TYPES, REPEAT, ActionLog, describeAction } from './actions.mjs';
import { SPECIAL_TITLE, describeStep, formatTime, parseTime, stepsDone } from './calibration-guide.mjs';
import { readId3Tags } from './id3.mjs';

// Enough for the 12-step calibration sequence with a few minutes of
// heartbeats among it; the service looks only at the most recent actions.
const MAX_RECENT = 40;

// Seconds of listening between two progress heartbeats.
const DEFAULT_HEARTBEAT_SECONDS = 10;

// encore reads at most 1 MiB of upload; one byte more earns a 413.
const OVERSIZED_UPLOAD_BYTES = 1024 * 1024 + 1;

const DEFAULT_API = 'http://localhost:8080';

const REPEAT_CYCLE = [REPEAT.off, REPEAT.all, REPEAT.one];
const REPEAT_LABELS = { [REPEAT.off]: 'off', [REPEAT.all]: 'all', [REPEAT.one]: 'one' };

const $ = (id) => document.getElementById(id);
const audio = $('audio');
const loadedAt = performance.now();
const parameters = new URLSearchParams(location.search);
const heartbeatSeconds = parameters.has('heartbeat') ? Number(parameters.get('heartbeat')) : DEFAULT_HEARTBEAT_SECONDS;

let session = randomSession();
let calibration = null;
let repeatMode = REPEAT.off;
let trackUrl = null;
let busy = false;
let uploads = 0;
// What the page itself does to the audio element, so that the events it
// causes are not taken for the listener's.
const quiet = { play: false, seek: false };
let listened = 0;
let lastPosition = 0;
let seekDragging = false;
// The special file is loaded: the player holds it rather than moving on.
let holdingSpecial = false;
// The status line of a track loaded paused, and what it says once playing.
let waitingForPlay = false;
let playingMessage = '';
// The last upload of recent actions, for "Save the last upload".
let savedUploadUrl = null;

const log = new ActionLog({
  limit: MAX_RECENT,
  clock: () => Math.floor((performance.now() - loadedAt) / 1000) >>> 0,
  onChange: renderRecent,
});

function apiUrl() {
  return $('api').value.trim().replace(/\/+$/, '') || DEFAULT_API;
}

function setMessage(element, text, kind = '') {
  element.textContent = text;
  element.className = kind;
}

function setState(state) {
  $('player').dataset.state = state;
}

// ---- the list of recent actions ------------------------------------------

function renderRecent(actions) {
  $('recent').replaceChildren(
    ...actions.map((action) => {
      const item = document.createElement('li');
      const codes = `${action.type}:${action.value}:${action.timestamp}`;
      item.dataset.code = codes;
      const when = document.createElement('span');
      when.className = 'hint';
      when.textContent = ` · ${action.timestamp} s`;
      const code = document.createElement('code');
      code.textContent = codes;
      item.append(describeAction(action), when, ' ', code);
      return item;
    }),
  );
  $('recent-count').textContent = String(actions.length);
  renderProgress(actions);
}

function renderProgress(actions) {
  if (!calibration) return;
  const done = stepsDone(actions, calibration);
  $('steps-done').textContent = String(done);
  $('calibration-steps').querySelectorAll('li').forEach((item, i) => item.classList.toggle('done', i < done));
}

// ---- uploads and replies ---------------------------------------------------

function uploadHeaders(body) {
  // X-Metrics-Size announces the upload's size. It is not a header a browser
  // sends on its own, so every upload is preflighted (OPTIONS, then POST).
  return { 'Content-Type': 'application/octet-stream', 'X-Metrics-Size': String(body.byteLength) };
}

// What a front-end developer can do about an error reply encore could send.
function explainErrorReply(status, text) {
  if (status === 404 && text === 'No MP3 files found') return 'encore has no tracks: put .mp3 files into assets/music under its working directory.';
  if (status === 404) return 'The file encore chose is missing (assets/flag.mp3 answers the calibration sequence), or this is not encore\'s POST /.';
  if (status === 413) return 'The upload is larger than the 1 MiB encore reads.';
  if (status === 400) return 'encore could not read the whole upload body.';
  if (status === 403) return 'encore may not read the file it chose.';
  if (status >= 500) return 'encore failed while answering: its standard error says why.';
  return '';
}

async function readErrorReply(response) {
  const type = response.headers.get('Content-Type') || '';
  if (type.startsWith('application/json')) {
    try {
      const object = await response.json();
      return typeof object.error === 'string' ? object.error : JSON.stringify(object);
    } catch {
      return '(a JSON reply that does not parse)';
    }
  }
  return (await response.text()).trim();
}

// fetch rejects without a reply when the browser may not let the page read
// it (encore refused this origin: 403 without CORS headers) or when nothing
// answers. A no-cors request to /health tells the two apart: it succeeds,
// unreadable, whenever encore is up.
async function explainFailedFetch(error) {
  const api = apiUrl();
  let reachable = false;
  try {
    await fetch(`${api}/health`, { mode: 'no-cors', cache: 'no-store' });
    reachable = true;
  } catch {
    reachable = false;
  }
  if (reachable) {
    return `encore at ${api} is running, but the browser hid its reply: encore most likely refused this page's ` +
      `origin, ${location.origin} (a 403 without CORS headers). ` +
      `Start encore with ENCORE_ALLOWED_ORIGINS=${location.origin} to allow it (docs/api.md).`;
  }
  return `Cannot reach encore at ${api}: is it running? (${error.message})`;
}

function showReplyHead(response) {
  $('reply-status').textContent = `${response.status} ${response.statusText}`.trim();
  $('reply-type').textContent = response.headers.get('Content-Type') || '–';
  const length = response.headers.get('Content-Length');
  $('reply-size').textContent = length === null ? '–' : `${length} bytes`;
}

// Posts `body` and resolves to the reply's Blob, or to null after showing
// why there is none.
async function postUpload(body) {
  for (const id of ['reply-status', 'reply-type', 'reply-size']) $(id).textContent = '–';
  $('upload-size').textContent = `${body.byteLength} bytes`;
  let response;
  try {
    response = await fetch(`${apiUrl()}/`, { method: 'POST', headers: uploadHeaders(body), body });
  } catch (error) {
    return { error: await explainFailedFetch(error), state: 'failed' };
  }
  showReplyHead(response);
  if (!response.ok) {
    const text = (await readErrorReply(response)) || response.statusText || 'no reason given';
    return { error: `${response.status}: ${text}. ${explainErrorReply(response.status, text)}`.trim(), state: 'error' };
  }
  const blob = await response.blob();
  $('reply-size').textContent = `${blob.size} bytes`;
  return { blob };
}

// ---- the track -------------------------------------------------------------

function showNowPlaying(tags, special) {
  $('now-label').textContent = special ? 'Special file' : 'Now playing';
  $('now-title').textContent = tags.title ?? 'Untitled track';
  $('now-artist').textContent = tags.artist ? `by ${tags.artist}` : 'no artist in its tag';
  $('recognised').hidden = !special;
  $('player').classList.toggle('special', special);
}

// The play button's face. A new source stops the element without a pause
// event, so loading and unloading set it too.
function showPlaying(playing) {
  document.body.classList.toggle('playing', playing);
  $('play-pause').setAttribute('aria-label', playing ? 'Pause' : 'Play');
  $('play-pause').title = playing ? 'Pause' : 'Play';
}

function unloadTrack(reason) {
  if (trackUrl) URL.revokeObjectURL(trackUrl);
  trackUrl = null;
  holdingSpecial = false;
  waitingForPlay = false;
  audio.removeAttribute('src');
  audio.load();
  showPlaying(false);
  $('now-label').textContent = 'Now playing';
  $('now-title').textContent = 'Nothing';
  $('now-artist').textContent = reason;
  $('recognised').hidden = true;
  $('player').classList.remove('special');
  renderPosition();
}

// autoplay: 'page' continues playback on the page's own account, 'listener'
// plays for the listener's Play (recorded), '' leaves the track paused.
async function loadTrack(blob, autoplay) {
  const tags = readId3Tags(new Uint8Array(await blob.arrayBuffer()));
  const special = tags.title === SPECIAL_TITLE;
  if (trackUrl) URL.revokeObjectURL(trackUrl);
  trackUrl = URL.createObjectURL(blob);
  audio.src = trackUrl;
  showPlaying(false);
  lastPosition = 0;
  showNowPlaying(tags, special);
  holdingSpecial = special;
  const name = tags.title ? `“${tags.title}”` : 'an untitled track';
  playingMessage = special
    ? `encore recognised the calibration sequence and sent its special file, ${name}`
    : `encore chose ${name}`;
  waitingForPlay = !autoplay;
  setMessage($('message'), `${playingMessage}${waitingForPlay ? ': press Play to listen' : ''}.`, 'ok');
  setState(autoplay ? 'playing' : 'paused');
  if (autoplay === 'page') continuePlayback();
  if (autoplay === 'listener') audio.play().catch(() => setState('paused'));
}

// Playback that the page starts on its own, not the listener's Play.
function continuePlayback() {
  quiet.play = true;
  audio.play().catch(() => {
    quiet.play = false;
    setState('paused');
  });
}

// Lets audio-element events that are already queued (a seek the listener
// just made) reach the list before it is sent.
function settle() {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

// Sends the recent actions and plays the answer. `after` runs
// once the upload has gone out, whatever came back: that is where a skip is
// recorded.
async function requestTrack({ autoplay, after = () => {} }) {
  if (busy) return;
  busy = true;
  setState('loading');
  try {
    await settle();
    log.flush();
    const upload = encodeUpload(session, log.actions);
    rememberUpload(upload);
    setMessage($('message'), 'Asking encore for a track …');
    const result = await postUpload(upload);
    after();
    if (!result.blob) {
      unloadTrack('No track: see the message below.');
      setMessage($('message'), result.error, 'error');
      setState(result.state);
      return;
    }
    await loadTrack(result.blob, autoplay);
  } finally {
    busy = false;
    uploads += 1;
    document.body.dataset.uploads = String(uploads);
  }
}

// "Save the last upload" offers the body as a file.
function rememberUpload(upload) {
  if (savedUploadUrl) URL.revokeObjectURL(savedUploadUrl);
  savedUploadUrl = URL.createObjectURL(new Blob([upload], { type: 'application/octet-stream' }));
  $('save-upload').href = savedUploadUrl;
  $('save-upload').removeAttribute('aria-disabled');
}

// The oversized upload shows encore's reply in the inspector and nothing
// else: the track, the status line and the recent actions stay as they are.
async function sendOversized() {
  if (busy) return;
  busy = true;
  const message = $('oversized-message');
  setMessage(message, 'Sending 1 MiB and one byte …');
  try {
    const result = await postUpload(new ArrayBuffer(OVERSIZED_UPLOAD_BYTES));
    setMessage(message, result.blob ? `encore answered with ${result.blob.size} bytes of audio, not a 413.` : result.error,
      result.blob ? '' : 'error');
  } finally {
    busy = false;
    uploads += 1;
    document.body.dataset.uploads = String(uploads);
  }
}

function skip(direction) {
  const wasPlaying = !audio.paused;
  requestTrack({ autoplay: wasPlaying ? 'page' : '', after: () => log.record(ACTION.skip, direction) });
}

function togglePlay() {
  if (busy) return;
  if (!trackUrl) {
    // Nothing loaded yet: the listener's Play asks for a track first. The
    // play event that follows is theirs, so it is recorded.
    requestTrack({ autoplay: 'listener' });
  } else if (audio.paused) {
    // Play on a track that has ended (the special file, which the player
    // holds) starts it again: the element seeks to 0 by itself, which is
    // no seek of the listener's.
    if (audio.ended) quiet.seek = true;
    audio.play().catch(() => {});
  } else {
    audio.pause();
  }
}

function cycleRepeat() {
  repeatMode = REPEAT_CYCLE[(REPEAT_CYCLE.indexOf(repeatMode) + 1) % REPEAT_CYCLE.length];
  $('repeat-mode').textContent = REPEAT_LABELS[repeatMode];
  $('repeat').dataset.mode = String(repeatMode);
  $('repeat').setAttribute('aria-label', `Repeat: ${REPEAT_LABELS[repeatMode]}`);
  log.record(ACTION.repeat, repeatMode);
}

function onEnded() {
  if (repeatMode === REPEAT.one) {
    quiet.seek = true;
    audio.currentTime = 0;
    continuePlayback();
    return;
  }
  // The reward stays until the listener moves on: with Repeat all (which
  // the calibration sequence itself sets) the player would otherwise fetch
  // a random track two seconds after the special file began.
  if (holdingSpecial) {
    setState('paused');
    setMessage($('message'), 'The special file has ended: press Play to hear it again, or Next for a track.', 'ok');
    return;
  }
  // Repeat all plays on; with repeat off the next track waits for Play.
  requestTrack({ autoplay: repeatMode === REPEAT.all ? 'page' : '' });
}

// ---- what the audio element reports ---------------------------------------

function renderPosition() {
  const duration = Number.isFinite(audio.duration) ? audio.duration : 0;
  const seek = $('seek');
  seek.disabled = !trackUrl || duration === 0;
  for (const id of ['seek-to', 'seek-go', 'seek-back', 'seek-forward']) $(id).disabled = seek.disabled;
  seek.max = String(Math.floor(duration));
  if (!seekDragging) seek.value = String(Math.floor(audio.currentTime));
  const position = seekDragging ? Number(seek.value) : audio.currentTime;
  $('elapsed').textContent = formatTime(position);
  $('duration').textContent = formatTime(duration);
  seek.setAttribute('aria-valuetext', `${formatTime(position)} of ${formatTime(duration)}`);
}

// The exact seek: the audio element goes to a whole second, and its seeking
// event is recorded as the seek bar's is.
function seekTo(seconds) {
  const duration = Number.isFinite(audio.duration) ? Math.floor(audio.duration) : 0;
  if (!trackUrl || duration === 0) return;
  if (seconds === null || seconds > duration) {
    setMessage($('message'), `Seek to: give a time from 0:00 to ${formatTime(duration)}, as m:ss or in seconds.`, 'error');
    return;
  }
  audio.currentTime = seconds;
}

function heartbeat() {
  const position = audio.currentTime;
  const step = position - lastPosition;
  lastPosition = position;
  if (audio.paused || audio.seeking || step <= 0 || step > 2 || !(heartbeatSeconds > 0)) return;
  listened += step;
  if (listened >= heartbeatSeconds) {
    const seconds = Math.floor(listened);
    listened -= seconds;
    log.record(ACTION.progress, seconds);
  }
}

function watchAudio() {
  audio.addEventListener('play', () => {
    showPlaying(true);
    setState('playing');
    if (waitingForPlay) {
      waitingForPlay = false;
      setMessage($('message'), `${playingMessage}.`, 'ok');
    }
    if (quiet.play) {
      quiet.play = false;
      return;
    }
    log.record(ACTION.play, Math.floor(audio.currentTime));
  });
  audio.addEventListener('pause', () => {
    showPlaying(false);
    if ($('player').dataset.state === 'playing') setState('paused');
    // The end of a track pauses the element too; that is not the listener's.
    if (audio.ended) return;
    log.record(ACTION.pause, Math.floor(audio.currentTime));
  });
  audio.addEventListener('seeking', () => {
    lastPosition = audio.currentTime;
    if (quiet.seek) {
      quiet.seek = false;
      return;
    }
    log.record(ACTION.seek, Math.round(audio.currentTime));
  });
  audio.addEventListener('volumechange', () => log.record(ACTION.volume, Math.round(audio.volume * 100)));
  audio.addEventListener('timeupdate', () => {
    heartbeat();
    renderPosition();
  });
  for (const event of ['loadedmetadata', 'durationchange', 'emptied']) audio.addEventListener(event, renderPosition);
  audio.addEventListener('ended', onEnded);
}

function wireControls() {
  $('play-pause').addEventListener('click', togglePlay);
  $('next').addEventListener('click', () => skip(1));
  $('previous').addEventListener('click', () => skip(0));
  $('repeat').addEventListener('click', cycleRepeat);

  const seek = $('seek');
  seek.addEventListener('pointerdown', () => (seekDragging = true));
  seek.addEventListener('input', () => {
    // Moving (by pointer or key): show where it is; the audio follows on
    // change, when the control is let go.
    seekDragging = true;
    renderPosition();
  });
  seek.addEventListener('pointerup', () => (seekDragging = false));
  seek.addEventListener('change', () => {
    seekDragging = false;
    if (trackUrl) audio.currentTime = Number(seek.value);
    renderPosition();
  });

  $('seek-exact').addEventListener('submit', (event) => {
    event.preventDefault();
    seekTo(parseTime($('seek-to').value));
  });
  $('seek-back').addEventListener('click', () => seekTo(Math.max(0, Math.round(audio.currentTime) - 1)));
  $('seek-forward').addEventListener('click', () =>
    seekTo(Math.min(Math.floor(audio.duration), Math.round(audio.currentTime) + 1)));

  const volume = $('volume');
  volume.addEventListener('input', () => {
    audio.volume = Number(volume.value) / 100;
    $('volume-value').textContent = `${volume.value} %`;
    volume.setAttribute('aria-valuetext', `${volume.value} %`);
  });

  $('clear').addEventListener('click', () => log.clear());
  $('show-codes').addEventListener('change', () => $('recent').classList.toggle('show-codes', $('show-codes').checked));
  $('new-session').addEventListener('click', () => {
    session = randomSession();
    $('session').textContent = sessionToHex(session);
  });
  $('oversized').addEventListener('click', sendOversized);
  $('fetch-range').addEventListener('click', fetchRange);
}

// ---- the inspector's byte range ---------------------------------------------

async function fetchRange() {
  const section = $('range-section');
  const message = $('range-message');
  const first = Number($('range-first').value);
  const last = Number($('range-last').value);
  if (!Number.isInteger(first) || !Number.isInteger(last) || first < 0 || last < first) {
    setMessage(message, 'Give a first and a last byte, with first ≤ last.', 'error');
    return;
  }
  for (const id of ['range-status', 'range-length', 'range-received', 'range-content-range']) $(id).textContent = '–';
  section.dataset.state = 'sending';
  log.flush();
  const body = encodeUpload(session, log.actions);
  rememberUpload(body);
  let response;
  try {
    response = await fetch(`${apiUrl()}/`, {
      method: 'POST',
      headers: { ...uploadHeaders(body), Range: `bytes=${first}-${last}` },
      body,
    });
  } catch (error) {
    setMessage(message, await explainFailedFetch(error), 'error');
    section.dataset.state = 'failed';
    return;
  }
  const bytes = await response.arrayBuffer();
  $('range-status').textContent = `${response.status} ${response.statusText}`.trim();
  $('range-length').textContent = response.headers.get('Content-Length') ?? '–';
  $('range-received').textContent = String(bytes.byteLength);
  // encore exposes only Content-Length to other origins: the page knows the
  // range it asked for, and the length tells how much of it there was.
  $('range-content-range').textContent = response.headers.get('Content-Range') ?? 'not exposed to this origin';
  if (response.status === 206) {
    setMessage(message, `206 Partial Content: bytes ${first} to ${first + bytes.byteLength - 1}, ${bytes.byteLength} bytes.`, 'ok');
  } else if (response.status === 200) {
    setMessage(message, 'The whole file came back (200): the range covered it, or encore ignored the range.', 'ok');
  } else {
    const text = new TextDecoder().decode(bytes).trim() || response.statusText;
    setMessage(message, `${response.status}: ${text}`, 'error');
  }
  section.dataset.state = String(response.status);
}

// ---- start -------------------------------------------------------------------

function buildCodesTable() {
  $('codes').replaceChildren(
    ...ACTION_TYPES.map((kind) => {
      const row = document.createElement('tr');
      for (const text of [String(kind.type), kind.name, kind.meaning]) {
        const cell = document.createElement('td');
        cell.textContent = text;
        row.append(cell);
      }
      return row;
    }),
  );
}

async function loadCalibrationGuide() {
  try {
    const response = await fetch('calibration.json', { cache: 'no-store' });
    if (!response.ok) throw new Error(`${response.status} ${response.statusText}`);
    calibration = await response.json();
  } catch (error) {
    setMessage($('calibration-message'), `The sequence could not be loaded from calibration.json (${error.message}).`, 'error');
    return;
  }
  $('steps-total').textContent = String(calibration.steps.length);
  $('calibration-steps').replaceChildren(
    ...calibration.steps.map((step) => {
      const { text, note } = describeStep(step);
      const item = document.createElement('li');
      item.textContent = text;
      if (note) {
        const hint = document.createElement('span');
        hint.className = 'hint';
        hint.textContent = ` (${note})`;
        item.append(hint);
      }
      return item;
    }),
  );
  renderProgress(log.actions);
}

async function start() {
  $('api').value = parameters.get('api') || DEFAULT_API;
  $('page-origin').textContent = location.origin;
  $('session').textContent = sessionToHex(session);
  $('recent-limit').textContent = String(MAX_RECENT);
  buildCodesTable();
  watchAudio();
  wireControls();
  renderRecent([]);
  renderPosition();
  await loadCalibrationGuide();
  document.body.dataset.uploads = '0';
  document.body.dataset.ready = 'true';
}

start();
