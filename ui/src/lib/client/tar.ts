// A minimal ustar writer and reader: directories and regular files only.
import { QuarnvaleError } from './errors';
import { sdkLimits } from './limits';

export const BLOCK = 512;
const NAME_BYTES = 100;
const PREFIX_BYTES = 155;

const utf8 = new TextEncoder();
const bytesOf = (text: string) => utf8.encode(text).length;

// Strict, and a leading byte-order mark stays part of the name.
const strictUtf8 = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });

/** `bytes` as text, each byte that is not part of valid UTF-8 shown as \xNN. */
function escaped(bytes: Uint8Array): string {
  let out = '';
  for (let at = 0; at < bytes.length; ) {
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
    throw new QuarnvaleError(0, 'unsupported', `Refused ${shownPrefix}${escaped(bytes)}: its name is not valid UTF-8`);
  }
}

/** Zero bytes that fill `size` up to a whole block. */
export const padding = (size: number) => (BLOCK - (size % BLOCK)) % BLOCK;

/** What an entry of `size` data bytes takes in the archive, its header included. */
export const entryBytes = (size: number) => BLOCK + size + padding(size);

/** Two zero blocks close an archive. */
export const END_BYTES = BLOCK * 2;

/**
 * The name and prefix fields that hold `path` whole: a name of at most 100
 * bytes after a prefix of at most 155 bytes, split at a "/" (a folder's path
 * ends in "/", and may be split there, leaving its name empty). Null when no
 * split fits: a path is never stored shortened or under another name.
 */
function splitPath(path: string): { prefix: string; name: string } | null {
  if (bytesOf(path) <= NAME_BYTES) return { prefix: '', name: path };
  // From the left the prefix grows and the name shrinks: the first name that
  // fits comes with the shortest prefix there is.
  for (let at = path.indexOf('/', 1); at > 0; at = path.indexOf('/', at + 1)) {
    const name = path.slice(at + 1);
    if (bytesOf(name) > NAME_BYTES) continue;
    const prefix = path.slice(0, at);
    return bytesOf(prefix) <= PREFIX_BYTES ? { prefix, name } : null;
  }
  return null;
}

/** The fields for an entry at `path` (relative, without a trailing "/"). */
function fields(path: string, type: '0' | '5') {
  const split = splitPath(type === '5' ? `${path}/` : path);
  if (!split) {
    const why = 'too long for the archive, which holds a name of at most 100 bytes after folders of at most 155 bytes';
    throw new QuarnvaleError(0, 'unsupported', `Refused ${path}: ${why}`);
  }
  return split;
}

/** Fails, naming the path, when the archive cannot hold it whole. */
export function checkPath(path: string, type: '0' | '5'): void {
  fields(path, type);
}

/** The header block of one entry; `path` is relative, without a trailing "/". */
export function header(path: string, size: number, mode: number, type: '0' | '5'): Uint8Array {
  const { prefix, name } = fields(path, type);
  const h = new Uint8Array(BLOCK);
  const put = (text: string, offset: number, length: number) => {
    const bytes = utf8.encode(text);
    if (bytes.length > length) throw new RangeError(`Archive field at ${offset} overflows`);
    h.set(bytes, offset);
  };
  put(name, 0, NAME_BYTES);
  put(mode.toString(8).padStart(7, '0'), 100, 8);
  put('0000000', 108, 8);
  put('0000000', 116, 8);
  put(size.toString(8).padStart(11, '0'), 124, 12);
  put(Math.floor(Date.now() / 1000).toString(8).padStart(11, '0'), 136, 12);
  put('        ', 148, 8);
  put(type, 156, 1);
  put('ustar\u000000', 257, 8);
  put(prefix, 345, PREFIX_BYTES);
  const sum = h.reduce((a, b) => a + b, 0);
  put(sum.toString(8).padStart(6, '0') + '\u0000 ', 148, 8);
  return h;
}

export interface ArchiveEntry {
  /** The relative path as the archive names it, without a trailing "/". */
  path: string;
  type: 'file' | 'dir';
  mode: number;
  /** Where the entry's data starts in the archive, and its length. */
  offset: number;
  size: number;
}

/** A relative path from a peer, refused when it could lead out of its target. */
function safeRelative(name: string): string {
  if (!name || name.startsWith('/') || name.includes('\\') || name.includes('\u0000') || name.split('/').includes('..')) {
    throw new QuarnvaleError(0, 'agent_protocol', `Refused archive path ${JSON.stringify(name)}`);
  }
  return name.replace(/\/+$/, '');
}

const invalid = () => new QuarnvaleError(0, 'agent_protocol', 'Invalid archive header');

/** An octal number field, ended by a NUL and padded with spaces. */
function octal(field: Uint8Array): number {
  const text = new TextDecoder().decode(field).replace(/\u0000.*$/s, '').trim();
  if (!/^[0-7]*$/.test(text)) throw invalid();
  return text ? parseInt(text, 8) : 0;
}

/** The header's checksum matches its bytes, summed unsigned or (as old writers did) signed. */
function checksumHolds(h: Uint8Array): boolean {
  const stored = octal(h.subarray(148, 156));
  let unsigned = 0;
  let signed = 0;
  for (let i = 0; i < BLOCK; i++) {
    const b = i >= 148 && i < 156 ? 32 : h[i];
    unsigned += b;
    signed += b > 127 ? b - 256 : b;
  }
  return stored === unsigned || stored === signed;
}

/**
 * The entries of a whole archive, checked before anything is written: names,
 * types, limits, headers, and that every entry's data and the end marker are
 * there. An archive cut short fails rather than giving fewer or shorter files.
 */
export function readArchive(archive: Uint8Array): ArchiveEntry[] {
  /** A text field's bytes, up to its first NUL. */
  const field = (a: number, b: number) => {
    const bytes = archive.subarray(a, b);
    const end = bytes.indexOf(0);
    return end < 0 ? bytes : bytes.subarray(0, end);
  };
  const text = (a: number, b: number) => new TextDecoder().decode(field(a, b));
  const entries: ArchiveEntry[] = [];
  let at = 0;
  let bytes = 0;
  for (;;) {
    if (at + BLOCK > archive.length) throw new QuarnvaleError(0, 'file_interrupted', 'Archive ends before its end marker');
    const h = archive.subarray(at, at + BLOCK);
    if (h.every((b) => b === 0)) return entries;
    if (!checksumHolds(h)) throw invalid();
    // Only a POSIX header has a prefix field; other formats keep other data there.
    const posix = text(at + 257, at + 263) === 'ustar';
    const prefix = posix ? field(at + 345, at + 500) : new Uint8Array(0);
    const base = field(at, at + 100);
    const raw = utf8Name(prefix.length ? Uint8Array.from([...prefix, 0x2f, ...base]) : base);
    const name = safeRelative(raw);
    const size = octal(h.subarray(124, 136));
    const modeText = text(at + 100, at + 108).trim();
    const mode = modeText ? octal(h.subarray(100, 108)) & 0o7777 : 0o600;
    const type = String.fromCharCode(h[156] || 48);
    at += BLOCK;
    if (entries.length + 1 > sdkLimits.archiveEntries) throw new QuarnvaleError(0, 'output_overflow', 'Archive exceeds its entry limit');
    bytes += size;
    if (bytes > sdkLimits.archiveBytes) throw new QuarnvaleError(0, 'output_overflow', 'Archive exceeds its byte limit');
    if (type !== '0' && type !== '5') throw new QuarnvaleError(0, 'unsupported', `Refused ${name}: links and special files are not extracted`);
    // "." (or "./") is the target itself, which a folder entry may name and a file may not.
    if (type === '0' && name.split('/').every((p) => p === '.' || p === '')) throw new QuarnvaleError(0, 'agent_protocol', `Refused archive path ${JSON.stringify(raw)}`);
    if (at + size > archive.length) throw new QuarnvaleError(0, 'file_interrupted', `Archive ends inside ${name}`);
    entries.push({ path: name, type: type === '5' ? 'dir' : 'file', mode, offset: at, size });
    at += size + padding(size);
  }
}
