// What an archive of a local folder will hold, checked against every limit
// and name before a byte is read; and its bytes, read a piece at a time.
import { refused } from './errors';
import { sdkLimits } from './limits';
import type { LocalTree } from './local-paths';
import { checkParts } from './names';
import { END_BYTES, byteOverflow, entryBytes, entryOverflow, header, padding } from './tar';
import { changed, fileBytes } from './transfer';

export interface Planned {
  path: string;
  parts: string[];
  type: 'file' | 'dir';
  size: number;
}

/**
 * What an archive of the tree will hold, and its size: every limit and every
 * name is checked here, before a file is read or a byte is sent.
 */
export async function planArchive(tree: LocalTree): Promise<{ entries: Planned[]; bytes: number }> {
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
export async function* archivePieces(
  tree: LocalTree,
  entries: Planned[],
): AsyncGenerator<Uint8Array> {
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
