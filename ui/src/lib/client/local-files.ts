// Copies between the local file system and a sandbox. Loaded only when one of
// these operations is used; inside the web view the platform modules are
// empty and every operation fails with a clear message.
//
// Local files are read and sent in bounded pieces, never whole: an upload's
// memory does not grow with its files. Below a target every path part is
// reached without following a link (local-paths.ts).
import type { FileHandle } from 'node:fs/promises';
import { archivePieces, planArchive } from './archive-plan';
import { QuarnvaleError } from './errors';
import { ENTRIES_PER_TURN, Turns } from './event-turns';
import { extract, localMode, type Extracted } from './extract';
import { listedEntries } from './listing';
import { LocalTree, fileTarget, openRegular, platform, writeAll } from './local-paths';
import type { Sandbox } from './sandbox';
import { type ArchiveEntry, readArchive } from './tar';
import { arriving, asked, drain, fileBytes, sendPieces, type Progress } from './transfer';

export { sync } from './sync';

const enc = (s: string) => encodeURIComponent(s);

export async function upload(
  sandbox: Sandbox,
  local: string,
  remote: string,
  options: { onProgress?: Progress } = {},
) {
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
export async function download(
  sandbox: Sandbox,
  remote: string,
  local: string,
  options: { onProgress?: Progress } = {},
) {
  const { folder, name } = await fileTarget(local);
  const tree = await LocalTree.open(folder, false);
  try {
    const fill = async (handle: FileHandle) =>
      drain(
        await asked(sandbox.files.readStream(remote), local),
        handle,
        local,
        options.onProgress,
      );
    return { bytes: await tree.writeFile([name], 0o600, fill, local) };
  } finally {
    await tree.close();
  }
}

export async function downloadTree(sandbox: Sandbox, remote: string, local: string) {
  const entries = await listedEntries(sandbox, remote);
  await extract(local, entries);
  return { entries: entries.length };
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

/** Extracts a whole archive below `local`, all or nothing. */
export async function unpack(archive: Uint8Array, local: string): Promise<number> {
  return extractArchive(await readArchive([archive]), local);
}

/** Writes the entries of an archive below `local`, all or nothing. */
async function extractArchive(entries: ArchiveEntry[], local: string): Promise<number> {
  const extracted: Extracted[] = [];
  const turns = new Turns(ENTRIES_PER_TURN);
  for (const e of entries) {
    const fill = async (handle: FileHandle) => {
      for (const piece of e.data) await writeAll(handle, piece);
    };
    extracted.push({ path: e.path, parts: e.parts, type: e.type, mode: localMode(e.mode), fill });
    await turns.after();
  }
  await extract(local, extracted);
  return entries.length;
}

export async function uploadDir(sandbox: Sandbox, local: string, remote: string) {
  await asked(sandbox.agent.require('version'), local);
  const tree = await LocalTree.open(local, false);
  try {
    const { entries, bytes } = await planArchive(tree);
    const send = (body: ReadableStream<Uint8Array>) =>
      sandbox.agent.raw(`/_quarnvale/files/archive?path=${enc(remote)}`, { method: 'PUT', body });
    await sendPieces(send, archivePieces(tree, entries), local);
    return { bytes };
  } finally {
    await tree.close();
  }
}

export async function downloadDir(sandbox: Sandbox, remote: string, local: string) {
  if (sandbox.state !== 'running') return downloadTree(sandbox, remote, local);
  await asked(sandbox.agent.require('version'), local);
  const response = await asked(
    sandbox.agent.raw(`/_quarnvale/files/archive?path=${enc(remote)}`),
    local,
  );
  if (!response.body) throw new QuarnvaleError(0, 'file_interrupted', 'Archive has no body');
  return { entries: await extractArchive(await readBody(response.body, local), local) };
}

/** The entries of an archive, read as its body arrives and no further than its limits. */
async function readBody(body: ReadableStream<Uint8Array>, what: string): Promise<ArchiveEntry[]> {
  return readArchive(arriving(body, what));
}

export async function localStat(local: string) {
  const { fsp: p } = platform();
  const st = await p.lstat(local);
  return {
    size: st.size,
    mode: st.mode & 0o7777,
    isFile: st.isFile(),
    isDirectory: st.isDirectory(),
  };
}
