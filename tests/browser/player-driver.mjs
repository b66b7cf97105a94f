// Driving the demo player through its own controls, as a listener would,
// and reading back what it uploaded and what it plays: shared by the page
// tests in clear text and over HTTPS.
import assert from 'node:assert/strict';

import { calibrationSteps, runUploadTool } from './harness.mjs';

// A promise the scenario may never await when it fails first: its rejection,
// once the page closes, must not outlive the test.
export function pending(promise) {
  promise.catch(() => {});
  return promise;
}

export async function uploadsDone(page) {
  return Number(await page.getAttribute('body', 'data-uploads'));
}

// Runs `action` (a click, a key) that makes the page upload, and resolves to
// the upload's body once the page has dealt with the reply.
export async function uploadBy(page, action) {
  const before = await uploadsDone(page);
  const request = pending(page.waitForRequest((r) => r.method() === 'POST'));
  await action();
  await page.waitForSelector(`body[data-uploads="${before + 1}"]`);
  return (await request).postDataBuffer();
}

// Waits until the audio element plays at or past `seconds`.
export async function playingPast(page, seconds) {
  await page.waitForFunction((s) => {
    const audio = document.getElementById('audio');
    return !audio.paused && audio.currentTime > s;
  }, seconds, { timeout: 20000 });
}

// The bytes the audio element plays, read back from its object URL.
export async function playedBytes(page) {
  const bytes = await page.evaluate(async () => {
    const blob = await (await fetch(document.getElementById('audio').src)).arrayBuffer();
    return Array.from(new Uint8Array(blob));
  });
  return Buffer.from(bytes);
}

// The records of an upload as encore-upload --decode lists them.
export function decodedRecords(body) {
  const report = runUploadTool(['--decode'], body);
  assert.equal(report.status, 0, report.stdout.toString());
  const text = report.stdout.toString();
  const records = [...text.matchAll(/^\s+\d+\s+(\d+):(\d+):(\d+)$/gm)].map((m) => m.slice(1).map(Number));
  return { text, records };
}

// Performs the twelve calibration steps with the controls on a fresh page,
// whose first step (Play) asks for and starts the first track, and waits
// until the guide counts them all. `onFirstTrack(page)` runs once that first
// track plays. The Next that uploads the sequence is the caller's.
export async function performCalibration(page, { onFirstTrack = async () => {} } = {}) {
  const steps = calibrationSteps();
  assert.equal(steps.length, 12);
  let first = true;
  for (const [i, { type, value }] of steps.entries()) {
    const paused = await page.$eval('#audio', (audio) => audio.paused);
    switch (type) {
      case 1: // Play: the first one also asks for the first track
        assert.ok(paused, `step ${i}: Play while playing`);
        await page.click('#play-pause');
        await playingPast(page, 0);
        if (first) await onFirstTrack(page);
        first = false;
        break;
      case 2:
        assert.ok(!paused, `step ${i}: Pause while paused`);
        await page.click('#play-pause');
        await page.waitForFunction(() => document.getElementById('audio').paused);
        break;
      case 3:
        await uploadBy(page, () => page.click(value === 1 ? '#next' : '#previous'));
        break;
      case 5: // the exact-seek field, as a listener on a phone would
        await page.waitForFunction((v) => Number(document.getElementById('seek').max) > v, value);
        await page.fill('#seek-to', `${Math.floor(value / 60)}:${String(value % 60).padStart(2, '0')}`);
        await page.press('#seek-to', 'Enter');
        await page.waitForSelector(`#recent li[data-code^="5:${value}:"]`);
        break;
      case 6:
        await page.fill('#volume', String(value));
        break;
      case 7:
        await page.click('#repeat');
        assert.equal(await page.getAttribute('#repeat', 'data-mode'), String(value), `step ${i}: one press of Repeat`);
        break;
      default:
        assert.fail(`step ${i}: no control makes type ${type}`);
    }
  }
  await page.waitForSelector('#steps-done:text("12")');
}
