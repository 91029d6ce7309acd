// The rules for the names of files and folders below a target, the same for
// uploads and downloads, so that what an upload sends can be downloaded again.
import { QuarnvaleError, refused } from './errors';

// Strict, and a leading byte-order mark stays part of the name.
const strictUtf8 = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });

/** `bytes` as text, each byte that is not part of valid UTF-8 shown as \xNN. */
function escaped(bytes: Uint8Array): string {
  let out = '';
  for (let at = 0; at < bytes.length;) {
    let length = 1;
    let char: string | null = null;
    for (; length <= 4 && at + length <= bytes.length && char === null; length++) {
      try {
        char = strictUtf8.decode(bytes.subarray(at, at + length));
      } catch {
        // Not yet a whole character: try one byte more.
      }
    }
    if (char === null) out += `\\x${bytes[at++].toString(16).padStart(2, '0')}`;
    else {
      out += char;
      at += length - 1;
    }
  }
  return out;
}

/**
 * A name's bytes as text. Decoded lossily, two names that differ only in
 * invalid bytes would become one: such a name is refused, shown escaped after
 * `shownPrefix` (the folders it lies in).
 */
export function utf8Name(bytes: Uint8Array, shownPrefix = ''): string {
  try {
    return strictUtf8.decode(bytes);
  } catch {
    throw new QuarnvaleError(
      0,
      'unsupported',
      `Refused ${shownPrefix}${escaped(bytes)}: its name is not valid UTF-8`,
    );
  }
}

/**
 * The deepest a path below a target lies, either way: a deeper tree is
 * refused rather than walked without end or held open a folder at a time.
 */
export const MAX_DEPTH = 128;

/**
 * Why `name`, one part of a path below a target, is refused, or null for a
 * plain name. Uploads and downloads keep this one rule, so that what an
 * upload sends can be downloaded again.
 */
export function nameFault(name: string): string | null {
  if (name === '' || name === '.' || name === '..') return 'it is not a plain name';
  if (name.includes('/')) return 'its name holds a "/"';
  if (name.includes('\\')) return 'its name holds a backslash';
  if (name.includes('\u0000')) return 'its name holds a NUL byte';
  if (/\p{Cs}/u.test(name)) return 'its name is not valid UTF-8';
  return null;
}

/** Fails, naming `path`, when its parts lie deeper than either way goes. */
export function checkDepth(parts: string[], path: string): void {
  if (parts.length > MAX_DEPTH) throw refused(path, `it lies deeper than ${MAX_DEPTH} folders`);
}

/** Fails, naming `path`, when a download would refuse it: the rule for what an upload sends. */
export function checkParts(parts: string[], path: string): void {
  for (const part of parts) {
    const why = nameFault(part);
    if (why) throw refused(path, why);
  }
  checkDepth(parts, path);
}
