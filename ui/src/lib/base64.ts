const SLICE = 8192;

/** Standard padded Base64 of bytes, converted in bounded slices. */
export function bytesToBase64(bytes: Uint8Array): string {
  let text = '';
  for (let i = 0; i < bytes.length; i += SLICE) {
    text += String.fromCharCode(...bytes.subarray(i, i + SLICE));
  }
  return btoa(text);
}

type FromBase64 = (text: string) => Uint8Array<ArrayBuffer>;
const nativeFromBase64 = (Uint8Array as unknown as { fromBase64?: FromBase64 }).fromBase64;

// The value of each Base64 character, 255 for every other code unit below 128.
const VALUES = new Uint8Array(128).fill(255);
for (let i = 0; i < 64; i++) {
  VALUES['ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/'.charCodeAt(i)] = i;
}

/** Standard Base64 straight into bytes, without a string of one character per byte between. */
export function decodeBase64(data: string): Uint8Array<ArrayBuffer> {
  let end = data.length;
  while (end > 0 && data.charCodeAt(end - 1) === 61 /* = */) end--;
  if (data.length % 4 !== 0 || data.length - end > 2) throw new SyntaxError('invalid Base64 text');
  const out = new Uint8Array(Math.floor((end * 3) / 4));
  let bits = 0;
  let held = 0;
  let at = 0;
  for (let i = 0; i < end; i++) {
    const code = data.charCodeAt(i);
    const value = code < 128 ? VALUES[code] : 255;
    if (value === 255) throw new SyntaxError('invalid Base64 text');
    bits = (bits << 6) | value;
    held += 6;
    if (held >= 8) {
      held -= 8;
      out[at++] = (bits >> held) & 0xff;
    }
  }
  return out;
}

/** Bytes of a standard Base64 text (the platform's decoder where it has one). */
export function base64ToBytes(data: string): Uint8Array<ArrayBuffer> {
  return nativeFromBase64 ? nativeFromBase64.call(Uint8Array, data) : decodeBase64(data);
}
