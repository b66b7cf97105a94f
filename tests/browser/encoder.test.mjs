// The demo page's upload encoder (demo/web/upload-format.mjs) against the
// shared test vectors of docs/upload-vectors.txt, which encore-upload is held
// to as well (tests/tools/encore_upload_test.cc): so the two agree byte for
// byte. Plain node, no browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { encodeUpload, sessionFromHex, uploadChecksum } from '../../demo/web/upload-format.mjs';

const sourceDir = process.env.ENCORE_SOURCE_DIR ?? fileURLToPath(new URL('../..', import.meta.url));

function acceptedVectors() {
  const text = fs.readFileSync(path.join(sourceDir, 'docs/upload-vectors.txt'), 'utf8');
  return text
    .split('\n')
    .filter((line) => line.startsWith('accept'))
    .map((line) => {
      const [, name, session, actions, hex] = line.split('|').map((field) => field.trim());
      return {
        name,
        session,
        actions: actions === '-' ? [] : actions.split(' ').map((action) => {
          const [type, value, timestamp] = action.split(':').map(Number);
          return { type, value, timestamp };
        }),
        bytes: Buffer.from(hex.replaceAll(' ', ''), 'hex'),
      };
    });
}

test('the page encodes every accepted vector exactly', () => {
  const vectors = acceptedVectors();
  assert.ok(vectors.length >= 6, 'docs/upload-vectors.txt has too few accepted vectors');
  for (const vector of vectors) {
    const encoded = Buffer.from(encodeUpload(sessionFromHex(vector.session), vector.actions));
    assert.equal(encoded.toString('hex'), vector.bytes.toString('hex'), vector.name);
    // The check value stays an unsigned word even with bit 31 set.
    assert.equal(uploadChecksum(vector.actions), vector.bytes.readUInt32LE(12), vector.name);
  }
});

test('the page refuses what the format cannot carry', () => {
  const session = new Uint8Array(8);
  for (const bad of [-1, 2 ** 32, 1.5, Number.NaN]) {
    assert.throws(() => encodeUpload(session, [{ type: 1, value: bad, timestamp: 0 }]), RangeError, String(bad));
  }
  assert.throws(() => encodeUpload(new Uint8Array(7), []), TypeError);
  assert.throws(() => sessionFromHex('00112233'), TypeError);
});
