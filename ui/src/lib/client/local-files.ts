// Copies between the local file system and a sandbox. Loaded only when one of
// these operations is used; inside the web view the platform modules are
// empty and every operation fails with a clear message.
//
// Local files are read and sent in bounded pieces, never whole: an upload's
// memory does not grow with its files. Below a target every path part is
// reached without following a link (local-paths.ts).
import type { FileHandle } from 'node:fs/promises';
import { QuarnvaleError } from './errors';
import { sdkLimits } from './limits';
import { LocalTree, fileTarget, kind, naming, openRegular, platform, refused, writeAll } from './local-paths';
import { ArchiveReader, type ArchiveEntry, END_BYTES, checkDepth, checkParts, entryBytes, header, nameFault, padding } from './tar';
import type { Sandbox } from './sandbox';

const enc = (s: string) => encodeURIComponent(s);

/** The most bytes read from a local file at a time. */
const PIECE = 1 << 20;

/** Set-user and set-group bits are not taken from a sandbox onto this machine. */
const localMode = (mode: number) => mode & 0o1777;

type Progress = (done: number, total: number | null) => void;

const changed = (what: string) => new QuarnvaleError(0, 'file_interrupted', `${what} changed while it was being read`);
const entryOverflow = () => new QuarnvaleError(0, 'output_overflow', 'Archive exceeds its entry limit');
const byteOverflow = () => new QuarnvaleError(0, 'output_overflow', 'Archive exceeds its byte limit');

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
async function sendPieces<T>(send: (body: ReadableStream<Uint8Array>) => Promise<T>, pieces: AsyncGenerator<Uint8Array>): Promise<T> {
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
    throw failure ?? error;
  } finally {
    await pieces.return(undefined);
  }
}

/**
 * Writes a body to a file as it arrives; a failure cancels the body. `budget`
 * is what several bodies together may bring, and shrinks as they arrive.
 */
async function drain(body: ReadableStream<Uint8Array>, handle: FileHandle, onProgress?: Progress, budget?: { left: number }): Promise<number> {
  const reader = body.getReader();
  let done = 0;
  try {
    for (;;) {
      const { done: end, value } = await reader.read();
      if (end) return done;
      if (budget && (budget.left -= value.length) < 0) throw byteOverflow();
      await writeAll(handle, value);
      done += value.length;
      onProgress?.(done, null);
    }
  } catch (error) {
    await reader.cancel().catch(() => {});
    throw error;
  } finally {
    reader.releaseLock();
  }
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
    await sendPieces((body) => sandbox.files.write(remote, body), counted());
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
    const fill = async (handle: FileHandle) => drain(await sandbox.files.readStream(remote), handle, options.onProgress);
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
function layout(entries: Extracted[]): Map<string, Extracted> {
  const paths = new Map<string, Extracted>();
  const twice = (e: Extracted, shown: string) => refused(e.path, `the download holds ${shown} both as a file and as a folder`);
  for (const e of entries) {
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
  for (const [shown, e] of paths) {
    if (!shown) continue;
    if (out.has(e.parts.slice(0, -1).join('/'))) {
      out.add(shown);
      continue;
    }
    const st = await tree.lstat(e.parts, e.path).catch((error) => (missing(error) ? null : Promise.reject(error)));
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

/**
 * Writes `entries` below `local`, all or nothing. They are checked against
 * each other and against the target before the first write; each file is
 * written whole beside its place and takes it only once every file has
 * arrived, so a failure before then leaves the target as it was. Modes apply
 * to what the download makes: a folder that was there, the target itself
 * included, keeps its own.
 */
async function extract(local: string, entries: Extracted[]): Promise<void> {
  const { fsp: p, path, crypto: c } = platform();
  const paths = layout(entries);
  const existed = await p.stat(local).then(
    () => true,
    (error) => (missing(error) ? false : Promise.reject(error)),
  );
  const first = existed ? undefined : await p.mkdir(local, { recursive: true });
  let tree: LocalTree | null = null;
  const made: Extracted[] = [];
  const staged: { e: Extracted; temp: string }[] = [];
  let placed = 0;
  const at = async (e: Extracted, name: string) => path.join((await tree!.dir(e.parts.slice(0, -1), false, e.path)).base, name);
  try {
    tree = await LocalTree.open(local, false);
    const news = existed ? await absent(tree, paths) : new Set(paths.keys());
    for (const [shown, e] of paths) {
      if (e.type === 'dir') {
        if (shown && news.has(shown)) {
          await tree.dir(e.parts, true, e.path);
          made.push(e);
        }
        continue;
      }
      const temp = `.${c.randomUUID()}.part`;
      await tree.writeFile([...e.parts.slice(0, -1), temp], e.mode ?? 0o600, e.fill!, e.path);
      staged.push({ e, temp });
    }
    for (const { e, temp } of staged) {
      await tree.replace(e.parts, temp, e.path);
      placed++;
    }
    // Last, and in reverse order: a folder made read-only still takes its entries.
    const root = paths.get('');
    for (const e of [...[...made].reverse(), ...(!existed && root ? [root] : [])]) if (e.mode !== undefined) await tree.setMode(e.parts, e.mode, e.path);
  } catch (error) {
    for (const { e, temp } of staged.slice(placed)) await at(e, temp).then((x) => p.unlink(x)).catch(() => {});
    for (const e of [...made].reverse()) await at(e, e.parts.at(-1)!).then((x) => p.rmdir(x)).catch(() => {});
    await tree?.close();
    tree = null;
    for (let dir = path.resolve(local); first; dir = path.dirname(dir)) {
      if ((await p.rmdir(dir).catch(() => 'kept')) === 'kept' || dir === path.resolve(first) || dir === path.dirname(dir)) break;
    }
    throw error;
  } finally {
    await tree?.close();
  }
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

export async function downloadTree(sandbox: Sandbox, remote: string, local: string) {
  const entries: Extracted[] = [];
  const budget = { left: sdkLimits.archiveBytes };
  let listed = 0;
  const walk = async (parts: string[]) => {
    const files = (await sandbox.files.list(parts.length ? `${remote}/${parts.join('/')}` : remote)) as { name?: unknown; type?: string; isDir?: boolean }[];
    // Counted as listed, so a listing that nests without end fails on the way down.
    listed += files.length;
    if (listed > sdkLimits.archiveEntries) throw entryOverflow();
    for (const file of files) {
      const child = [...parts, listedName(file?.name)];
      const path = child.join('/');
      checkDepth(child, path);
      if (file.type === 'dir' || file.type === 'directory' || file.isDir) {
        entries.push({ path, parts: child, type: 'dir' });
        await walk(child);
      } else if (file.type === undefined || file.type === 'file') {
        const fill = async (handle: FileHandle) => drain(await sandbox.files.readStream(`${remote}/${path}`), handle, undefined, budget);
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

/** The most of a whole archive read in one step: the event loop gets a turn between steps. */
const STEP = 1 << 18;

/** Extracts a whole archive below `local`, all or nothing. */
export async function unpack(archive: Uint8Array, local: string): Promise<number> {
  const reader = new ArchiveReader();
  for (let at = 0; at < archive.length; at += STEP) {
    reader.push(archive.subarray(at, at + STEP));
    await new Promise((resolve) => setImmediate(resolve));
  }
  return extractArchive(reader.end(), local);
}

/** Writes the entries of an archive below `local`, all or nothing. */
async function extractArchive(entries: ArchiveEntry[], local: string): Promise<number> {
  const extracted = entries.map((e) => ({
    path: e.path,
    parts: e.parts,
    type: e.type,
    mode: localMode(e.mode),
    fill: async (handle: FileHandle) => {
      for (const piece of e.data) await writeAll(handle, piece);
    },
  }));
  await extract(local, extracted);
  return entries.length;
}

export async function uploadDir(sandbox: Sandbox, local: string, remote: string) {
  await sandbox.agent.require('version');
  const tree = await LocalTree.open(local, false);
  try {
    const { entries, bytes } = await planArchive(tree);
    const send = (body: ReadableStream<Uint8Array>) => sandbox.agent.raw(`/_quarnvale/files/archive?path=${enc(remote)}`, { method: 'PUT', body });
    await sendPieces(send, archivePieces(tree, entries));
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
  return { entries: await extractArchive(await readBody(response.body), local) };
}

/** The entries of an archive, read as its body arrives and no further than its limits. */
async function readBody(body: ReadableStream<Uint8Array>): Promise<ArchiveEntry[]> {
  const reader = body.getReader();
  const archive = new ArchiveReader();
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return archive.end();
      archive.push(value);
    }
  } finally {
    await reader.cancel().catch(() => {});
    reader.releaseLock();
  }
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
      await sendPieces((body) => sandbox.files.write(`${remote}/${path}`, body), fileBytes(handle, st.size, path));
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
