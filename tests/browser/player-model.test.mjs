// The player's list of recent actions (demo/web/actions.mjs) and its
// calibration guide (demo/web/calibration-guide.mjs, demo/web/calibration.json).
// Plain node, no browser: a fake clock and fake timers make it exact.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { ACTION, ActionLog } from '../../demo/web/actions.mjs';
import { describeStep, formatTime, parseTime, stepsDone } from '../../demo/web/calibration-guide.mjs';

const sourceDir = process.env.ENCORE_SOURCE_DIR ?? fileURLToPath(new URL('../..', import.meta.url));
const calibration = JSON.parse(fs.readFileSync(path.join(sourceDir, 'demo/web/calibration.json'), 'utf8'));

function fakeLog(limit = 10) {
  let now = 0;
  const timers = new Map();
  let next = 1;
  const log = new ActionLog({
    limit,
    clock: () => now,
    timers: { set: (fn) => (timers.set(next, fn), next++), clear: (handle) => timers.delete(handle) },
  });
  return {
    log,
    at: (seconds) => (now = seconds),
    fireTimers: () => [...timers.entries()].forEach(([handle, fn]) => (timers.delete(handle), fn())),
    list: () => log.actions.map(({ type, value, timestamp }) => `${type}:${value}:${timestamp}`),
  };
}

test('a burst of seeks or volume changes counts once, with its last value, before whatever follows', () => {
  const { log, at, fireTimers, list } = fakeLog();
  log.record(ACTION.play, 0);
  at(1);
  for (const second of [10, 11, 12, 13]) log.record(ACTION.seek, second);
  assert.deepEqual(list(), ['1:0:0'], 'a seek still moving is not recorded yet');
  at(2);
  log.record(ACTION.volume, 90);
  log.record(ACTION.volume, 80);
  assert.deepEqual(list(), ['1:0:0', '5:13:1'], 'another kind of action ends the burst');
  fireTimers();
  assert.deepEqual(list(), ['1:0:0', '5:13:1', '6:80:2'], 'the control came to rest');
  log.record(ACTION.seek, 30);
  log.flush();
  at(3);
  log.record(ACTION.pause, 30);
  assert.deepEqual(list(), ['1:0:0', '5:13:1', '6:80:2', '5:30:2', '2:30:3']);
});

test('the list keeps only the most recent actions, and Clear empties it', () => {
  const { log, list } = fakeLog(3);
  for (const value of [1, 2, 3, 4]) log.record(ACTION.repeat, value);
  assert.deepEqual(list(), ['7:2:0', '7:3:0', '7:4:0']);
  log.record(ACTION.seek, 5);
  log.clear();
  log.flush();
  assert.deepEqual(list(), []);
});

test('the guide names a control for every step of the deployed sequence', () => {
  assert.equal(calibration.steps.length, 12);
  for (const step of calibration.steps) {
    assert.doesNotMatch(describeStep(step).note, /no control/, JSON.stringify(step));
  }
  assert.deepEqual(
    [
      { type: 5, value: 120, valueCompared: true },
      { type: 6, value: 25, valueCompared: true },
      { type: 3, value: 0, valueCompared: false },
      { type: 7, value: 2, valueCompared: false },
      { type: 9, value: 1, valueCompared: false },
    ].map(describeStep),
    [
      { text: 'Seek to 2:00', note: 'exactly this second: type it in Seek to, or step by a second' },
      { text: 'Set the volume to 25 %', note: 'exactly this value' },
      { text: 'Press Previous', note: 'Next and Previous both count' },
      { text: 'Set Repeat to all', note: 'press it once: any one change of Repeat counts' },
      { text: 'Action type 9 with value 1', note: 'no control of this player makes it' },
    ],
  );
  assert.deepEqual([0, 59.9, 61, 600].map(formatTime), ['0:00', '0:59', '1:01', '10:00']);
  // The exact-seek field: m:ss or seconds, whole seconds only.
  assert.deepEqual(['0:30', ' 2:00 ', '120', '0:7', '1:60', '1.5', '-3', ''].map(parseTime),
    [30, 120, 120, null, null, null, null, null]);
});

test('steps done: the longest start of the sequence that the latest actions repeat, heartbeats aside', () => {
  const steps = calibration.steps.map(({ type, value }) => ({ type, value, timestamp: 0 }));
  const heartbeat = { type: calibration.skippedType, value: 10, timestamp: 0 };
  assert.equal(stepsDone([], calibration), 0);
  assert.equal(stepsDone(steps.slice(0, 3), calibration), 3);
  assert.equal(stepsDone([heartbeat, ...steps.slice(0, 6), heartbeat, ...steps.slice(6), heartbeat], calibration), 12);
  assert.equal(stepsDone([...steps, { type: 3, value: 1, timestamp: 0 }], calibration), 0);
  const wrongSeek = steps.map((step) => (step.type === 5 ? { ...step, value: step.value + 1 } : step));
  assert.ok(stepsDone(wrongSeek, calibration) < 12);
});
