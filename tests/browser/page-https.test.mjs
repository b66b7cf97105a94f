// The demo player over HTTPS: the page on https://localhost from one server,
// encore on https://127.0.0.1 on another port (another origin, which
// ENCORE_ALLOWED_ORIGINS admits as https), both with a certificate from a
// throw-away authority. chromium trusts that authority the way its user
// would, through the NSS database in its home directory (a temporary one),
// with every certificate check left on; a chromium whose database lacks the
// authority refuses both servers, which shows that the database is what
// made the difference.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

import { SPECIAL_TITLE } from '../../demo/web/calibration-guide.mjs';
import { chromiumPath, makeCertificates, screenshotDir, servePage, startEncore, trustingHome } from './harness.mjs';
import { decodedRecords, pending, performCalibration, playedBytes, uploadBy } from './player-driver.mjs';

// The flags of page.test.mjs (root needs --no-sandbox, a small /dev/shm,
// audio without a gesture), and none that touches certificates.
const args = ['--no-sandbox', '--disable-dev-shm-usage', '--autoplay-policy=no-user-gesture-required', '--mute-audio'];

let certificates;
let pageServer;
let encore;
let trusting;
let untrusting;
let tracks;
let flag;

before(async () => {
  certificates = makeCertificates();
  pageServer = await servePage({ tls: certificates, host: 'localhost' });
  encore = await startEncore(
    {
      ENCORE_ALLOWED_ORIGINS: pageServer.origin,
      ENCORE_TLS_CERT_FILE: certificates.certificate,
      ENCORE_TLS_KEY_FILE: certificates.key,
    },
    { host: '127.0.0.1' },
  );
  trusting = trustingHome(certificates.authority);
  untrusting = trustingHome();
  fs.mkdirSync(screenshotDir, { recursive: true });
  const music = path.join(encore.assets, 'music');
  tracks = fs.readdirSync(music).map((name) => fs.readFileSync(path.join(music, name)));
  flag = fs.readFileSync(path.join(encore.assets, 'flag.mp3'));
});

after(async () => {
  await encore?.stop();
  await pageServer?.close();
  trusting?.remove();
  untrusting?.remove();
  certificates?.remove();
});

// chromium with `home` as its HOME, for the length of `body(browser)`.
async function withChromium(home, body) {
  const browser = await chromium.launch({ executablePath: chromiumPath, args, env: { ...process.env, HOME: home.home } });
  try {
    await body(browser);
  } finally {
    await browser.close();
  }
}

// What the browser says of the connection a response came over.
async function connectionOf(response) {
  const details = await response.securityDetails();
  assert.ok(details, `${response.url()} came over no TLS connection`);
  return { protocol: details.protocol, issuer: details.issuer, subject: details.subjectName };
}

test('over HTTPS with the authority trusted: the page plays a track from encore, and the calibration sequence the special file', async () => {
  await withChromium(trusting, async (browser) => {
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    try {
      const loaded = await page.goto(`${pageServer.origin}/?api=${encodeURIComponent(encore.url)}`);
      const pageConnection = await connectionOf(loaded);
      assert.match(pageConnection.issuer, /^encore throw-away test CA /);
      await page.waitForSelector('body[data-ready="true"]');
      assert.equal(await page.$eval('#api', (field) => field.value), encore.url);

      // The first step, Play, asks encore for a track: a random one plays.
      const firstReply = pending(page.waitForResponse((r) => r.request().method() === 'POST'));
      await performCalibration(page, {
        onFirstTrack: async () => {
          const played = await playedBytes(page);
          assert.ok(tracks.some((track) => track.equals(played)), 'the page played bytes that are no track of assets/music');
        },
      });
      const first = await firstReply;
      assert.ok(first.url().startsWith(`${encore.url}/`), first.url());
      const encoreConnection = await connectionOf(first);
      // The page's server and encore present the same throw-away pair.
      assert.deepEqual(encoreConnection, pageConnection);
      assert.equal(encoreConnection.protocol, 'TLS 1.3');

      const reply = pending(page.waitForResponse((r) => r.request().method() === 'POST'));
      const body = await uploadBy(page, () => page.click('#next'));
      assert.equal((await reply).status(), 200);
      assert.match(decodedRecords(body).text, /answers with assets\/flag\.mp3/);
      assert.ok((await playedBytes(page)).equals(flag), 'the page did not play assets/flag.mp3');
      assert.equal(await page.textContent('#now-title'), SPECIAL_TITLE);
      assert.ok(await page.isVisible('#recognised'));
      // The uploads were preflighted from the https origin, which encore
      // admitted.
      assert.match(encore.output(), /\| 204 \|.*\| OPTIONS +"\/"/);
      assert.doesNotMatch(encore.output(), /\| 403 \|/);
    } finally {
      await page.screenshot({ path: path.join(screenshotDir, 'https-special-file.png'), fullPage: true });
      await page.close();
    }
  });
});

test('without the authority in its database chromium refuses the page and encore alike', async () => {
  await withChromium(untrusting, async (browser) => {
    const page = await browser.newPage();
    try {
      for (const url of [`${pageServer.origin}/`, `${encore.url}/health`]) {
        await assert.rejects(page.goto(url), /net::ERR_CERT_AUTHORITY_INVALID/, url);
      }
    } finally {
      await page.close();
    }
  });
});
