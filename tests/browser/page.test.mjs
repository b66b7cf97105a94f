// The demo player in a real browser, against the real encore, driven only
// through the player's own controls (clicks, the seek bar, the volume slider,
// the keyboard): what a listening session uploads, the calibration sequence,
// what plays, and what a front end on another origin can and cannot do. One
// encore, one chromium and two page servers serve every scenario: the page's
// own origin, which ENCORE_ALLOWED_ORIGINS admits, and a foreign one on
// another port, which it does not. A screenshot of the page after each
// scenario goes to SCREENSHOT_DIR.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { chromium } from 'playwright-core';

import { readId3Tags } from '../../demo/web/id3.mjs';
import { SPECIAL_TITLE } from '../../demo/web/calibration-guide.mjs';
import { chromiumPath, screenshotDir, servePage, startEncore } from './harness.mjs';
import {
  decodedRecords,
  pending,
  performCalibration,
  playedBytes,
  playingPast,
  uploadBy,
  uploadsDone,
} from './player-driver.mjs';

const axeSource = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
const DESKTOP = { width: 1280, height: 900 };
const PHONE = { width: 375, height: 812 };

let encore;
let allowedPage;
let foreignPage;
let browser;
let tracks;
let flag;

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
  const music = path.join(encore.assets, 'music');
  tracks = fs.readdirSync(music).map((name) => fs.readFileSync(path.join(music, name)));
  flag = fs.readFileSync(path.join(encore.assets, 'flag.mp3'));
});

after(async () => {
  await browser?.close();
  await encore?.stop();
  await allowedPage?.close();
  await foreignPage?.close();
});

// Runs `scenario` on a fresh page from `server`, pointed at encore; the
// screenshot is taken whether the scenario passes or fails.
async function withPlayer(server, screenshotName, scenario, { viewport = DESKTOP, query = '' } = {}) {
  const page = await browser.newPage({ viewport });
  try {
    await page.goto(`${server.origin}/?api=${encodeURIComponent(encore.url)}${query}`);
    await page.waitForSelector('body[data-ready="true"]');
    await scenario(page);
  } finally {
    await page.screenshot({ path: path.join(screenshotDir, `${screenshotName}.png`), fullPage: true });
    await page.close();
  }
}

const audioState = (page) =>
  page.$eval('#audio', (audio) => ({ time: audio.currentTime, paused: audio.paused, duration: audio.duration }));

async function axeViolations(page) {
  await page.addScriptTag({ path: axeSource });
  const violations = await page.evaluate(async () => (await window.axe.run(document)).violations);
  return violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).join(', ')})`);
}

test('a short listening session made with the controls is exactly the upload, and seeking moves playback', async () => {
  await withPlayer(allowedPage, '1-listening-session', async (page) => {
    const start = Date.now();
    // Keyboard alone: Play on the play button starts the first track.
    await page.focus('#play-pause');
    const first = await uploadBy(page, () => page.keyboard.press('Space'));
    assert.equal(first.length, 16, 'the first upload has no actions yet');
    await playingPast(page, 0);

    // A random track shows the title from its own tag.
    const titles = tracks.map((track) => readId3Tags(new Uint8Array(track)).title);
    const played = await playedBytes(page);
    const title = titles[tracks.findIndex((track) => track.equals(played))];
    assert.ok(title, 'the page played bytes that are no track of assets/music');
    assert.equal(await page.textContent('#now-title'), title);

    // A heartbeat after 2 s of listening, then Pause.
    await page.waitForSelector('#recent li[data-code^="4:2:"]:has-text("Listened 2 s")', { timeout: 20000 });
    await page.keyboard.press('Space');
    await page.waitForFunction(() => document.getElementById('audio').paused);
    // The upload must carry what the page recorded at the pause. A busy
    // machine can make the element's position read at the pause and the
    // position read afterwards fall in different seconds, so the expected
    // value is the page's own entry, checked against the position it stopped at.
    const pauseEntry = await page.waitForSelector('#recent li:last-child[data-code^="2:"]');
    const pausedAt = Number((await pauseEntry.getAttribute('data-code')).split(':')[1]);
    assert.match(await pauseEntry.textContent(), new RegExp(`^Pause at 0:${String(pausedAt).padStart(2, '0')} · \\d+ s`));
    const stoppedAt = (await audioState(page)).time;
    assert.ok(pausedAt <= Math.floor(stoppedAt) + 1, `paused at ${pausedAt}, stopped at ${stoppedAt}`);

    // The seek bar by keyboard: Home, then five steps of a second: one Seek.
    await page.focus('#seek');
    await page.keyboard.press('Home');
    for (let i = 0; i < 5; i++) await page.keyboard.press('ArrowRight');
    await page.waitForFunction(() => document.getElementById('audio').currentTime === 5);
    // The volume by keyboard: two pages down from 100 %.
    await page.focus('#volume');
    await page.keyboard.press('PageDown');
    await page.keyboard.press('PageDown');
    assert.equal(await page.textContent('#volume-value'), '80 %');
    await page.click('#repeat');
    assert.equal(await page.textContent('#repeat-mode'), 'all');

    const body = await uploadBy(page, () => page.click('#next'));
    const { text, records } = decodedRecords(body);
    assert.deepEqual(
      records.map(([type, value]) => `${type}:${value}`),
      ['1:0', '4:2', `2:${pausedAt}`, '5:5', '6:80', '7:2'],
      text,
    );
    const timestamps = records.map(([, , timestamp]) => timestamp);
    assert.deepEqual(timestamps, [...timestamps].sort((a, b) => a - b), 'timestamps go forward');
    assert.ok(timestamps.at(-1) <= (Date.now() - start) / 1000 + 1, `timestamps ${timestamps}`);
    assert.match(text, /answers with a random track/);
    assert.match(await page.textContent('#recent li:last-child'), /^Next · \d+ s/, 'Next joins the list after its upload');
    assert.equal((await audioState(page)).paused, true, 'Next while paused leaves the new track paused');

    // Seeking within the playing track moves playback: the seek bar's
    // value goes to the audio element, which plays on from there.
    await page.click('#play-pause');
    await playingPast(page, 0);
    await page.fill('#seek', '60');
    await playingPast(page, 60.2);
    assert.ok((await audioState(page)).time < 70);
    // Recorded once the seek bar has come to rest.
    await page.waitForSelector('#recent li:last-child[data-code^="5:60:"]:has-text("Seek to 1:00")');

    assert.deepEqual(await axeViolations(page), []);
  }, { query: '&heartbeat=2' });
});

test('the calibration sequence performed with the controls plays the special file', async () => {
  await withPlayer(allowedPage, '2-calibration-special-file', async (page) => {
    await page.click('#calibration-panel summary');
    assert.equal(await page.locator('#calibration-steps li').count(), 12, 'the guide lists every step');
    await performCalibration(page);

    const body = await uploadBy(page, () => page.click('#next'));
    assert.match(decodedRecords(body).text, /answers with assets\/flag\.mp3/);
    assert.ok((await playedBytes(page)).equals(flag), 'the page did not play assets/flag.mp3');
    assert.equal(await page.textContent('#now-title'), SPECIAL_TITLE);
    assert.ok(await page.isVisible('#recognised'));
    assert.match(await page.textContent('#message'), /recognised the calibration sequence/);
    // The moment worth showing (docs/player.png is this screenshot).
    await page.screenshot({ path: path.join(screenshotDir, '2-special-file-recognised.png') });

    // The special file is short, and the sequence itself set Repeat to all:
    // the player holds it all the same. At its end it asks for nothing, and
    // the banner stays.
    const uploads = await uploadsDone(page);
    await page.waitForFunction(() => document.getElementById('audio').ended, null, { timeout: 20000 });
    await page.waitForTimeout(1500);
    assert.equal(await uploadsDone(page), uploads, 'the end of the special file asked for another track');
    assert.ok(await page.isVisible('#recognised'), 'the banner went with the end of the special file');
    assert.equal(await page.textContent('#now-title'), SPECIAL_TITLE);
    assert.match(await page.textContent('#message'), /special file has ended: press Play to hear it again/);
    // Play hears it again, still with the banner.
    await page.click('#play-pause');
    await playingPast(page, 0);
    assert.ok((await playedBytes(page)).equals(flag));
    assert.ok(await page.isVisible('#recognised'));
    // The listener's Next moves on: a random track, and the banner goes. The
    // Next that asked for the special file is in this upload.
    const atNext = decodedRecords(await uploadBy(page, () => page.click('#next')));
    assert.equal(atNext.records.filter(([type]) => type !== 4).at(-2).join(':').replace(/:\d+$/, ''), '3:1', atNext.text);
    assert.match(atNext.text, /answers with a random track/);
    assert.ok(!(await page.isVisible('#recognised')), 'the banner stayed over a random track');
    await playingPast(page, 0);
  });
});

test('from a phone to a desktop, light and dark: no sideways scrolling, no serious accessibility violation', async () => {
  for (const [name, viewport] of [['phone', PHONE], ['desktop', DESKTOP]]) {
    for (const colorScheme of ['light', 'dark']) {
      const page = await browser.newPage({ viewport, colorScheme });
      try {
        await page.goto(`${allowedPage.origin}/?api=${encodeURIComponent(encore.url)}`);
        await page.waitForSelector('body[data-ready="true"]');
        await uploadBy(page, () => page.click('#play-pause'));
        await page.click('#repeat');
        for (const summary of ['#calibration-panel summary', '#inspector summary']) await page.click(summary);
        const widths = await page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
        assert.ok(widths[0] <= widths[1], `${name} ${colorScheme}: the page is ${widths[0]} px wide in ${widths[1]}`);
        assert.deepEqual(await axeViolations(page), [], `${name} ${colorScheme}`);
      } finally {
        await page.screenshot({ path: path.join(screenshotDir, `3-${name}-${colorScheme}.png`), fullPage: true });
        await page.close();
      }
    }
  }
});

test('a preflighted upload succeeds and the page reads only the exposed headers', async () => {
  await withPlayer(allowedPage, '4-preflight-exposed-headers', async (page) => {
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
    const log = encore.output().slice(mark);
    assert.match(log, /\| 204 \|.*\| OPTIONS +"\/"/);
    assert.match(log, /\| 200 \|.*\| POST +"\/"/);
  });
});

test('a page on a foreign origin cannot read the reply, and says why', async () => {
  await withPlayer(foreignPage, '5-foreign-origin-refused', async (page) => {
    const mark = encore.output().length;
    await uploadBy(page, () => page.click('#play-pause'));
    assert.equal(await page.getAttribute('#player', 'data-state'), 'failed');
    const message = await page.textContent('#message');
    assert.match(message, /refused this page's origin/);
    assert.ok(message.includes(`ENCORE_ALLOWED_ORIGINS=${foreignPage.origin}`), message);
    assert.match(encore.output().slice(mark), /\| 403 \|/);
    // Only the page's no-cors look at /health, to tell "refused" from "down",
    // got through.
    assert.doesNotMatch(encore.output().slice(mark), /\| 200 \|.*\| POST/);
  });
});

test('the inspector: one Range gets 206 and exactly the requested bytes; an oversized upload a readable 413', async () => {
  await withPlayer(allowedPage, '6-inspector-range-413', async (page) => {
    await uploadBy(page, () => page.click('#play-pause'));
    await page.click('#inspector summary');

    await page.fill('#range-first', '100');
    await page.fill('#range-last', '1123');
    const response = pending(page.waitForResponse((r) => r.request().method() === 'POST'));
    await page.click('#fetch-range');
    await page.waitForSelector('#range-section:not([data-state="sending"])[data-state]');
    assert.equal(await page.getAttribute('#range-section', 'data-state'), '206', await page.textContent('#range-message'));
    assert.equal(await page.textContent('#range-length'), '1024');
    assert.equal(await page.textContent('#range-received'), '1024');
    const range = await (await response).body();
    assert.ok([flag, ...tracks].some((file) => file.subarray(100, 1124).equals(range)), 'not bytes 100 to 1123 of a file');

    // The oversized upload is the inspector's alone: encore's 413 shows
    // there, and the track plays on as it did.
    const before = { src: await page.getAttribute('#audio', 'src'), title: await page.textContent('#now-title'),
      message: await page.textContent('#message'), recent: await page.locator('#recent li').count() };
    await playingPast(page, 0);
    await uploadBy(page, () => page.click('#oversized'));
    assert.match(await page.textContent('#oversized-message'), /^413: Metrics upload too large\. The upload is larger than the 1 MiB/);
    assert.match(await page.textContent('#reply-status'), /^413\b/);
    assert.equal(await page.textContent('#upload-size'), '1048577 bytes');
    assert.equal(await page.getAttribute('#audio', 'src'), before.src);
    assert.equal(await page.textContent('#now-title'), before.title);
    assert.equal(await page.textContent('#message'), before.message);
    assert.equal(await page.locator('#recent li').count(), before.recent);
    assert.equal((await audioState(page)).paused, false, 'the oversized upload stopped playback');
    assert.equal(await page.getAttribute('#player', 'data-state'), 'playing');
  });
});

test('the small things: exact seeks by step, what the status line says, the list in player terms, long range numbers, saving an upload', async () => {
  await withPlayer(allowedPage, '7-exact-seek-status-save', async (page) => {
    // A track loaded paused by Previous asks for Play; Play then clears
    // that from the status line.
    await uploadBy(page, () => page.click('#play-pause'));
    await playingPast(page, 0);
    await page.click('#play-pause');
    await page.waitForFunction(() => document.getElementById('audio').paused);
    await uploadBy(page, () => page.click('#previous'));
    assert.match(await page.textContent('#message'), /: press Play to listen\.$/);
    await page.click('#play-pause');
    await playingPast(page, 0);
    assert.doesNotMatch(await page.textContent('#message'), /press Play/);
    await page.click('#play-pause');
    await page.waitForFunction(() => document.getElementById('audio').paused);

    // Exact seeks: the field to 0:05, then two steps forward and one back:
    // the element lands on whole seconds and the list ends on Seek to 0:06.
    await page.fill('#seek-to', '0:05');
    await page.press('#seek-to', 'Enter');
    await page.waitForFunction(() => document.getElementById('audio').currentTime === 5);
    await page.click('#seek-forward');
    await page.click('#seek-forward');
    await page.click('#seek-back');
    await page.waitForFunction(() => document.getElementById('audio').currentTime === 6);
    const last = page.locator('#recent li:last-child');
    await page.waitForSelector('#recent li:last-child[data-code^="5:6:"]');
    assert.match(await last.textContent(), /^Seek to 0:06 · \d+ s/);
    // A time past the end is refused with the rule, and nothing moves.
    await page.fill('#seek-to', '99:00');
    await page.press('#seek-to', 'Enter');
    assert.match(await page.textContent('#message'), /^Seek to: give a time from 0:00 to \d+:\d\d/);
    assert.equal((await audioState(page)).time, 6);

    // The list speaks the player's terms; the codes show only when asked.
    assert.equal(await last.locator('code').isVisible(), false);
    await page.check('#show-codes');
    assert.match(await last.locator('code').textContent(), /^5:6:\d+$/);
    assert.ok(await last.locator('code').isVisible());

    // Long numbers fit the range fields.
    await page.click('#inspector summary');
    for (const id of ['#range-first', '#range-last']) {
      await page.fill(id, '4294967295');
      const [scroll, client] = await page.$eval(id, (input) => [input.scrollWidth, input.clientWidth]);
      assert.ok(scroll <= client, `${id} shows ${client} px of ${scroll}`);
    }

    // The last upload saves as the bytes that went out.
    const body = await uploadBy(page, () => page.click('#next'));
    const download = pending(page.waitForEvent('download'));
    await page.click('#save-upload');
    const saved = fs.readFileSync(await (await download).path());
    assert.ok(saved.equals(body), `saved ${saved.length} bytes, sent ${body.length}`);
    assert.match(decodedRecords(saved).text, /answers with a random track/);
  });
});
