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
import { LocalTree, fileTarget, openRegular, platform, refused, writeAll } from './local-paths';
import { BLOCK, END_BYTES, checkPath, entryBytes, header, padding, readArchive } from './tar';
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
  for (let done = 0; done < size; ) {
    const piece = new Uint8Array(Math.min(PIECE, size - done));
    const { bytesRead } = await handle.read(piece, 0, piece.length, done);
    if (bytesRead === 0) throw changed(what);
    done += bytesRead;
    yield piece.subarray(0, bytesRead);
  }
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

/** Writes a body to a file as it arrives; a failure cancels the body. */
async function drain(body: ReadableStream<Uint8Array>, handle: FileHandle, onProgress?: Progress): Promise<number> {
  const reader = body.getReader();
  let done = 0;
  try {
    for (;;) {
      const { done: end, value } = await reader.read();
      if (end) return done;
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

interface Entry {
  path: string;
  type: 'file' | 'dir';
}

/**
 * One name of a remote listing: a single path part. A lone surrogate (how some
 * peers list a name that is not UTF-8) would be written as U+FFFD, the name
 * of another file.
 */
function listedName(name: unknown): string {
  if (typeof name !== 'string' || name === '' || name === '.' || name === '..' || name.includes('/') || name.includes('\\') || name.includes('\u0000') || /\p{Cs}/u.test(name)) {
    throw new QuarnvaleError(0, 'agent_protocol', `Refused listed name ${JSON.stringify(name)}`);
  }
  return name;
}

export async function downloadTree(sandbox: Sandbox, remote: string, local: string) {
  const walk = async (rel: string): Promise<Entry[]> => {
    const files = (await sandbox.files.list(rel ? `${remote}/${rel}` : remote)) as { name?: unknown; type?: string; isDir?: boolean }[];
    const out: Entry[] = [];
    for (const file of files) {
      const child = rel ? `${rel}/${listedName(file?.name)}` : listedName(file?.name);
      if (file.type === 'dir' || file.type === 'directory' || file.isDir) {
        out.push({ path: child, type: 'dir' }, ...(await walk(child)));
      } else if (file.type === undefined || file.type === 'file') {
        out.push({ path: child, type: 'file' });
      }
      if (out.length > sdkLimits.archiveEntries) throw entryOverflow();
    }
    return out;
  };
  const entries = await walk('');
  const tree = await LocalTree.open(local, true);
  try {
    for (const e of entries) {
      const parts = e.path.split('/');
      if (e.type === 'dir') await tree.dir(parts, true, e.path);
      else await tree.writeFile(parts, 0o600, async (handle) => drain(await sandbox.files.readStream(`${remote}/${e.path}`), handle), e.path);
    }
  } finally {
    await tree.close();
  }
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
      checkPath(path, type === 'dir' ? '5' : '0');
      const size = type === 'file' ? st.size : 0;
      bytes += type === 'file' ? entryBytes(size) : BLOCK;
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

/**
 * Extracts a whole archive below `local`. The archive is read and checked in
 * full first, so a refused or cut-short archive writes nothing.
 */
export async function unpack(archive: Uint8Array, local: string): Promise<number> {
  const entries = readArchive(archive);
  const tree = await LocalTree.open(local, true);
  const dirs: { parts: string[]; mode: number; path: string }[] = [];
  try {
    for (const e of entries) {
      const parts = e.path.split('/').filter((p) => p !== '' && p !== '.');
      if (e.type === 'dir') {
        await tree.dir(parts, true, e.path);
        dirs.push({ parts, mode: localMode(e.mode), path: e.path });
      } else {
        await tree.writeFile(parts, localMode(e.mode), (handle) => writeAll(handle, archive.subarray(e.offset, e.offset + e.size)), e.path);
      }
    }
    // Last, and deepest first: a folder made read-only still takes its entries.
    for (const d of dirs.reverse()) await tree.setMode(d.parts, d.mode, d.path);
  } finally {
    await tree.close();
  }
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
  return { entries: await unpack(await readBody(response.body), local) };
}

/** The whole archive, read no further than its byte limit. */
async function readBody(body: ReadableStream<Uint8Array>): Promise<Uint8Array> {
  const reader = body.getReader();
  const chunks: Uint8Array[] = [];
  let total = 0;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      total += value.length;
      if (total > sdkLimits.archiveBytes) throw byteOverflow();
      chunks.push(value);
    }
  } finally {
    await reader.cancel().catch(() => {});
    reader.releaseLock();
  }
  const out = new Uint8Array(total);
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.length;
  }
  return out;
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
      return hash.digest('hex');
    } finally {
      await handle.close();
    }
  };
  const theirs = async (path: string) => {
    let body: ReadableStream<Uint8Array>;
    try {
      body = await sandbox.files.readStream(`${remote}/${path}`);
    } catch (e) {
      if (e instanceof QuarnvaleError && e.status === 404) return '';
      throw e;
    }
    const hash = c.createHash('sha256');
    for await (const piece of body as unknown as AsyncIterable<Uint8Array>) hash.update(piece);
    return hash.digest('hex');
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
      if ((await mine(child, path)) === (await theirs(path))) unchanged.push(path);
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
