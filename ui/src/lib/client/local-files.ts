// Copies between the local file system and a sandbox. Loaded only when one of
// these operations is used; inside the web view the platform modules are
// empty and every operation fails with a clear message.
//
// Local files are read and sent in bounded pieces, never whole: an upload's
// memory does not grow with its files. Below a target every path part is
// reached without following a link (local-paths.ts).
import type { FileHandle } from 'node:fs/promises';
import { JSONParser, TokenType } from '@streamparser/json';
import { QuarnvaleError, refused } from './errors';
import { sdkLimits } from './limits';
import { LocalTree, breathe, fileTarget, idOf, kind, naming, openRegular, platform, sameNode, writeAll, type NodeId } from './local-paths';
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

/** The answer to a transfer's request: a request that fails to be made (no connection) fails as the transfer's break. */
const asked = <T>(request: Promise<T>, what: string): Promise<T> => request.catch((error: unknown) => Promise.reject(brokeOff(error, what)));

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
    const fill = async (handle: FileHandle) => drain(await asked(sandbox.files.readStream(remote), local), handle, local, options.onProgress);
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
 * system (`look` looks a name up there, its errors naming the caller's
 * paths): a name too long fails the lookup as it would fail the write. A
 * name no longer than one that fitted there is not looked up again.
 */
async function nameable(paths: Map<string, Extracted>, news: Set<string>, look: (parts: string[], name: string, e: Extracted) => Promise<unknown>): Promise<void> {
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
    await look(there, name, e).catch((error) => (missing(error) ? null : Promise.reject(unheld(error, e))));
    fitted.set(within, bytes);
  }
}

/** This process as the system knows it: its host, its id, and when it started (its id alone is given again later). */
async function thisProcess(): Promise<{ host: string; pid: number; started: string | null }> {
  return { host: platform().os.hostname(), pid: process.pid, started: await startedAt(process.pid) };
}

/** When the process `pid` started, in clock ticks since the system did, where the system says. */
async function startedAt(pid: number): Promise<string | null> {
  const text = await platform().fsp.readFile(`/proc/${pid}/stat`, 'latin1').catch(() => null);
  return text?.slice(text.lastIndexOf(')') + 2).split(' ')[19] ?? null;
}

/** Whether the process that wrote a record is provably gone: on this host, and no process has its id, or not since then. */
async function ended(owner: { host?: unknown; pid?: unknown; started?: unknown }): Promise<boolean> {
  if (owner.host !== platform().os.hostname() || typeof owner.pid !== 'number' || !Number.isSafeInteger(owner.pid) || owner.pid <= 0) return false;
  const now = await startedAt(owner.pid);
  if (now !== null) return typeof owner.started === 'string' && now !== owner.started;
  try {
    process.kill(owner.pid, 0);
    return false;
  } catch (error) {
    return (error as NodeJS.ErrnoException).code === 'ESRCH';
  }
}

/** The name of a download's record in its target. */
const RECORD = /^\.q[0-9a-f]{8}\.download$/;
/** The most bytes a record is read to: a line for each of the most entries a download has. */
const RECORD_BYTES = 64 << 20;

/**
 * A download's record, in its target, of the folders it made that are to
 * take a mode at the end: a download killed before then leaves them open to
 * their owner, and its record says whose they are and what they were to
 * be. It is the hidden file ".<download id>.download", a line of JSON each:
 * first the process that writes it (`download`, `host`, `pid`, `started`),
 * then each folder (`made`, its path below the target, "" for the target;
 * its `dev`, `ino` and `born`; its `mode`). It is written only when a
 * folder is made with a mode, and removed when the download ends, either way.
 */
class Journal {
  #handle: FileHandle | null = null;
  readonly name: string;

  constructor(readonly tree: LocalTree) {
    this.name = `.${tree.id}.download`;
  }

  async made(path: string, id: NodeId, mode: number | undefined): Promise<void> {
    if (mode === undefined) return;
    if (!this.#handle) {
      this.#handle = await this.tree.createInRoot(this.name);
      await this.#line({ download: this.tree.id, ...(await thisProcess()) });
    }
    await this.#line({ made: path, dev: id.dev, ino: id.ino, born: id.birthtimeMs, mode });
  }

  #line(value: object): Promise<void> {
    return writeAll(this.#handle!, new TextEncoder().encode(`${JSON.stringify(value)}\n`));
  }

  async end(): Promise<void> {
    const handle = this.#handle;
    if (!handle) return;
    this.#handle = null;
    const st = await handle.stat().catch(() => null);
    await handle.close().catch(() => {});
    if (st) await this.tree.removeOwn([], this.name, idOf(st)).catch(() => {});
  }
}

/**
 * The folders that downloads killed before their end made in the target,
 * that this download names too, to take the modes it gives them as if it
 * made them. Each is taken only from a record of this user's whose process
 * is provably gone, and only while it is still the very folder that
 * download made. Answers them, with their modes now; and the records that
 * say nothing more once they took them, with their identities.
 */
async function leftByKilled(tree: LocalTree, paths: Map<string, Extracted>, own: string): Promise<{ folders: { e: Extracted; prior: number }[]; records: { name: string; id: NodeId }[] }> {
  const folders: { e: Extracted; prior: number }[] = [];
  const records: { name: string; id: NodeId }[] = [];
  for (const name of await tree.rootNames()) {
    if (!RECORD.test(name) || name === own) continue;
    const read = await readRecord(tree, name).catch(() => null);
    if (!read || !(await ended(read.lines[0] ?? {}))) continue;
    let told = true;
    for (const line of read.lines.slice(1)) {
      const e = typeof line.made === 'string' ? paths.get(line.made) : undefined;
      const st = e ? await (e.parts.length ? tree.lstat(e.parts, e.path) : tree.rootStat()).catch(() => null) : null;
      // A folder that is gone, or is another now, is nothing more to tell.
      if (e && !sameNode(st, { dev: line.dev as number, ino: line.ino as number, birthtimeMs: line.born as number })) continue;
      if (e?.type === 'dir' && e.mode !== undefined && st!.isDirectory()) {
        if (!folders.some((f) => f.e === e)) folders.push({ e, prior: st!.mode & 0o7777 });
      } else told = false;
    }
    if (told) records.push({ name, id: read.id });
  }
  return { folders, records };
}

/** The lines of the record `name` in the target, where it is this user's regular file and not too long. */
async function readRecord(tree: LocalTree, name: string): Promise<{ lines: Record<string, unknown>[]; id: NodeId } | null> {
  const { handle, st } = await tree.openFile([name], name);
  try {
    if (st.size > RECORD_BYTES || (typeof process.getuid === 'function' && st.uid !== process.getuid())) return null;
    const text = new TextDecoder().decode(await handle.readFile());
    const lines = text.split('\n').filter((line) => line).map((line) => JSON.parse(line) as Record<string, unknown>);
    return { lines: lines.filter((line) => line && typeof line === 'object'), id: idOf(st) };
  } finally {
    await handle.close();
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
 * were, a file a new one replaces is set aside (beside it, under a name that
 * says what it is) and the new one takes its place; then each folder made
 * with a mode takes it. Only when all that succeeded are the files set aside
 * removed; one that cannot be is named in an error, never left unsaid. A
 * failure at any step puts them back and removes what the download wrote
 * and made, the target too when it made it, so the target is as it was.
 * Each is taken back only while its name still holds what this download put
 * there (the same node): two downloads into one target never take back each
 * other's files. What was not taken back is named in the error. A folder
 * that was there, or that someone else made meanwhile, the target itself
 * included, keeps its mode and is never removed.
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
  let madeTarget: NodeId | null = null;
  const done: Done = { made: [], written: [], staged: [], placed: [], adopted: [], finishing: false };
  let journal: Journal | null = null;
  let killed: { name: string; id: NodeId }[] = [];
  try {
    if (tree) ({ folders: done.adopted, records: killed } = await leftByKilled(tree, paths, `.${tree.id}.download`));
    let news = tree ? await absent(tree, paths) : new Set(paths.keys());
    news.delete('');
    if (tree) await nameable(paths, news, (parts, name, e) => tree!.lstat([...parts, name], e.path));
    else {
      let there = path.resolve(local);
      while (!(await p.stat(there).then((st) => st.isDirectory(), () => false)) && there !== path.dirname(there)) there = path.dirname(there);
      await nameable(paths, news, (parts, name) => p.lstat(path.join(there, name)));
      first = await p.mkdir(path.dirname(local), { recursive: true });
      if (await p.mkdir(local, fillingMode(root?.mode)).then(
        () => true,
        (error) => ((error as NodeJS.ErrnoException).code === 'EEXIST' ? false : Promise.reject(error)),
      )) {
        madeTarget = await p.lstat(local).then(idOf, async (error) => {
          await p.rmdir(local).catch(() => {});
          return Promise.reject(error);
        });
      }
      first ??= madeTarget ? local : undefined;
      tree = await LocalTree.open(local, false, true);
      // Made by someone else meanwhile: it is theirs, and what it holds is checked as any target's.
      if (!madeTarget) news = await absent(tree, paths);
    }
    journal = new Journal(tree);
    if (madeTarget) await journal.made('', madeTarget, root?.mode);
    const umask = await currentUmask();
    const ours = new Set(madeTarget ? [''] : []);
    for (const [shown, e] of paths) {
      if (!shown) continue;
      if (e.type === 'dir') {
        if (news.has(shown)) {
          await tree.makeDir(e.parts, fillingMode(e.mode), e.path, (id) => {
            done.made.push({ e, id });
            ours.add(shown);
            return journal!.made(shown, id, e.mode);
          });
        }
        continue;
      }
      const inPlace = ours.has(e.parts.slice(0, -1).join('/'));
      const { temp, id } = await tree.stage(e.parts, e.mode ?? 0o600, e.fill!, e.path, umask, inPlace);
      if (inPlace) done.written.push({ e, id });
      else done.staged.push({ e, temp, id });
    }
    if (!(await tree.stillPlaced())) throw tree.moved();
    for (const { e, temp, id } of done.staged) done.placed.push({ e, id, ...(await tree.place(e.parts, temp, e.path)) });
    // Last, and in reverse order: a folder made read-only still takes its entries. So do those a killed download made.
    done.finishing = true;
    const finals = new Set([...done.made.map((m) => m.e), ...done.adopted.map((a) => a.e)]);
    const order = [...paths.values()].filter((e) => finals.has(e) && e.parts.length).reverse();
    if (root && (madeTarget || finals.has(root))) order.push(root);
    for (const e of order) if (e.mode !== undefined) await tree.setMode(e.parts, e.mode, e.path);
  } catch (error) {
    const notes = tree ? await undo(tree, done) : [];
    // Said, not hidden: what of the user's could not be put back, and what was not taken back, and why.
    if (notes.length && error instanceof Error) error.message += `; ${notes.join('; ')}`;
    await journal?.end();
    await tree?.close();
    tree = null;
    // The folders made for the target, the target first where the download made it (and it is still that folder).
    const start = path.resolve(madeTarget ? local : path.dirname(local));
    if (!madeTarget || sameNode(madeTarget, await p.lstat(local).catch(() => null))) {
      for (let dir = start; first; dir = path.dirname(dir)) {
        if ((await p.rmdir(dir).catch(() => 'kept')) === 'kept' || dir === path.resolve(first) || dir === path.dirname(dir)) break;
      }
    }
    throw error;
  }
  try {
    // A file set aside that stays would be a hidden copy nobody knows of: one that cannot be removed is named.
    const left: string[] = [];
    for (const { e, aside, original } of done.placed) {
      if (!aside) continue;
      const folder = e.parts.slice(0, -1);
      const at = [...folder, aside].join('/');
      const gone = await tree.removeOwn(folder, aside, original!).catch((error: Error) => `${at} (${error.message})`);
      if (gone !== true) left.push(gone || `${at} (it holds another file now)`);
    }
    if (left.length) throw new QuarnvaleError(0, 'file_left_behind', `${local} was downloaded whole, but files it replaced could not be removed: ${left.join(', ')}`, { left });
  } finally {
    // The records of killed downloads that this one finished say nothing more.
    for (const { name, id } of killed) await tree.removeOwn([], name, id).catch(() => {});
    await journal?.end();
    await tree.close();
  }
}

/** What a download did, step by step, with the identity of each node it made. */
interface Done {
  made: { e: Extracted; id: NodeId }[];
  /** Files written in their places, in folders the download made. */
  written: { e: Extracted; id: NodeId }[];
  /** Files written beside their places. */
  staged: { e: Extracted; temp: string; id: NodeId }[];
  /** Staged files that took their places, and the files they replaced, set aside. */
  placed: { e: Extracted; id: NodeId; aside: string | null; original: NodeId | null }[];
  /** Folders a killed download made, which take their modes as if this one made them; with their modes before. */
  adopted: { e: Extracted; prior: number }[];
  /** Folders are taking their final modes. */
  finishing: boolean;
}

/**
 * Takes back what a failed download did, newest first: the files it set
 * aside return to their places (over the new ones), the files it wrote and
 * the folders it made are removed. Each is found through the folder that
 * holds it, wherever that folder was renamed in its parent, and only while
 * a name still holds what this download put there. Answers what was left,
 * as clauses for the error's message.
 */
async function undo(tree: LocalTree, done: Done): Promise<string[]> {
  const stuck: string[] = [];
  const theirs: string[] = [];
  const kept: string[] = [];
  const failed: string[] = [];
  const attempt = async (shown: string, step: () => Promise<boolean>) => {
    const gone = await step().catch((error: NodeJS.ErrnoException) => (error?.code === 'ENOTEMPTY' || error?.code === 'EEXIST' ? 'kept' : `${shown} (${error?.message})`));
    if (gone === false) theirs.push(shown);
    else if (gone === 'kept') kept.push(shown);
    else if (gone !== true) failed.push(gone);
  };
  // A made folder may already have its final mode, one that keeps its entries in.
  if (done.finishing) {
    for (const { e } of done.made) await tree.setMode(e.parts, 0o700, e.path, true).catch(() => {});
    for (const { e, prior } of done.adopted) await tree.setMode(e.parts, prior, e.path).catch((error: Error) => failed.push(`the mode of ${e.path || '.'} (${error.message})`));
  }
  for (const { e, id, aside, original } of [...done.placed].reverse()) {
    const folder = e.parts.slice(0, -1);
    const name = e.parts[e.parts.length - 1];
    if (!aside) await attempt(e.parts.join('/'), () => tree.removeOwn(folder, name, id));
    else {
      const back = await tree.putBack(folder, aside, name, original!, id).catch((error: Error) => error.message);
      const why = back === false ? `${e.parts.join('/')} holds another file now` : back;
      if (back !== true) stuck.push(`${e.path} (now ${[...folder, aside].join('/')}: ${why})`);
    }
  }
  for (const { e, temp, id } of done.staged.slice(done.placed.length)) await attempt([...e.parts.slice(0, -1), temp].join('/'), () => tree.removeOwn(e.parts.slice(0, -1), temp, id));
  for (const { e, id } of [...done.written].reverse()) await attempt(e.parts.join('/'), () => tree.removeOwn(e.parts.slice(0, -1), e.parts[e.parts.length - 1], id));
  for (const { e, id } of [...done.made].reverse()) await attempt(e.parts.join('/'), () => tree.removeOwnDir(e.parts, id));
  return [
    ...(stuck.length ? [`not put back: ${stuck.join(', ')}`] : []),
    ...(theirs.length ? [`left as they were, no longer what this download put there: ${theirs.join(', ')}`] : []),
    ...(kept.length ? [`folders kept, as they are not empty: ${kept.join(', ')}`] : []),
    ...(failed.length ? [`could not be taken back: ${failed.join(', ')}`] : []),
  ];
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

/** The most bytes of a listing between the end of one entry and the end of the next: an entry is held whole while it arrives. */
const LISTED_ENTRY_BYTES = 1 << 20;

/** The most of a listing parsed in one step (a few milliseconds' work). */
const LISTING_STEP = 1 << 16;

/**
 * Hands each entry of a folder's listing (`{"files": [...]}`) to `each` as
 * the listing arrives, so a limit `each` keeps applies before the rest is
 * read; one that fails cancels the body. The listing's bytes come out of
 * `budget`, the bytes a whole download may bring.
 */
async function listing(sandbox: Sandbox, path: string, each: (entry: unknown) => void, budget: { left: number }): Promise<void> {
  const what = `the listing of ${path}`;
  const response = await asked(sandbox.files.listAnswer(path), what);
  const reader = new ListingReader(path, each);
  if (!response.body) throw reader.invalid();
  let sinceTurn = 0;
  for await (const bytes of arriving(response.body, what)) {
    if ((budget.left -= bytes.length) < 0) throw new QuarnvaleError(0, 'output_overflow', `Listing of ${path} exceeds the byte limit of a directory download`);
    for (let at = 0; at < bytes.length; at += LISTING_STEP) {
      const piece = bytes.subarray(at, at + LISTING_STEP);
      reader.push(piece);
      // The event loop gets a turn between steps, even when the pieces are all there already.
      if ((sinceTurn += piece.length) >= LISTING_STEP) {
        sinceTurn = 0;
        await new Promise((resolve) => setImmediate(resolve));
      }
    }
  }
  reader.end();
}

/**
 * Reads a listing as JSON is read (a streaming parser, whose grammar is
 * JSON's), and hands each element of its top-level "files" list, parsed, to
 * `each`: an element is kept only until it is handed on, never the whole
 * answer, and no element (with what stands before it) may be longer than
 * LISTED_ENTRY_BYTES. The answer is one object with one "files" member, a
 * list, and nothing after it.
 */
class ListingReader {
  #parser = new JSONParser({ paths: ['$.files.*'], keepStack: false });
  #depth = 0;
  /** At the top level: the member whose value comes next; true while its name is awaited. */
  #member: string | true | null = null;
  #sawFiles = false;
  /** Bytes pushed so far; where the last element ended (where the next began). */
  #read = 0;
  #since = 0;
  #offset = 0;
  /** A failure of `each`, which passes through the parser. */
  #failure: unknown = null;

  constructor(
    readonly path: string,
    each: (entry: unknown) => void,
  ) {
    this.#parser.onToken = (token) => {
      this.#offset = token.offset;
      this.#top(token.token, token.value);
    };
    this.#parser.onValue = ({ value }) => {
      this.#since = this.#offset + 1;
      try {
        each(value);
      } catch (error) {
        this.#failure = error;
        throw error;
      }
    };
  }

  invalid(): QuarnvaleError {
    return new QuarnvaleError(0, 'agent_protocol', `Invalid listing of ${this.path}`);
  }

  /** Keeps the top level's members in view: which one a value belongs to, and that "files" is one list. */
  #top(token: TokenType, value: unknown): void {
    const opens = token === TokenType.LEFT_BRACE || token === TokenType.LEFT_BRACKET;
    if (this.#depth === 0 && opens) this.#member = token === TokenType.LEFT_BRACE ? true : null;
    else if (this.#depth === 0) throw this.invalid();
    else if (this.#depth === 1) {
      if (token === TokenType.COMMA) this.#member = true;
      else if (this.#member === true && token === TokenType.STRING) this.#member = value as string;
      else if (token !== TokenType.COLON && token !== TokenType.RIGHT_BRACE) {
        if (this.#member === 'files') {
          if (this.#sawFiles || token !== TokenType.LEFT_BRACKET) throw this.invalid();
          this.#sawFiles = true;
        }
        this.#member = null;
      }
    }
    if (opens) this.#depth++;
    else if (token === TokenType.RIGHT_BRACE || token === TokenType.RIGHT_BRACKET) this.#depth--;
  }

  push(bytes: Uint8Array): void {
    this.#read += bytes.length;
    this.#guard(() => this.#parser.write(bytes));
    if (this.#read - this.#since > LISTED_ENTRY_BYTES) {
      throw new QuarnvaleError(0, 'output_overflow', `Listing of ${this.path} holds an entry over ${LISTED_ENTRY_BYTES} bytes`);
    }
  }

  end(): void {
    // The parser ends by itself with the answer's last brace.
    if (!this.#parser.isEnded) this.#guard(() => this.#parser.end());
    if (!this.#sawFiles || !this.#parser.isEnded) throw this.invalid();
  }

  /** A failure of `each` is its own; any other is the listing's. */
  #guard(step: () => void): void {
    try {
      step();
    } catch (error) {
      throw this.#failure ?? (error instanceof QuarnvaleError ? error : this.invalid());
    }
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
    await listing(
      sandbox,
      parts.length ? `${remote}/${parts.join('/')}` : remote,
      (file) => {
        if (++listed > sdkLimits.archiveEntries) throw entryOverflow();
        files.push(file as Listed);
      },
      budget,
    );
    for (const file of files) {
      const child = [...parts, listedName(file?.name)];
      const path = child.join('/');
      checkDepth(child, path);
      if (file!.type === 'dir' || file!.type === 'directory' || file!.isDir) {
        entries.push({ path, parts: child, type: 'dir' });
        await walk(child);
      } else if (file!.type === undefined || file!.type === 'file') {
        const fill = async (handle: FileHandle) => drain(await asked(sandbox.files.readStream(`${remote}/${path}`), path), handle, path, undefined, budget);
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
  await asked(sandbox.agent.require('version'), local);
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
  await asked(sandbox.agent.require('version'), local);
  const response = await asked(sandbox.agent.raw(`/_quarnvale/files/archive?path=${enc(remote)}`), local);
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
      body = await asked(sandbox.files.readStream(`${remote}/${path}`), path);
    } catch (e) {
      if (e instanceof QuarnvaleError && e.status === 404) return null;
      throw e;
    }
    const hash = c.createHash('sha256');
    let read = 0;
    for await (const value of arriving(body, path)) {
      if ((read += value.length) > size) return null;
      hash.update(value);
    }
    return hash.digest('hex');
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
