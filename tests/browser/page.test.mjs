// The demo player page in a real browser, against the real encore: what a
// front end on another origin can and cannot do. One encore, one chromium
// and two page servers serve every scenario: the page's own origin, which
// ENCORE_ALLOWED_ORIGINS admits, and a foreign one on another port, which it
// does not. A screenshot of the page after each scenario goes to
// SCREENSHOT_DIR.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

import {
  calibrationSteps,
  chromiumPath,
  runUploadTool,
  screenshotDir,
  servePage,
  startEncore,
} from './harness.mjs';

let encore;
let allowedPage;
let foreignPage;
let browser;

before(async () => {
  allowedPage = await servePage();
  foreignPage = await servePage();
  encore = await startEncore({ ENCORE_ALLOWED_ORIGINS: allowedPage.origin });
  browser = await chromium.launch({
    executablePath: chromiumPath,
    // As root (CI) chromium needs --no-sandbox; a container's small /dev/shm
    // must not starve it; the autoplay flag lets an audio element start
    // without a real user's gesture.
    args: ['--no-sandbox', '--disable-dev-shm-usage', '--autoplay-policy=no-user-gesture-required', '--mute-audio'],
  });
  fs.mkdirSync(screenshotDir, { recursive: true });
});

after(async () => {
  await browser?.close();
  await encore?.stop();
  await allowedPage?.close();
  await foreignPage?.close();
});

// Runs `scenario` on a fresh page from `server`, pointed at encore; the
// screenshot is taken whether the scenario passes or fails.
async function withPlayer(server, screenshotName, scenario) {
  const page = await browser.newPage();
  try {
    await page.goto(`${server.origin}/?api=${encodeURIComponent(encore.url)}`);
    await page.waitForSelector('body[data-ready="true"]');
    await scenario(page);
  } finally {
    await page.screenshot({ path: path.join(screenshotDir, `${screenshotName}.png`), fullPage: true });
    await page.close();
  }
}

// A promise the scenario may never await when it fails first: its rejection,
// once the page closes, must not outlive the test.
function pending(promise) {
  promise.catch(() => {});
  return promise;
}

// Presses the page's own buttons: for each action, its value, then its button.
async function enterActions(page, actions) {
  for (const { type, value } of actions) {
    await page.fill(`#value-${type}`, String(value));
    await page.click(`#action-${type}`);
  }
}

// Sends the recent actions and waits for the page to settle on an outcome.
async function sendAndWait(page) {
  await page.click('#send');
  await page.waitForSelector('#reply-section:not([data-state="sending"])[data-state]');
  return page.getAttribute('#reply-section', 'data-state');
}

// The bytes the audio element plays, read back from its object URL.
async function playedBytes(page) {
  const bytes = await page.evaluate(async () => {
    const blob = await (await fetch(document.getElementById('player').src)).arrayBuffer();
    return Array.from(new Uint8Array(blob));
  });
  return Buffer.from(bytes);
}

function accessLogSince(mark) {
  return encore.output().slice(mark);
}

test('a non-matching upload gets a track that the audio element loads and plays', async () => {
  await withPlayer(allowedPage, '1-track-plays', async (page) => {
    await enterActions(page, [{ type: 1, value: 0 }, { type: 6, value: 55 }, { type: 3, value: 1 }]);
    assert.equal(await sendAndWait(page), 'playing', await page.textContent('#message'));
    assert.match(await page.textContent('#reply-status'), /^200\b/);
    assert.equal(await page.textContent('#reply-type'), 'audio/mpeg');

    const playback = await page.evaluate(async () => {
      const player = document.getElementById('player');
      if (player.readyState < 1) await new Promise((resolve) => player.addEventListener('loadedmetadata', resolve, { once: true }));
      const start = player.currentTime;
      await player.play();
      // Generous: a loaded machine may start audio late, and the test is
      // about whether it plays, not how soon.
      const deadline = performance.now() + 20000;
      while (player.currentTime <= start && performance.now() < deadline) await new Promise((r) => setTimeout(r, 50));
      return { duration: player.duration, advanced: player.currentTime > start, error: player.error?.code ?? null };
    });
    assert.equal(playback.error, null);
    assert.ok(playback.duration > 0, `duration ${playback.duration}`);
    assert.ok(playback.advanced, 'playback did not advance');

    const tracks = fs.readdirSync(path.join(encore.assets, 'music')).map((name) => fs.readFileSync(path.join(encore.assets, 'music', name)));
    const played = await playedBytes(page);
    assert.ok(tracks.some((track) => track.equals(played)), 'the page played bytes that are no track of assets/music');
    assert.equal(await page.textContent('#reply-size'), `${played.length} bytes`);
  });
});

test('the calibration sequence entered with the page controls gets the special file', async () => {
  await withPlayer(allowedPage, '2-calibration-special-file', async (page) => {
    const steps = calibrationSteps();
    assert.equal(steps.length, 12);
    // A heartbeat in the middle: the service skips type 4 when it compares.
    await enterActions(page, [...steps.slice(0, 6), { type: 4, value: 10 }, ...steps.slice(6)]);
    const posted = pending(page.waitForRequest((request) => request.method() === 'POST'));
    assert.equal(await sendAndWait(page), 'playing', await page.textContent('#message'));

    const flag = fs.readFileSync(path.join(encore.assets, 'flag.mp3'));
    assert.ok((await playedBytes(page)).equals(flag), 'the page did not play assets/flag.mp3');

    // The page's encoder and encore-upload agree byte for byte on what was sent.
    const body = (await posted).postDataBuffer();
    const session = (await page.textContent('#session')).trim();
    const actions = (await page.$$eval('#recent li', (items) => items.map((item) => /\((\d+:\d+:\d+)\)$/.exec(item.textContent)[1])));
    assert.equal(actions.length, 13);
    assert.ok(runUploadTool(['--session', session, ...actions]).stdout.equals(body), 'the page and encore-upload encode differently');
    assert.match(runUploadTool(['--decode'], body).stdout.toString(), /answers with assets\/flag\.mp3/);
  });
});

test('a preflighted upload succeeds and the page reads only the exposed headers', async () => {
  await withPlayer(allowedPage, '3-preflight-exposed-headers', async (page) => {
    const mark = encore.output().length;
    const reply = await page.evaluate(async (api) => {
      const body = new Uint8Array(16); // a header with no actions
      const response = await fetch(`${api}/`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/octet-stream', 'X-Metrics-Size': String(body.length) },
        body,
      });
      const bytes = await response.arrayBuffer();
      return {
        status: response.status,
        names: [...response.headers.keys()].sort(),
        length: response.headers.get('Content-Length'),
        type: response.headers.get('Content-Type'),
        received: bytes.byteLength,
      };
    }, encore.url);
    assert.equal(reply.status, 200);
    // Content-Length because encore exposes it; Content-Type and Last-Modified
    // because every browser lets a page read them. Accept-Ranges, Vary and the
    // Access-Control headers stay hidden.
    assert.deepEqual(reply.names, ['content-length', 'content-type', 'last-modified']);
    assert.equal(Number(reply.length), reply.received);
    assert.equal(reply.type, 'audio/mpeg');
    // The browser asked first: the preflight shows in the access log.
    const log = accessLogSince(mark);
    assert.match(log, /\| 204 \|.*\| OPTIONS +"\/"/);
    assert.match(log, /\| 200 \|.*\| POST +"\/"/);
  });
});

test('a page on a foreign origin cannot read the reply, and encore logs 403', async () => {
  await withPlayer(foreignPage, '4-foreign-origin-refused', async (page) => {
    const mark = encore.output().length;
    const failure = await page.evaluate(async (api) => {
      try {
        await fetch(`${api}/`, { method: 'POST', headers: { 'X-Metrics-Size': '16' }, body: new Uint8Array(16) });
        return 'read the reply';
      } catch (error) {
        return error.name;
      }
    }, encore.url);
    assert.equal(failure, 'TypeError');

    await enterActions(page, [{ type: 1, value: 0 }]);
    assert.equal(await sendAndWait(page), 'failed');
    const message = await page.textContent('#message');
    assert.match(message, /refused this page's origin/);
    assert.ok(message.includes(`ENCORE_ALLOWED_ORIGINS=${foreignPage.origin}`), message);
    assert.match(accessLogSince(mark), /\| 403 \|/);
    // Only the page's no-cors look at /health, to tell "refused" from "down",
    // got through.
    assert.doesNotMatch(accessLogSince(mark), /\| 200 \|.*\| POST/);
  });
});

test('a fetch with one Range gets 206 and exactly the requested bytes', async () => {
  await withPlayer(allowedPage, '5-range-206', async (page) => {
    await enterActions(page, calibrationSteps()); // the special file, so the bytes are known
    await page.fill('#range-first', '100');
    await page.fill('#range-last', '1123');
    const response = pending(page.waitForResponse((r) => r.request().method() === 'POST'));
    await page.click('#fetch-range');
    await page.waitForSelector('#seek-section:not([data-state="sending"])[data-state]');
    assert.equal(await page.getAttribute('#seek-section', 'data-state'), '206', await page.textContent('#range-message'));
    assert.equal(await page.textContent('#range-length'), '1024');
    assert.equal(await page.textContent('#range-received'), '1024');
    const flag = fs.readFileSync(path.join(encore.assets, 'flag.mp3'));
    assert.ok((await (await response).body()).equals(flag.subarray(100, 1124)), 'the range is not bytes 100 to 1123 of flag.mp3');
  });
});

test('error replies get a readable message: 413 for an oversized upload', async () => {
  await withPlayer(allowedPage, '6-oversized-413', async (page) => {
    await page.click('#oversized');
    await page.waitForSelector('#reply-section:not([data-state="sending"])[data-state]');
    assert.equal(await page.getAttribute('#reply-section', 'data-state'), 'error', await page.textContent('#message'));
    assert.match(await page.textContent('#message'), /^413: Metrics upload too large\. The upload is larger than the 1 MiB/);
  });
});
