// Sends the files of a local folder that differ from their remote copies,
// compared by their hashes.
import { QuarnvaleError } from './errors';
import { LocalTree, platform } from './local-paths';
import { checkParts } from './names';
import type { Sandbox } from './sandbox';
import { arriving, asked, fileBytes, sendPieces } from './transfer';

export async function sync(sandbox: Sandbox, local: string, remote: string) {
  const { crypto: c } = platform();
  const uploaded: string[] = [];
  const unchanged: string[] = [];
  const tree = await LocalTree.open(local, false);
  const localHash = async (parts: string[], path: string) => {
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
  const remoteHash = async (path: string, size: number) => {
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
      await sendPieces(
        (body) => sandbox.files.write(`${remote}/${path}`, body),
        fileBytes(handle, st.size, path),
        path,
      );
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
      const own = await localHash(child, path);
      if (own.hash === (await remoteHash(path, own.size))) unchanged.push(path);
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
