// The metrics upload, encoded in the browser: the player's recent actions as
// the packed little-endian record that POST / takes (docs/api.md draws it).
// Kept free of the page's DOM so that node checks it against the shared test
// vectors (docs/upload-vectors.txt) and against encore-upload.
//
//   offset      width  field
//   0           8      session      opaque bytes
//   8           4      count        number of records
//   12          4      check value  count XOR every type, value and timestamp & 0xFF
//   16 + 12*i   4      type         record i, oldest first
//   20 + 12*i   4      value
//   24 + 12*i   4      timestamp

export const HEADER_BYTES = 16;
export const RECORD_BYTES = 12;

// Every field is an unsigned 32-bit word. JavaScript's bitwise operators
// work on signed 32-bit numbers, so each result is brought back with >>> 0;
// without it a type or value with bit 31 set would give a negative check
// value, which DataView would still write correctly but a comparison would not.
function word(number, what) {
  if (!Number.isInteger(number) || number < 0 || number > 0xffffffff) {
    throw new RangeError(`${what} must be a whole number from 0 to 4294967295, not ${number}`);
  }
  return number;
}

// The check value of a list of {type, value, timestamp} records.
export function uploadChecksum(actions) {
  let sum = actions.length >>> 0;
  for (const action of actions) {
    sum = (sum ^ word(action.type, 'type') ^ word(action.value, 'value') ^ (word(action.timestamp, 'timestamp') & 0xff)) >>> 0;
  }
  return sum;
}

// The upload body for `session` (8 bytes) and `actions`, oldest first.
export function encodeUpload(session, actions) {
  if (!(session instanceof Uint8Array) || session.length !== 8) throw new TypeError('session must be 8 bytes');
  const buffer = new ArrayBuffer(HEADER_BYTES + RECORD_BYTES * actions.length);
  const view = new DataView(buffer);
  new Uint8Array(buffer, 0, 8).set(session);
  const littleEndian = true;
  view.setUint32(8, actions.length, littleEndian);
  view.setUint32(12, uploadChecksum(actions), littleEndian);
  actions.forEach((action, i) => {
    const offset = HEADER_BYTES + RECORD_BYTES * i;
    view.setUint32(offset, word(action.type, 'type'), littleEndian);
    view.setUint32(offset + 4, word(action.value, 'value'), littleEndian);
    view.setUint32(offset + 8, word(action.timestamp, 'timestamp'), littleEndian);
  });
  return buffer;
}

// A fresh random session identifier.
export function randomSession() {
  return crypto.getRandomValues(new Uint8Array(8));
}

export function sessionToHex(session) {
  return Array.from(session, (byte) => byte.toString(16).padStart(2, '0')).join('');
}

export function sessionFromHex(hex) {
  if (!/^[0-9a-fA-F]{16}$/.test(hex)) throw new TypeError('a session is 16 hexadecimal digits');
  return Uint8Array.from(hex.match(/../g), (pair) => parseInt(pair, 16));
}
