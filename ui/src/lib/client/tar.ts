// A tar writer and a reader that takes the archive as it arrives: directories
// and regular files only, with the long paths that ustar, pax and GNU tar write.
import { QuarnvaleError, refused } from './errors';
import { sdkLimits } from './limits';
import { checkDepth, nameFault, utf8Name } from './names';
import { Turns, BYTES_PER_TURN } from './event-turns';
import { cutUtf8 } from './utf8-cut';

export { utf8Name };

export const BLOCK = 512;
const NAME_BYTES = 100;
const PREFIX_BYTES = 155;

const utf8 = new TextEncoder();
const bytesOf = (text: string) => utf8.encode(text).length;

/** Zero bytes that fill `size` up to a whole block. */
export const padding = (size: number) => (BLOCK - (size % BLOCK)) % BLOCK;

/** Two zero blocks close an archive. */
export const END_BYTES = BLOCK * 2;

/**
 * The name and prefix fields that hold `path` whole: a name of at most 100
 * bytes after a prefix of at most 155 bytes, split at a "/" (a folder's path
 * ends in "/", and may be split there, leaving its name empty). Null when no
 * split fits, and the path goes in an extended record.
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

/** The name of an extended record's own header, as other writers name it. */
const PAX_NAME = '././@PaxHeader';

/** A pax record, "LENGTH key=value\n", its length counting its own digits. */
function paxRecord(key: string, value: string): Uint8Array {
  const rest = bytesOf(` ${key}=${value}\n`);
  let length = rest;
  while (length !== rest + String(length).length) length = rest + String(length).length;
  return utf8.encode(`${length} ${key}=${value}\n`);
}

/** One header block; `name` and `prefix` fit their fields. */
function block(name: string, prefix: string, size: number, mode: number, type: string): Uint8Array {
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
  put(
    Math.floor(Date.now() / 1000)
      .toString(8)
      .padStart(11, '0'),
    136,
    12,
  );
  put('        ', 148, 8);
  put(type, 156, 1);
  put('ustar\u000000', 257, 8);
  put(prefix, 345, PREFIX_BYTES);
  const sum = h.reduce((a, b) => a + b, 0);
  put(sum.toString(8).padStart(6, '0') + '\u0000 ', 148, 8);
  return h;
}

/** How `path` (relative, without a trailing "/") is stored: in the header's fields, or in a pax record before it. */
function stored(path: string, type: '0' | '5') {
  const full = type === '5' ? `${path}/` : path;
  const split = splitPath(full);
  return split
    ? { split, record: null }
    : { split: { prefix: '', name: cutUtf8(full, NAME_BYTES) }, record: paxRecord('path', full) };
}

/** What the header of an entry at `path` takes in the archive. */
export function headerBytes(path: string, type: '0' | '5'): number {
  const { record } = stored(path, type);
  return record ? BLOCK + record.length + padding(record.length) + BLOCK : BLOCK;
}

/** What an entry takes in the archive, its header included. */
export const entryBytes = (path: string, type: '0' | '5', size: number) =>
  headerBytes(path, type) + size + padding(size);

/**
 * The header of one entry; `path` is relative, without a trailing "/". A path
 * that the name and prefix fields cannot hold goes in a pax `path` record
 * first, which tar reads in place of the fields.
 */
export function header(path: string, size: number, mode: number, type: '0' | '5'): Uint8Array {
  const { split, record } = stored(path, type);
  const main = block(split.name, split.prefix, size, mode, type);
  if (!record) return main;
  const out = new Uint8Array(headerBytes(path, type));
  out.set(block(PAX_NAME, '', record.length, 0o644, 'x'));
  out.set(record, BLOCK);
  out.set(main, out.length - BLOCK);
  return out;
}

export interface ArchiveEntry {
  /** The relative path as the archive names it, without a trailing "/". */
  path: string;
  /** Its place below the target; none for the target itself. */
  parts: string[];
  type: 'file' | 'dir';
  mode: number;
  size: number;
  /** A file's bytes, in the pieces they arrived in. */
  data: Uint8Array[];
}

const invalid = () => new QuarnvaleError(0, 'agent_protocol', 'Invalid archive header');
const latin = new TextDecoder('latin1');

/** A text field's bytes, up to its first NUL. */
function field(bytes: Uint8Array): Uint8Array {
  const end = bytes.indexOf(0);
  return end < 0 ? bytes : bytes.subarray(0, end);
}

/** An octal number field, ended by a NUL and padded with spaces. */
function octal(bytes: Uint8Array): number {
  const text = latin.decode(field(bytes)).trim();
  if (!/^[0-7]*$/.test(text)) throw invalid();
  return text ? parseInt(text, 8) : 0;
}

/**
 * A number field, octal or, when its first byte has its top bit set, base
 * 256 (as GNU tar writes a number too large for octal, and some writers any
 * number): big-endian, two's complement. A value past what a double holds
 * exactly reads as Infinity, past every limit. Answers why it cannot be read
 * instead of a number.
 */
function numeric(bytes: Uint8Array): number | string {
  if (!(bytes[0] & 0x80)) {
    const text = latin.decode(field(bytes)).trim();
    return /^[0-7]*$/.test(text) ? (text ? parseInt(text, 8) : 0) : 'is not a number';
  }
  if (bytes[0] & 0x40) return 'is negative';
  let value = bytes[0] & 0x3f;
  for (const b of bytes.subarray(1)) value = value * 256 + b;
  return value > Number.MAX_SAFE_INTEGER ? Infinity : value;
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

/** The places of a path from a peer; refused when it could lead out of its target or lies too deep. */
function archiveParts(name: string): string[] {
  const parts = name.split('/').filter((p) => p !== '' && p !== '.');
  if (!name || name.startsWith('/') || parts.some((p) => nameFault(p) !== null)) {
    throw new QuarnvaleError(0, 'agent_protocol', `Refused archive path ${JSON.stringify(name)}`);
  }
  checkDepth(parts, name.replace(/\/+$/, ''));
  return parts;
}

/** What the records before an entry say about it. */
interface Extended {
  /** Its path, from a pax record or a GNU long-name record. */
  path?: Uint8Array;
  /** Its size, from a pax record. */
  size?: number;
  /** It carries a link's name: it is a link, whatever its header says. */
  link?: boolean;
  /** It is a sparse file, whose data is not its contents. */
  sparse?: boolean;
}

/** The most an extended record may hold: names and attributes, never contents. */
const RECORD_BYTES = 1 << 20;

/** Reads pax records ("LENGTH key=value\n") into `into`: a path, a size, what marks a link or a sparse file. */
function paxRecords(bytes: Uint8Array, into: Extended): void {
  for (let at = 0; at < bytes.length && bytes[at] !== 0;) {
    const space = bytes.indexOf(0x20, at);
    const length = space < 0 ? '' : latin.decode(bytes.subarray(at, space));
    const end = at + Number(length);
    if (!/^[1-9][0-9]*$/.test(length) || end > bytes.length || bytes[end - 1] !== 0x0a)
      throw invalid();
    const record = bytes.subarray(space + 1, end - 1);
    const eq = record.indexOf(0x3d);
    if (eq < 0) throw invalid();
    const key = latin.decode(record.subarray(0, eq));
    const value = record.subarray(eq + 1);
    if (key === 'path') into.path = value.length ? value : undefined;
    else if (key === 'size') {
      const text = latin.decode(value);
      if (!/^[0-9]+$/.test(text)) throw invalid();
      into.size = Number(text);
    } else if (key === 'linkpath') into.link = true;
    else if (key.startsWith('GNU.sparse.')) into.sparse = true;
    at = end;
  }
}

type Reading =
  | { at: 'header' }
  | { at: 'data'; entry: ArchiveEntry; left: number }
  | { at: 'skip'; left: number }
  | { at: 'record'; type: string; left: number; pieces: Uint8Array[]; padding: number }
  | { at: 'end' };

/** A type byte as a message shows it. */
const shownType = (type: number) =>
  type > 0x20 && type < 0x7f
    ? JSON.stringify(String.fromCharCode(type))
    : `\\x${type.toString(16).padStart(2, '0')}`;

/**
 * Reads an archive as its pieces arrive, each piece at once: names, types,
 * limits, headers and checksums are checked as their blocks come, so a step
 * takes no longer than its piece and a limit is passed as soon as it is.
 * Entries keep their data as views of the pieces, never copied. `end` checks
 * that every entry's data and the end marker were there: an archive cut short
 * fails rather than giving fewer or shorter files.
 *
 * Regular files and folders are read, a folder also as old writers mark one
 * (a regular file's record whose name ends in "/"); a path from the ustar
 * prefix, a pax record or a GNU long-name record; a size in octal or base
 * 256; pax records other than `path` and `size`, and global ones, are
 * ignored. Links, special files and any other type are refused by name.
 */
export class ArchiveReader {
  readonly entries: ArchiveEntry[] = [];
  #state: Reading = { at: 'header' };
  /** A header block that arrived split over pieces. */
  #partial = new Uint8Array(BLOCK);
  #have = 0;
  #arrived = 0;
  #declared = 0;
  /** What records said about the next entry, once there were any. */
  #extended: Extended | null = null;

  push(piece: Uint8Array): void {
    if ((this.#arrived += piece.length) > sdkLimits.archiveBytes) throw byteOverflow();
    for (let at = 0; at < piece.length;) at = this.#step(piece, at);
  }

  /** The entries, once the whole archive has arrived. */
  end(): ArchiveEntry[] {
    const state = this.#state;
    if (state.at === 'end') return this.entries;
    if (state.at === 'data')
      throw new QuarnvaleError(0, 'file_interrupted', `Archive ends inside ${state.entry.path}`);
    throw new QuarnvaleError(0, 'file_interrupted', 'Archive ends before its end marker');
  }

  /** Reads from `piece` at `at` what the state expects; answers where it stopped. */
  #step(piece: Uint8Array, at: number): number {
    const state = this.#state;
    const left = piece.length - at;
    switch (state.at) {
      case 'header': {
        if (!this.#have && left >= BLOCK) {
          this.#header(piece.subarray(at, at + BLOCK));
          return at + BLOCK;
        }
        const n = Math.min(BLOCK - this.#have, left);
        this.#partial.set(piece.subarray(at, at + n), this.#have);
        if ((this.#have += n) === BLOCK) {
          this.#have = 0;
          this.#header(this.#partial);
        }
        return at + n;
      }
      case 'data':
      case 'skip':
      case 'record': {
        const n = Math.min(state.left, left);
        if (state.at === 'data') state.entry.data.push(piece.subarray(at, at + n));
        if (state.at === 'record') state.pieces.push(piece.subarray(at, at + n));
        if ((state.left -= n) === 0) this.#ended(state);
        return at + n;
      }
      case 'end':
        // Only zeros may follow: a lone zero block before more entries would drop them.
        for (let i = at; i < piece.length; i++)
          if (piece[i] !== 0)
            throw new QuarnvaleError(0, 'agent_protocol', 'Archive has data after an end block');
        return piece.length;
    }
  }

  /** An entry's data, or a record, has all arrived: its padding follows. */
  #ended(state: Reading & { left: number }): void {
    let rest = 0;
    if (state.at === 'data') rest = padding(state.entry.size);
    if (state.at === 'record') {
      rest = state.padding;
      const bytes = new Uint8Array(state.pieces.reduce((n, p) => n + p.length, 0));
      state.pieces.reduce((o, p) => (bytes.set(p, o), o + p.length), 0);
      const into = (this.#extended ??= {});
      if (state.type === 'x') paxRecords(bytes, into);
      else if (state.type === 'L') into.path = field(bytes);
      else if (state.type === 'K') into.link = true;
    }
    this.#state = rest ? { at: 'skip', left: rest } : { at: 'header' };
  }

  #header(h: Uint8Array): void {
    if (h.every((b) => b === 0)) {
      if (this.#extended)
        throw new QuarnvaleError(
          0,
          'agent_protocol',
          'Archive has extended records without an entry after them',
        );
      this.#state = { at: 'end' };
      return;
    }
    if (!checksumHolds(h)) throw invalid();
    const type = h[156];
    const sizeField = numeric(h.subarray(124, 136));
    // Extended records: a pax one ('x') or a global one ('g'), a GNU long name ('L') or long link name ('K').
    if ([0x78, 0x67, 0x4c, 0x4b].includes(type)) {
      if (typeof sizeField === 'string') throw invalid();
      const declared = sizeField;
      if (declared > RECORD_BYTES)
        throw new QuarnvaleError(
          0,
          'agent_protocol',
          'Archive has an extended record too long for a header',
        );
      this.#count(declared);
      // A global record says nothing about the next entry.
      if (type !== 0x67) this.#extended ??= {};
      const read =
        type === 0x67
          ? { at: 'skip' as const, left: declared + padding(declared) }
          : {
              at: 'record' as const,
              type: String.fromCharCode(type),
              left: declared,
              pieces: [],
              padding: padding(declared),
            };
      if (read.left) this.#state = read;
      else if (read.at === 'record') this.#ended(read);
      return;
    }
    const extended = this.#extended ?? {};
    this.#extended = null;
    // Only a POSIX header has a prefix field; other formats keep other data there.
    const posix = latin.decode(field(h.subarray(257, 263))) === 'ustar';
    const prefix = posix ? field(h.subarray(345, 500)) : new Uint8Array(0);
    const base = field(h.subarray(0, 100));
    const raw = utf8Name(
      extended.path ?? (prefix.length ? Uint8Array.from([...prefix, 0x2f, ...base]) : base),
    );
    const parts = archiveParts(raw);
    const name = raw.replace(/\/+$/, '');
    const unreadable = (why: string) =>
      new QuarnvaleError(0, 'agent_protocol', `Invalid archive header of ${name}: ${why}`);
    // A pax size stands in for the header's field, whatever that holds.
    if (extended.size === undefined && typeof sizeField === 'string')
      throw unreadable(`its size ${sizeField}`);
    const size = extended.size ?? (sizeField as number);
    const modeField = h.subarray(100, 108);
    const modeValue = latin.decode(field(modeField)).trim() ? numeric(modeField) : 0o600;
    if (typeof modeValue === 'string') throw unreadable(`its mode ${modeValue}`);
    const mode = modeValue & 0o7777;
    if (this.entries.length + 1 > sdkLimits.archiveEntries) throw entryOverflow();
    this.#count(size);
    // Regular files ('0', NUL from old writers, '7' contiguous) and folders
    // ('5'). Old writers, which have no type for a folder, mark one by the "/"
    // that ends its name on a regular file's record, and other readers take it
    // so: a folder holds no data, so one that has any is refused.
    const regular = [0x30, 0x00, 0x37].includes(type);
    if (regular && raw.endsWith('/') && size)
      throw refused(
        raw,
        `its name ends in "/" as a folder's does, yet it holds ${size} bytes of a file`,
      );
    const kind = regular ? (raw.endsWith('/') ? 'dir' : 'file') : type === 0x35 ? 'dir' : null;
    if ((type >= 0x31 && type <= 0x36 && type !== 0x35) || extended.link)
      throw refused(name, 'links and special files are not extracted');
    if (!kind) throw refused(name, `its archive record type ${shownType(type)} is not supported`);
    if (extended.sparse) throw refused(name, 'sparse files are not extracted');
    // "." (or "./") is the target itself, which a folder entry may name and a file may not.
    if (kind === 'file' && !parts.length)
      throw new QuarnvaleError(0, 'agent_protocol', `Refused archive path ${JSON.stringify(raw)}`);
    const entry: ArchiveEntry = { path: name, parts, type: kind, mode, size, data: [] };
    this.entries.push(entry);
    if (size && kind === 'file') this.#state = { at: 'data', entry, left: size };
    else if (size) this.#state = { at: 'skip', left: size + padding(size) };
  }

  /** Counts bytes that headers announce against the byte limit. */
  #count(size: number): void {
    if ((this.#declared += size) > sdkLimits.archiveBytes) throw byteOverflow();
  }
}

/**
 * Reads a whole archive from its pieces, as they arrive. Pieces that have
 * arrived meanwhile come one after another without a wait, and one piece may
 * be any size: whatever their number and size, the event loop gets a turn
 * after every BYTES_PER_TURN bytes read.
 */
export async function readArchive(
  pieces: AsyncIterable<Uint8Array> | Iterable<Uint8Array>,
): Promise<ArchiveEntry[]> {
  const reader = new ArchiveReader();
  const turns = new Turns(BYTES_PER_TURN);
  for await (const piece of pieces)
    for await (const slice of turns.sliced(piece)) reader.push(slice);
  return reader.end();
}

export const entryOverflow = () =>
  new QuarnvaleError(0, 'output_overflow', 'Archive exceeds its entry limit');
export const byteOverflow = () =>
  new QuarnvaleError(0, 'output_overflow', 'Archive exceeds its byte limit');
