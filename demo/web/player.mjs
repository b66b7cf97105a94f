// The demo player page's behaviour: action buttons feed a list of recent
// actions; "Send and play" encodes them (upload-format.mjs), posts them to
// encore across origins and plays the MP3 of the reply through a Blob; "Fetch
// range" asks for part of the file. Replies that are not audio, and requests
// the browser refuses to let the page read, are turned into a sentence a
// front-end developer can act on.
import { encodeUpload, randomSession, sessionToHex, HEADER_BYTES, RECORD_BYTES } from './upload-format.mjs';

// Our own meaning for the type codes; the upload format has none.
const ACTION_TYPES = [
  { type: 1, name: 'Play', value: 0, meaning: 'the second at which playback starts' },
  { type: 2, name: 'Pause', value: 0, meaning: 'the second at which playback stops' },
  { type: 3, name: 'Skip', value: 1, meaning: '1 for the next track, 0 for the previous one' },
  { type: 4, name: 'Progress', value: 10, meaning: 'seconds listened since the last report (a heartbeat)' },
  { type: 5, name: 'Seek', value: 30, meaning: 'the second sought to' },
  { type: 6, name: 'Volume', value: 80, meaning: 'the volume in percent, 0 to 100' },
  { type: 7, name: 'Repeat', value: 0, meaning: '0 off, 1 this track, 2 all tracks' },
];

// Enough for the 12-step calibration sequence with heartbeats among it; the
// service looks only at the most recent actions anyway.
const MAX_RECENT = 24;

// encore reads at most 1 MiB of upload; one byte more earns a 413.
const OVERSIZED_UPLOAD_BYTES = 1024 * 1024 + 1;

const DEFAULT_API = 'http://localhost:8080';

const $ = (id) => document.getElementById(id);
const loadedAt = performance.now();

let session = randomSession();
let recent = [];
let playingUrl = null;

function apiUrl() {
  return $('api').value.trim().replace(/\/+$/, '') || DEFAULT_API;
}

function secondsSinceLoad() {
  return Math.floor((performance.now() - loadedAt) / 1000) >>> 0;
}

function setMessage(element, text, kind) {
  element.textContent = text;
  element.className = kind;
}

// ---- the list of recent actions ------------------------------------------

function addAction(kind) {
  const input = $(`value-${kind.type}`);
  const value = Number(input.value);
  if (!Number.isInteger(value) || value < 0 || value > 0xffffffff) {
    setMessage($('message'), `${kind.name}: the value must be a whole number from 0 to 4294967295.`, 'error');
    return;
  }
  recent.push({ type: kind.type, value, timestamp: secondsSinceLoad(), name: kind.name });
  if (recent.length > MAX_RECENT) recent = recent.slice(-MAX_RECENT);
  renderRecent();
}

function renderRecent() {
  const list = $('recent');
  list.replaceChildren(
    ...recent.map((action) => {
      const item = document.createElement('li');
      item.textContent = `${action.name} ${action.value} at ${action.timestamp} s  (${action.type}:${action.value}:${action.timestamp})`;
      return item;
    }),
  );
  $('recent-count').textContent = String(recent.length);
  $('upload-size').textContent = String(HEADER_BYTES + RECORD_BYTES * recent.length);
}

function currentUpload() {
  return encodeUpload(session, recent);
}

function uploadHeaders(body) {
  // X-Metrics-Size announces the upload's size. It is not a header a browser
  // sends on its own, so every upload is preflighted (OPTIONS, then POST).
  return { 'Content-Type': 'application/octet-stream', 'X-Metrics-Size': String(body.byteLength) };
}

// ---- replies ---------------------------------------------------------------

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

function clearReply() {
  for (const id of ['reply-status', 'reply-type', 'reply-size']) $(id).textContent = '–';
}

function play(blob) {
  if (playingUrl) URL.revokeObjectURL(playingUrl);
  playingUrl = URL.createObjectURL(blob);
  const player = $('player');
  player.src = playingUrl;
  // A click started this, so the browser lets it play; if it does not, the
  // controls are there.
  player.play().catch(() => setMessage($('message'), `${$('message').textContent} Press play to listen.`, 'ok'));
}

async function postUpload(body) {
  const section = $('reply-section');
  section.dataset.state = 'sending';
  clearReply();
  setMessage($('message'), `Sending ${body.byteLength} bytes to ${apiUrl()}/ …`, '');
  for (const button of document.querySelectorAll('#recent-section button')) button.disabled = true;
  try {
    let response;
    try {
      response = await fetch(`${apiUrl()}/`, { method: 'POST', headers: uploadHeaders(body), body });
    } catch (error) {
      setMessage($('message'), await explainFailedFetch(error), 'error');
      section.dataset.state = 'failed';
      return;
    }
    showReplyHead(response);
    if (!response.ok) {
      const text = (await readErrorReply(response)) || response.statusText || 'no reason given';
      setMessage($('message'), `${response.status}: ${text}. ${explainErrorReply(response.status, text)}`.trim(), 'error');
      section.dataset.state = 'error';
      return;
    }
    const blob = await response.blob();
    $('reply-size').textContent = `${blob.size} bytes`;
    setMessage($('message'), `Playing the reply: ${blob.type || 'no type'}, ${blob.size} bytes.`, 'ok');
    play(blob);
    section.dataset.state = 'playing';
  } finally {
    for (const button of document.querySelectorAll('#recent-section button')) button.disabled = false;
  }
}

// ---- seeking: one byte range of the selected file --------------------------

async function fetchRange() {
  const section = $('seek-section');
  const message = $('range-message');
  const first = Number($('range-first').value);
  const last = Number($('range-last').value);
  if (!Number.isInteger(first) || !Number.isInteger(last) || first < 0 || last < first) {
    setMessage(message, 'Give a first and a last byte, with first ≤ last.', 'error');
    return;
  }
  for (const id of ['range-status', 'range-length', 'range-received', 'range-content-range']) $(id).textContent = '–';
  section.dataset.state = 'sending';
  const body = currentUpload();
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

// ---- start -----------------------------------------------------------------

function buildControls() {
  const buttons = $('action-buttons');
  const codes = $('codes');
  for (const kind of ACTION_TYPES) {
    const box = document.createElement('div');
    box.className = 'action';
    const button = document.createElement('button');
    button.type = 'button';
    button.id = `action-${kind.type}`;
    button.textContent = kind.name;
    button.title = `type ${kind.type}: value is ${kind.meaning}`;
    button.addEventListener('click', () => addAction(kind));
    const input = document.createElement('input');
    input.type = 'number';
    input.min = '0';
    input.id = `value-${kind.type}`;
    input.value = String(kind.value);
    input.setAttribute('aria-label', `${kind.name} value`);
    box.append(button, input);
    buttons.append(box);

    const row = document.createElement('tr');
    for (const text of [String(kind.type), kind.name, kind.meaning]) {
      const cell = document.createElement('td');
      cell.textContent = text;
      row.append(cell);
    }
    codes.append(row);
  }
}

function start() {
  $('api').value = new URLSearchParams(location.search).get('api') || DEFAULT_API;
  $('page-origin').textContent = location.origin;
  $('session').textContent = sessionToHex(session);
  $('recent-limit').textContent = String(MAX_RECENT);
  buildControls();
  renderRecent();

  $('new-session').addEventListener('click', () => {
    session = randomSession();
    $('session').textContent = sessionToHex(session);
  });
  $('send').addEventListener('click', () => postUpload(currentUpload()));
  $('oversized').addEventListener('click', () => postUpload(new ArrayBuffer(OVERSIZED_UPLOAD_BYTES)));
  $('undo').addEventListener('click', () => {
    recent.pop();
    renderRecent();
  });
  $('clear').addEventListener('click', () => {
    recent = [];
    renderRecent();
  });
  $('fetch-range').addEventListener('click', fetchRange);
  document.body.dataset.ready = 'true';
}

start();
