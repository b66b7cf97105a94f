// The title and artist of an MP3 file, read from the ID3v2 tag at its start.
// encore sends the files as they are, with no header naming the track, so the
// page finds out what plays from the reply's own bytes. Kept free of the DOM
// so that node checks it (tests/browser/id3.test.mjs).
//
// Versions 2.2, 2.3 and 2.4 are read; text frames may use any of the four
// encodings (ISO-8859-1, UTF-16 with a byte order mark, UTF-16BE, UTF-8).
// A missing, truncated or malformed tag gives null fields, never an error:
// what plays matters more than its name.

const TITLE_FRAMES = new Set(['TIT2', 'TT2']);
const ARTIST_FRAMES = new Set(['TPE1', 'TP1']);

function syncsafe(bytes, at) {
  return ((bytes[at] & 0x7f) << 21) | ((bytes[at + 1] & 0x7f) << 14) | ((bytes[at + 2] & 0x7f) << 7) | (bytes[at + 3] & 0x7f);
}

function plain32(bytes, at) {
  return ((bytes[at] << 24) | (bytes[at + 1] << 16) | (bytes[at + 2] << 8) | bytes[at + 3]) >>> 0;
}

// Undoes unsynchronisation: every 0xFF 0x00 pair stands for 0xFF.
function resynchronise(bytes) {
  const out = [];
  for (let i = 0; i < bytes.length; i++) {
    out.push(bytes[i]);
    if (bytes[i] === 0xff && bytes[i + 1] === 0x00) i++;
  }
  return Uint8Array.from(out);
}

function latin1(bytes) {
  let text = '';
  for (const byte of bytes) text += String.fromCharCode(byte);
  return text;
}

// The text of a text frame's body: its encoding byte, then the text, which
// may end in a terminator and (in 2.4) hold several values separated by one;
// the first value is the one shown.
export function decodeTextFrame(body) {
  if (body.length === 0) return null;
  const encoding = body[0];
  const data = body.subarray(1);
  let text;
  if (encoding === 0) {
    text = latin1(data);
  } else if (encoding === 3) {
    text = new TextDecoder('utf-8').decode(data);
  } else if (encoding === 1 || encoding === 2) {
    let label = 'utf-16be';
    let start = 0;
    if (data[0] === 0xff && data[1] === 0xfe) [label, start] = ['utf-16le', 2];
    else if (data[0] === 0xfe && data[1] === 0xff) [label, start] = ['utf-16be', 2];
    const even = data.subarray(start, start + ((data.length - start) & ~1));
    text = new TextDecoder(label).decode(even);
  } else {
    return null;
  }
  const first = text.split('\0')[0].trim();
  return first === '' ? null : first;
}

// { title, artist } of the file whose first bytes are `bytes` (a Uint8Array;
// the whole file or at least its tag). Fields the tag lacks are null.
export function readId3Tags(bytes) {
  const tags = { title: null, artist: null };
  if (bytes.length < 10 || bytes[0] !== 0x49 || bytes[1] !== 0x44 || bytes[2] !== 0x33) return tags; // "ID3"
  const version = bytes[3];
  const flags = bytes[5];
  if (version < 2 || version > 4) return tags;
  let tag = bytes.subarray(10, Math.min(bytes.length, 10 + syncsafe(bytes, 6)));
  // 2.2 and 2.3 unsynchronise the whole tag; 2.4 marks it per frame instead.
  if (flags & 0x80 && version < 4) tag = resynchronise(tag);

  let at = 0;
  if (flags & 0x40 && version === 3 && tag.length >= 4) at = 4 + plain32(tag, 0);
  if (flags & 0x40 && version === 4 && tag.length >= 4) at = syncsafe(tag, 0);

  const idLength = version === 2 ? 3 : 4;
  const headerLength = version === 2 ? 6 : 10;
  while (at + headerLength <= tag.length && tag[at] !== 0) { // a zero byte starts the padding
    const id = latin1(tag.subarray(at, at + idLength));
    let size;
    if (version === 2) size = (tag[at + 3] << 16) | (tag[at + 4] << 8) | tag[at + 5];
    else if (version === 3) size = plain32(tag, at + 4);
    else size = syncsafe(tag, at + 4);
    const start = at + headerLength;
    if (size === 0 || start + size > tag.length) break;
    let body = tag.subarray(start, start + size);
    if (version === 4) {
      const formatFlags = tag[at + 9];
      if (formatFlags & 0x01) body = body.subarray(4); // a data length indicator comes first
      if (formatFlags & 0x02) body = resynchronise(body);
      if (formatFlags & 0x0c) body = new Uint8Array(0); // compressed or encrypted: not read
    } else if (version === 3 && tag[at + 9] & 0xc0) {
      body = new Uint8Array(0); // compressed or encrypted
    }
    if (TITLE_FRAMES.has(id) && tags.title === null) tags.title = decodeTextFrame(body);
    if (ARTIST_FRAMES.has(id) && tags.artist === null) tags.artist = decodeTextFrame(body);
    at = start + size;
  }
  return tags;
}
