// The page's ID3v2 reader (demo/web/id3.mjs) against hand-made tags, byte for
// byte, and against the demo files themselves. Plain node, no browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { readId3Tags } from '../../demo/web/id3.mjs';
import { SPECIAL_TITLE } from '../../demo/web/calibration-guide.mjs';

const sourceDir = process.env.ENCORE_SOURCE_DIR ?? fileURLToPath(new URL('../..', import.meta.url));

// "ID3", the version, flags, the tag's size (syncsafe, computed here), then
// the frames exactly as written in `hex`.
function tag(version, flags, hex) {
  const body = Buffer.from(hex.replaceAll(' ', ''), 'hex');
  const size = body.length;
  const head = Buffer.from([0x49, 0x44, 0x33, version, 0, flags,
    (size >> 21) & 0x7f, (size >> 14) & 0x7f, (size >> 7) & 0x7f, size & 0x7f]);
  return new Uint8Array(Buffer.concat([head, body, Buffer.from('fff340c4', 'hex')]));
}

const cases = [
  // name, bytes, title, artist
  ['2.3 ISO-8859-1', tag(3, 0, '54495432 00000005 0000 00436166e9  54504531 00000004 0000 00416e6e'), 'Café', 'Ann'],
  ['2.3 UTF-16, little-endian mark, terminator (as lame writes)', tag(3, 0, '54495432 00000009 0000 01fffe48006900 0000'), 'Hi', null],
  ['2.3 UTF-16, big-endian mark', tag(3, 0, '54495432 00000007 0000 01feff00480069'), 'Hi', null],
  ['2.4 UTF-8, syncsafe frame size', tag(4, 0, '54495432 00000009 0000 03c3857361 20e299aa'), 'Åsa ♪', null],
  ['2.4 UTF-16BE without a mark', tag(4, 0, '54504531 00000005 0000 0200480069  54495432 00000002 0000 0058'), 'X', 'Hi'],
  ['2.4 several values: the first', tag(4, 0, '54495432 00000004 0000 03410042'), 'A', null],
  ['2.2 three-letter frames', tag(2, 0, '545432 000004 00416263  545031 000003 005859'), 'Abc', 'XY'],
  ['2.3 unsynchronised tag', tag(3, 0x80, '54495432 00000003 0000 00ff0041'), 'ÿA', null],
  ['2.3 extended header', tag(3, 0x40, '00000006 000000000000  54495432 00000002 0000 0058'), 'X', null],
  ['2.4 frame with data length and unsynchronisation', tag(4, 0, '54495432 00000008 0003 00000003 00ff0041'), 'ÿA', null],
  ['a frame before the title is skipped', tag(3, 0, '54535345 00000003 0000 004c41  54495432 00000002 0000 0054'), 'T', null],
  ['padding ends the frames', tag(3, 0, '00000000 00000000 0000  54495432 00000002 0000 0054'), null, null],
  ['a frame larger than the tag', tag(3, 0, '54495432 000000ff 0000 0054'), null, null],
  ['an unknown text encoding', tag(3, 0, '54495432 00000002 0000 0754'), null, null],
  ['an empty title', tag(3, 0, '54495432 00000001 0000 00'), null, null],
  ['no tag: MPEG frames from the first byte', new Uint8Array(Buffer.from('fff340c400000003', 'hex')), null, null],
  ['a tag cut short', tag(3, 0, '54495432 00000005 0000 004142').subarray(0, 18), null, null],
  ['an unknown major version', tag(5, 0, '54495432 00000002 0000 0054'), null, null],
];

test('titles and artists from ID3v2 tags of every version and text encoding', () => {
  for (const [name, bytes, title, artist] of cases) {
    assert.deepEqual(readId3Tags(bytes), { title, artist }, name);
  }
});

test('every demo track has its own title, and the special file the one the page recognises', () => {
  const read = (relative) => readId3Tags(new Uint8Array(fs.readFileSync(path.join(sourceDir, 'demo/assets', relative))));
  const titles = fs.readdirSync(path.join(sourceDir, 'demo/assets/music')).map((name) => read(`music/${name}`));
  assert.ok(titles.length >= 2);
  for (const tags of titles) {
    assert.ok(tags.title && tags.artist, JSON.stringify(tags));
    assert.notEqual(tags.title, SPECIAL_TITLE);
  }
  assert.equal(new Set(titles.map((tags) => tags.title)).size, titles.length, 'two tracks share a title');
  assert.equal(read('flag.mp3').title, SPECIAL_TITLE);
});
