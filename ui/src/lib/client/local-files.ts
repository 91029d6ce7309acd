// Copies between the local file system and a sandbox. Loaded only when one of
// these operations is used; inside the web view the platform modules are
// empty and every operation fails with a clear message.
//
// Local files are read and sent in bounded pieces, never whole: an upload's
// memory does not grow with its files. Below a target every path part is
// reached without following a link (local-paths.ts).
import type { FileHandle } from 'node:fs/promises';
import { QuarnvaleError, refused } from './errors';
import { sdkLimits } from './limits';
import { LocalTree, breathe, fileTarget, kind, naming, openRegular, platform, writeAll } from './local-paths';
import { type ArchiveEntry, END_BYTES, byteOverflow, checkDepth, checkParts, entryBytes, entryOverflow, header, nameFault, padding, readArchive } from './tar';
import type { Sandbox } from './sandbox';

const enc = (s: string) => encodeURIComponent(s);

/** The most bytes read from a local file at a time. */
const PIECE = 1 << 20;

/** Set-user and set-group bits are not taken from a sandbox onto this machine. */
const localMode = (mode: number) => mode & 0o1777;

type Progress = (done: number, total: number | null) => void;

const changed = (what: string) => new QuarnvaleError(0, 'file_interrupted', `${what} changed while it was being read`);

/**
 * A transfer that broke off (the peer closed the connection, a body ended
 * early) fails in the fetch as a bare TypeError ("terminated", "fetch
 * failed"): it becomes the library's own error, naming what was carried and
 * keeping the reason given below it.
 */
export function brokeOff(error: unknown, what: string): unknown {
  if (!(error instanceof TypeError) || error instanceof QuarnvaleError) return error;
  const cause = (error as { cause?: unknown }).cause;
  const reason = cause instanceof Error && cause.message ? `${error.message}: ${cause.message}` : error.message;
  return new QuarnvaleError(0, 'file_interrupted', `The transfer of ${what} broke off (${reason})`, { cause: error });
}

/**
 * A body's pieces as they arrive. One that breaks off fails naming `what`;
 * a caller that stops early (or fails) cancels the rest of the body.
 */
async function* arriving<T>(body: ReadableStream<T>, what: string): AsyncGenerator<T> {
  const reader = body.getReader();
  try {
    for (;;) {
      const { done, value } = await reader.read().catch((error: unknown) => Promise.reject(brokeOff(error, what)));
      if (done) return;
      yield value;
    }
  } finally {
    await reader.cancel().catch(() => {});
    reader.releaseLock();
  }
}

/** Exactly `size` bytes of a file, in pieces of at most PIECE. */
async function* fileBytes(handle: FileHandle, size: number, what: string): AsyncGenerator<Uint8Array> {
  // A read of an open file fails without a path (EIO): the error names the file.
  const read = (into: Uint8Array, at: number) =>
    handle.read(into, 0, into.length, at).catch((error: unknown) => Promise.reject(naming(error, what)));
  for (let done = 0; done < size; ) {
    const piece = new Uint8Array(Math.min(PIECE, size - done));
    const { bytesRead } = await read(piece, done);
    if (bytesRead === 0) throw changed(what);
    done += bytesRead;
    yield piece.subarray(0, bytesRead);
  }
  // A file that grew since its size was taken would go out cut short.
  if ((await read(new Uint8Array(1), size)).bytesRead !== 0) throw changed(what);
}

/**
 * Sends `pieces` as a request body, one piece per read. A failure of the
 * pieces reaches the caller as itself, not as the fetch's wrapping of it.
 */
async function sendPieces<T>(send: (body: ReadableStream<Uint8Array>) => Promise<T>, pieces: AsyncGenerator<Uint8Array>, what: string): Promise<T> {
  let failure: unknown = null;
  const body = new ReadableStream<Uint8Array>(
    {
      async pull(controller) {
        try {
          const { done, value } = await pieces.next();
          if (done) controller.close();
          else controller.enqueue(value);
        } catch (error) {
          failure = error;
          controller.error(error);
        }
      },
      async cancel() {
        await pieces.return(undefined);
      },
    },
    { highWaterMark: 0 },
  );
  try {
    return await send(body);
  } catch (error) {
    throw failure ?? brokeOff(error, what);
  } finally {
    await pieces.return(undefined);
  }
}

/**
 * Writes a body to a file as it arrives; a failure cancels the body. `budget`
 * is what several bodies together may bring, and shrinks as they arrive.
 */
async function drain(body: ReadableStream<Uint8Array>, handle: FileHandle, what: string, onProgress?: Progress, budget?: { left: number }): Promise<number> {
  let done = 0;
  for await (const value of arriving(body, what)) {
    if (budget && (budget.left -= value.length) < 0) throw byteOverflow();
    await writeAll(handle, value);
    done += value.length;
    onProgress?.(done, null);
  }
  return done;
}

export async function upload(sandbox: Sandbox, local: string, remote: string, options: { onProgress?: Progress } = {}) {
  const { handle, st } = await openRegular(local);
  let done = 0;
  async function* counted() {
    for await (const piece of fileBytes(handle, st.size, local)) {
      done += piece.length;
      options.onProgress?.(done, st.size);
      yield piece;
    }
  }
  try {
    await sendPieces((body) => sandbox.files.write(remote, body), counted(), local);
    return { bytes: done };
  } finally {
    await handle.close();
  }
}

/** A downloaded file replaces what was at `local` only once it has arrived whole. */
export async function download(sandbox: Sandbox, remote: string, local: string, options: { onProgress?: Progress } = {}) {
  const { folder, name } = await fileTarget(local);
  const tree = await LocalTree.open(folder, false);
  try {
    const fill = async (handle: FileHandle) => drain(await sandbox.files.readStream(remote), handle, local, options.onProgress);
    return { bytes: await tree.writeFile([name], 0o600, fill, local) };
  } finally {
    await tree.close();
  }
}

/** One entry of a directory download. */
interface Extracted {
  /** The entry as its source names it, for messages. */
  path: string;
  /** Its place below the target; none for the target itself. */
  parts: string[];
  type: 'file' | 'dir';
  /** A file's mode; a folder's, which it takes only when the download makes it. */
  mode?: number;
  /** Writes a file's bytes. */
  fill?: (handle: FileHandle) => Promise<unknown>;
}

const missing = (error: unknown) => (error as NodeJS.ErrnoException | null)?.code === 'ENOENT';

/**
 * Every path that `entries` make, once and parents first: a folder that no
 * entry names is made for the entries inside it. A later entry of a path
 * wins, as it would extracted in order; a path that is a file for one entry
 * and a folder for another is refused.
 */
async function layout(entries: Extracted[]): Promise<Map<string, Extracted>> {
  const paths = new Map<string, Extracted>();
  const twice = (e: Extracted, shown: string) => refused(e.path, `the download holds ${shown} both as a file and as a folder`);
  let step = 0;
  for (const e of entries) {
    await breathe(++step);
    for (let i = 1; i <= e.parts.length; i++) {
      const shown = e.parts.slice(0, i).join('/');
      const type = i === e.parts.length ? e.type : 'dir';
      const had = paths.get(shown);
      if (had && had.type !== type) throw twice(e, shown);
      if (!had || i === e.parts.length) paths.set(shown, i === e.parts.length ? e : { path: e.path, parts: e.parts.slice(0, i), type });
    }
    if (!e.parts.length) paths.set('', e);
  }
  return paths;
}

/**
 * Refuses a path the target already holds as something else than the
 * download makes there (or as a link); answers the paths it does not hold.
 */
async function absent(tree: LocalTree, paths: Map<string, Extracted>): Promise<Set<string>> {
  const out = new Set<string>();
  let step = 0;
  for (const [shown, e] of paths) {
    if (!shown) continue;
    await breathe(++step);
    if (out.has(e.parts.slice(0, -1).join('/'))) {
      out.add(shown);
      continue;
    }
    const st = await tree.lstat(e.parts, e.path).catch((error) => (missing(error) ? null : Promise.reject(unheld(error, e))));
    const clash = !st
      ? null
      : st.isSymbolicLink()
        ? 'is a symbolic link'
        : e.type === 'dir'
          ? st.isDirectory() ? null : st.isFile() ? 'is not a folder' : `is ${kind(st)}`
          : st.isDirectory() ? 'is a folder' : st.isFile() ? null : `is ${kind(st)}`;
    if (clash) throw refused(e.path, `${shown} in the target ${clash}`);
    if (!st) out.add(shown);
  }
  return out;
}

/** A name the target's file system cannot hold, found by looking it up: refused before anything is written. */
function unheld(error: unknown, e: Extracted): unknown {
  const code = (error as NodeJS.ErrnoException | null)?.code;
  if (code === 'ENAMETOOLONG') return refused(e.path, 'its name is longer than the file system of the target allows');
  if (code === 'EINVAL' || code === 'EILSEQ') return refused(e.path, `the file system of the target cannot hold its name (${code})`);
  return error;
}

/**
 * Refuses a new path whose name the target's file system cannot hold. Its
 * name is looked up in the nearest folder that is there, on the same file
 * system (`at` answers that folder's path): a name too long fails the lookup
 * as it would fail the write. A name no longer than one that fitted there is
 * not looked up again.
 */
async function nameable(paths: Map<string, Extracted>, news: Set<string>, at: (parts: string[]) => Promise<string>): Promise<void> {
  const { fsp: p, path } = platform();
  const fitted = new Map<string, number>();
  // The folder that is there for each new path, by the path's folder.
  const base = new Map<string, string[]>();
  let step = 0;
  for (const shown of news) {
    await breathe(++step);
    const e = paths.get(shown)!;
    const folder = e.parts.slice(0, -1);
    const key = folder.join('/');
    const there = news.has(key) ? base.get(key)! : folder;
    base.set(shown, there);
    const name = e.parts[e.parts.length - 1];
    const bytes = Buffer.byteLength(name);
    const within = there.join('/');
    if (bytes <= (fitted.get(within) ?? 0)) continue;
    await p.lstat(path.join(await at(there), name)).catch((error) => (missing(error) ? null : Promise.reject(unheld(error, e))));
    fitted.set(within, bytes);
  }
}

/** The process's umask, where the system tells it without changing it. */
async function currentUmask(): Promise<number | undefined> {
  const status = await platform().fsp.readFile('/proc/self/status', 'latin1').catch(() => '');
  const found = /^Umask:\s*([0-7]+)$/m.exec(status);
  return found ? parseInt(found[1], 8) : undefined;
}

/** Folders are made open to their owner while they are filled, and no more open to others than at the end. */
const fillingMode = (mode: number | undefined) => (mode === undefined ? 0o777 : (mode & 0o777) | 0o700);

/**
 * Writes `entries` below `local`, all or nothing. They are checked against
 * each other and against the target, and each new name against what the
 * target's file system holds, before the first write. A folder the download
 * makes is open to its owner while it is filled and no more open to others
 * than its final mode; a file in it is written in its place (where nothing
 * may be yet). Any other file is written whole beside its place. Once every
 * file has arrived, and the target and its folders are still where they
 * were, a file a new one replaces is moved aside (beside it, under a
 * temporary name) and the new one takes its place; then each folder made
 * with a mode takes it. Only when all that succeeded are the files moved
 * aside removed. A failure at any step puts them back and removes what the
 * download wrote and made, the target too when it made it, so the target is
 * as it was; a file that could not be put back is named in the error. A
 * folder that was there, or that someone else made meanwhile, the target
 * itself included, keeps its mode and is never removed.
 */
async function extract(local: string, entries: Extracted[]): Promise<void> {
  const { fsp: p, path } = platform();
  const paths = await layout(entries);
  const root = paths.get('');
  const existed = await p.stat(local).then(
    () => true,
    (error) => (missing(error) ? false : Promise.reject(error)),
  );
  let tree: LocalTree | null = existed ? await LocalTree.open(local, false, true) : null;
  let first: string | undefined;
  let madeTarget = false;
  const made: Extracted[] = [];
  /** Files written in their places, in folders the download made. */
  const written: Extracted[] = [];
  const staged: { e: Extracted; temp: string }[] = [];
  const placed: { e: Extracted; aside: string | null }[] = [];
  let finishing = false;
  try {
    let news = tree ? await absent(tree, paths) : new Set(paths.keys());
    news.delete('');
    if (tree) await nameable(paths, news, async (parts) => (await tree!.dir(parts, false, parts.join('/'))).base);
    else {
      let there = path.resolve(local);
      while (!(await p.stat(there).then((st) => st.isDirectory(), () => false)) && there !== path.dirname(there)) there = path.dirname(there);
      await nameable(paths, news, async () => there);
      first = await p.mkdir(path.dirname(local), { recursive: true });
      madeTarget = await p.mkdir(local, fillingMode(root?.mode)).then(
        () => true,
        (error) => ((error as NodeJS.ErrnoException).code === 'EEXIST' ? false : Promise.reject(error)),
      );
      first ??= madeTarget ? local : undefined;
      tree = await LocalTree.open(local, false, true);
      // Made by someone else meanwhile: it is theirs, and what it holds is checked as any target's.
      if (!madeTarget) news = await absent(tree, paths);
    }
    const umask = await currentUmask();
    const ours = new Set(madeTarget ? [''] : []);
    for (const [shown, e] of paths) {
      if (!shown) continue;
      if (e.type === 'dir') {
        if (news.has(shown) && (await tree.makeDir(e.parts, fillingMode(e.mode), e.path))) {
          made.push(e);
          ours.add(shown);
        }
        continue;
      }
      const inPlace = ours.has(e.parts.slice(0, -1).join('/'));
      const { temp } = await tree.stage(e.parts, e.mode ?? 0o600, e.fill!, e.path, umask, inPlace);
      if (inPlace) written.push(e);
      else staged.push({ e, temp });
    }
    if (!(await tree.stillPlaced())) throw new QuarnvaleError(0, 'file_interrupted', `${local} changed while the download was written: it or a folder in it was moved`);
    for (const { e, temp } of staged) {
      placed.push({ e, aside: await tree.place(e.parts, temp, e.path) });
    }
    // Last, and in reverse order: a folder made read-only still takes its entries.
    finishing = true;
    for (const e of [...[...made].reverse(), ...(madeTarget && root ? [root] : [])]) if (e.mode !== undefined) await tree.setMode(e.parts, e.mode, e.path);
  } catch (error) {
    const stuck = tree ? await undo(tree, { made, written, staged, placed, finishing }) : [];
    // Said, not hidden: a file of the user's that could not be put back is still there, under another name.
    if (stuck.length && error instanceof Error) error.message += `; not put back: ${stuck.map(({ e, aside }) => `${e.path} (now ${[...e.parts.slice(0, -1), aside].join('/')})`).join(', ')}`;
    await tree?.close();
    tree = null;
    // The folders made for the target, the target first where the download made it.
    for (let dir = path.resolve(madeTarget ? local : path.dirname(local)); first; dir = path.dirname(dir)) {
      if ((await p.rmdir(dir).catch(() => 'kept')) === 'kept' || dir === path.resolve(first) || dir === path.dirname(dir)) break;
    }
    throw error;
  }
  try {
    for (const { e, aside } of placed) if (aside) await tree.unlinkIn(e.parts.slice(0, -1), aside).catch(() => {});
  } finally {
    await tree.close();
  }
}

/**
 * Takes back what a failed download did, newest first: the files it moved
 * aside return to their places (over the new ones), the files it wrote and
 * the folders it made are removed. Each is found through the folder that
 * holds it, wherever that folder is now. Answers the files moved aside that
 * could not be put back.
 */
async function undo(
  tree: LocalTree,
  done: { made: Extracted[]; written: Extracted[]; staged: { e: Extracted; temp: string }[]; placed: { e: Extracted; aside: string | null }[]; finishing: boolean },
): Promise<{ e: Extracted; aside: string }[]> {
  const quietly = (step: Promise<void>) => step.catch(() => {});
  const stuck: { e: Extracted; aside: string }[] = [];
  // A made folder may already have its final mode, one that keeps its entries in.
  if (done.finishing) for (const e of done.made) await quietly(tree.setMode(e.parts, 0o700, e.path));
  for (const { e, aside } of [...done.placed].reverse()) {
    const folder = e.parts.slice(0, -1);
    const name = e.parts[e.parts.length - 1];
    if (!aside) await quietly(tree.unlinkIn(folder, name));
    else await tree.renameIn(folder, aside, name).catch(() => stuck.push({ e, aside }));
  }
  for (const { e, temp } of done.staged.slice(done.placed.length)) await quietly(tree.unlinkIn(e.parts.slice(0, -1), temp));
  for (const e of done.written) await quietly(tree.unlinkIn(e.parts.slice(0, -1), e.parts[e.parts.length - 1]));
  for (const e of [...done.made].reverse()) await quietly(tree.removeDir(e.parts));
  return stuck;
}

/**
 * One name of a remote listing: a single path part. A lone surrogate (how some
 * peers list a name that is not UTF-8) would be written as U+FFFD, the name
 * of another file.
 */
function listedName(name: unknown): string {
  if (typeof name !== 'string' || nameFault(name) !== null) {
    throw new QuarnvaleError(0, 'agent_protocol', `Refused listed name ${JSON.stringify(name)}`);
  }
  return name;
}

/**
 * Hands each entry of a folder's listing (`{"files": [...]}`) to `each` as
 * the listing arrives, so a limit `each` keeps applies before the rest is
 * read; one that fails cancels the body.
 */
async function listing(sandbox: Sandbox, path: string, each: (entry: unknown) => void): Promise<void> {
  const response = await sandbox.files.listAnswer(path);
  const invalid = () => new QuarnvaleError(0, 'agent_protocol', `Invalid listing of ${path}`);
  if (!response.body) throw invalid();
  const scan = new ListingScan(each, invalid);
  for await (const text of arriving(response.body.pipeThrough(new TextDecoderStream()), `the listing of ${path}`)) scan.push(text);
  scan.end();
}

/**
 * Finds the elements of the top-level "files" list in JSON text that arrives
 * in pieces, and hands each, parsed, to `each`: the text of one element is
 * kept at a time, never the whole answer.
 */
class ListingScan {
  #depth = 0;
  #inString = false;
  #escaped = false;
  /** The last string closed at the top level (a member's name before its value). */
  #key = '';
  #keyText: string | null = null;
  /** Inside the "files" list; it was there. */
  #inFiles = false;
  #sawFiles = false;
  #started = false;
  /** The text of the element being read, from earlier pieces; null between elements. */
  #element: string | null = null;

  constructor(
    readonly each: (entry: unknown) => void,
    readonly invalid: () => Error,
  ) {}

  push(text: string): void {
    let from = this.#element === null ? -1 : 0;
    for (let i = 0; i < text.length; i++) {
      const ch = text.charCodeAt(i);
      if (this.#inString) {
        if (this.#escaped) this.#escaped = false;
        else if (ch === 0x5c) this.#escaped = true;
        else if (ch === 0x22) {
          this.#inString = false;
          if (this.#keyText !== null) {
            this.#key = this.#keyText;
            this.#keyText = null;
          }
          continue;
        }
        if (this.#keyText !== null) this.#keyText += text[i];
        continue;
      }
      if (ch === 0x20 || ch === 0x0a || ch === 0x0d || ch === 0x09) continue;
      // One object, and nothing after it.
      if (this.#started ? this.#depth === 0 : ch !== 0x7b) throw this.invalid();
      this.#started = true;
      if (this.#inFiles && this.#depth === 2) {
        if (ch === 0x2c || ch === 0x5d) {
          if (from >= 0) this.#emit(text.slice(from, i));
          else if (ch === 0x2c) throw this.invalid();
          from = -1;
        } else if (from < 0) {
          from = i;
          this.#element = '';
        }
      }
      if (ch === 0x22) {
        this.#inString = true;
        if (this.#depth === 1) this.#keyText = '';
      } else if (ch === 0x7b || ch === 0x5b) {
        if (ch === 0x5b && this.#depth === 1 && this.#key === 'files') {
          if (this.#sawFiles) throw this.invalid();
          this.#inFiles = this.#sawFiles = true;
        }
        this.#depth++;
      } else if (ch === 0x7d || ch === 0x5d) {
        if (--this.#depth < 0) throw this.invalid();
        if (this.#depth === 1) this.#inFiles = false;
      }
    }
    if (from >= 0) this.#element += text.slice(from);
  }

  #emit(tail: string): void {
    const text = this.#element + tail;
    this.#element = null;
    let entry: unknown;
    try {
      entry = JSON.parse(text);
    } catch {
      throw this.invalid();
    }
    this.each(entry);
  }

  end(): void {
    if (!this.#sawFiles || this.#depth !== 0 || this.#inString) throw this.invalid();
  }
}

export async function downloadTree(sandbox: Sandbox, remote: string, local: string) {
  const entries: Extracted[] = [];
  const budget = { left: sdkLimits.archiveBytes };
  let listed = 0;
  type Listed = { name?: unknown; type?: string; isDir?: boolean } | null;
  const walk = async (parts: string[]) => {
    const files: Listed[] = [];
    // Counted as listed, so a listing that nests without end fails on the way down, and a long one as it arrives.
    await listing(sandbox, parts.length ? `${remote}/${parts.join('/')}` : remote, (file) => {
      if (++listed > sdkLimits.archiveEntries) throw entryOverflow();
      files.push(file as Listed);
    });
    for (const file of files) {
      const child = [...parts, listedName(file?.name)];
      const path = child.join('/');
      checkDepth(child, path);
      if (file!.type === 'dir' || file!.type === 'directory' || file!.isDir) {
        entries.push({ path, parts: child, type: 'dir' });
        await walk(child);
      } else if (file!.type === undefined || file!.type === 'file') {
        const fill = async (handle: FileHandle) => drain(await sandbox.files.readStream(`${remote}/${path}`), handle, path, undefined, budget);
        entries.push({ path, parts: child, type: 'file', mode: 0o600, fill });
      } else {
        throw refused(path, 'links and special files are not extracted');
      }
    }
  };
  await walk([]);
  await extract(local, entries);
  return { entries: entries.length };
}

interface Planned {
  path: string;
  parts: string[];
  type: 'file' | 'dir';
  size: number;
}

/**
 * What an archive of the tree will hold, and its size: every limit and every
 * name is checked here, before a file is read or a byte is sent.
 */
async function planArchive(tree: LocalTree): Promise<{ entries: Planned[]; bytes: number }> {
  const entries: Planned[] = [];
  let bytes = END_BYTES;
  const walk = async (parts: string[]) => {
    for (const name of await tree.list(parts, parts.join('/') || '.')) {
      const child = [...parts, name];
      const path = child.join('/');
      if (entries.length >= sdkLimits.archiveEntries) throw entryOverflow();
      const st = await tree.lstat(child, path);
      const type = st.isDirectory() ? 'dir' : st.isFile() ? 'file' : null;
      if (!type) throw refused(path, 'only directories and regular files are archived');
      checkParts(child, path);
      const size = type === 'file' ? st.size : 0;
      bytes += entryBytes(path, type === 'dir' ? '5' : '0', size);
      if (bytes > sdkLimits.archiveBytes) throw byteOverflow();
      entries.push({ path, parts: child, type, size });
      if (type === 'dir') await walk(child);
    }
  };
  await walk([]);
  return { entries, bytes };
}

/** The archive of planned entries, header and file pieces one at a time. */
async function* archivePieces(tree: LocalTree, entries: Planned[]): AsyncGenerator<Uint8Array> {
  for (const e of entries) {
    if (e.type === 'dir') {
      const st = await tree.lstat(e.parts, e.path);
      if (!st.isDirectory()) throw changed(e.path);
      yield header(e.path, 0, st.mode & 0o7777, '5');
      continue;
    }
    const { handle, st } = await tree.openFile(e.parts, e.path);
    try {
      if (st.size !== e.size) throw changed(e.path);
      yield header(e.path, e.size, st.mode & 0o7777, '0');
      yield* fileBytes(handle, e.size, e.path);
      if (padding(e.size)) yield new Uint8Array(padding(e.size));
    } finally {
      await handle.close();
    }
  }
  yield new Uint8Array(END_BYTES);
}

/** The whole archive of a local folder (what `uploadDir` sends piece by piece). */
export async function pack(local: string): Promise<Uint8Array> {
  const tree = await LocalTree.open(local, false);
  try {
    const { entries, bytes } = await planArchive(tree);
    const out = new Uint8Array(bytes);
    let at = 0;
    for await (const piece of archivePieces(tree, entries)) {
      out.set(piece, at);
      at += piece.length;
    }
    return out;
  } finally {
    await tree.close();
  }
}

/** The event loop's next turn. */
const turn = () => new Promise((resolve) => setImmediate(resolve));

/** Extracts a whole archive below `local`, all or nothing. */
export async function unpack(archive: Uint8Array, local: string): Promise<number> {
  return extractArchive(await readArchive([archive], turn), local);
}

/** Writes the entries of an archive below `local`, all or nothing. */
async function extractArchive(entries: ArchiveEntry[], local: string): Promise<number> {
  const extracted: Extracted[] = [];
  for (const e of entries) {
    const fill = async (handle: FileHandle) => {
      for (const piece of e.data) await writeAll(handle, piece);
    };
    await breathe(extracted.push({ path: e.path, parts: e.parts, type: e.type, mode: localMode(e.mode), fill }));
  }
  await extract(local, extracted);
  return entries.length;
}

export async function uploadDir(sandbox: Sandbox, local: string, remote: string) {
  await sandbox.agent.require('version');
  const tree = await LocalTree.open(local, false);
  try {
    const { entries, bytes } = await planArchive(tree);
    const send = (body: ReadableStream<Uint8Array>) => sandbox.agent.raw(`/_quarnvale/files/archive?path=${enc(remote)}`, { method: 'PUT', body });
    await sendPieces(send, archivePieces(tree, entries), local);
    return { bytes };
  } finally {
    await tree.close();
  }
}

export async function downloadDir(sandbox: Sandbox, remote: string, local: string) {
  if (sandbox.state !== 'running') return downloadTree(sandbox, remote, local);
  await sandbox.agent.require('version');
  const response = await sandbox.agent.raw(`/_quarnvale/files/archive?path=${enc(remote)}`);
  if (!response.body) throw new QuarnvaleError(0, 'file_interrupted', 'Archive has no body');
  return { entries: await extractArchive(await readBody(response.body, local), local) };
}

/** The entries of an archive, read as its body arrives and no further than its limits. */
async function readBody(body: ReadableStream<Uint8Array>, what: string): Promise<ArchiveEntry[]> {
  return readArchive(arriving(body, what), turn);
}

export async function sync(sandbox: Sandbox, local: string, remote: string) {
  const { crypto: c } = platform();
  const uploaded: string[] = [];
  const unchanged: string[] = [];
  const tree = await LocalTree.open(local, false);
  const mine = async (parts: string[], path: string) => {
    const { handle, st } = await tree.openFile(parts, path);
    try {
      const hash = c.createHash('sha256');
      for await (const piece of fileBytes(handle, st.size, path)) hash.update(piece);
      return { hash: hash.digest('hex'), size: st.size };
    } finally {
      await handle.close();
    }
  };
  /** The remote copy's hash, or null when it is missing or longer than `size`: no need to read on. */
  const theirs = async (path: string, size: number) => {
    let body: ReadableStream<Uint8Array>;
    try {
      body = await sandbox.files.readStream(`${remote}/${path}`);
    } catch (e) {
      if (e instanceof QuarnvaleError && e.status === 404) return null;
      throw e;
    }
    const hash = c.createHash('sha256');
    const reader = body.getReader();
    try {
      for (let read = 0; ; ) {
        const { done, value } = await reader.read();
        if (done) return hash.digest('hex');
        if ((read += value.length) > size) return null;
        hash.update(value);
      }
    } finally {
      await reader.cancel().catch(() => {});
      reader.releaseLock();
    }
  };
  const send = async (parts: string[], path: string) => {
    const { handle, st } = await tree.openFile(parts, path);
    try {
      await sendPieces((body) => sandbox.files.write(`${remote}/${path}`, body), fileBytes(handle, st.size, path), path);
    } finally {
      await handle.close();
    }
  };
  const files: string[][] = [];
  const walk = async (parts: string[]) => {
    for (const name of await tree.list(parts, parts.join('/') || '.')) {
      const child = [...parts, name];
      checkParts(child, child.join('/'));
      const st = await tree.lstat(child, child.join('/'));
      if (st.isDirectory()) await walk(child);
      else if (st.isFile()) files.push(child);
    }
  };
  try {
    // Every name is listed and checked before the first file is read or sent.
    await walk([]);
    for (const child of files) {
      const path = child.join('/');
      const own = await mine(child, path);
      if (own.hash === (await theirs(path, own.size))) unchanged.push(path);
      else {
        await send(child, path);
        uploaded.push(path);
      }
    }
  } finally {
    await tree.close();
  }
  return { uploaded, unchanged };
}

export async function localStat(local: string) {
  const { fsp: p } = platform();
  const st = await p.lstat(local);
  return { size: st.size, mode: st.mode & 0o7777, isFile: st.isFile(), isDirectory: st.isDirectory() };
}
