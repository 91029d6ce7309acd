// Local paths below a target folder, reached part by part without following a
// symbolic link: a link already in the target (say sub -> /elsewhere) must not
// carry a download, a new folder or a mode change out of it, nor an upload
// into reading files from elsewhere.
//
// Where the system allows, every folder on the way is held open and the next
// part is named through that handle (/proc/self/fd/N/part), so a part swapped
// for a link after it was checked is still not followed. Without that, each
// part is opened by its full path with O_NOFOLLOW; without O_NOFOLLOW (Windows)
// each part is checked with lstat before use.
//
// Node's modules are touched only inside functions: in the web view they are
// empty, and the local-file operations fail there with a clear message.
import * as fsp from 'node:fs/promises';
import * as fs from 'node:fs';
import * as pathMod from 'node:path';
import * as cryptoMod from 'node:crypto';
import type { FileHandle } from 'node:fs/promises';
import type { Stats } from 'node:fs';
import { QuarnvaleError } from './errors';

export function platform() {
  const open = (fsp as { open?: typeof fsp.open }).open;
  if (typeof open !== 'function') {
    throw new QuarnvaleError(0, 'unsupported', 'Local file operations need a local file system');
  }
  return { fsp, fs, path: pathMod, crypto: cryptoMod };
}

const flag = (name: 'O_NOFOLLOW' | 'O_DIRECTORY') => fs.constants?.[name];
const NOFOLLOW = () => flag('O_NOFOLLOW') ?? 0;
/** Folders can be held open and checked by the open itself. */
const folderHandles = () => flag('O_NOFOLLOW') !== undefined && flag('O_DIRECTORY') !== undefined;

const errno = (error: unknown) => (error as NodeJS.ErrnoException | null)?.code;

/** `what` is refused because of `why`: the message names both. */
export const refused = (what: string, why: string) => new QuarnvaleError(0, 'unsupported', `Refused ${what}: ${why}`);

/** One regular file, opened without following a link in its last part. */
export async function openRegular(local: string): Promise<{ handle: FileHandle; st: Stats }> {
  const { fsp: p, fs: f } = platform();
  const handle = await p.open(local, f.constants.O_RDONLY | NOFOLLOW());
  const st = await handle.stat();
  if (!st.isFile()) {
    await handle.close();
    throw new TypeError(`${local} is not a regular file`);
  }
  return { handle, st };
}

interface Folder {
  /** The path through which this folder's entries are named. */
  base: string;
  handle: FileHandle | null;
}

let procFd: boolean | undefined;

/** Whether /proc/self/fd/N names the folder that handle N holds. */
async function viaProc(handle: FileHandle): Promise<boolean> {
  if (procFd === undefined) {
    const { fsp: p } = platform();
    const [held, named] = await Promise.all([handle.stat(), p.stat(`/proc/self/fd/${handle.fd}`).catch(() => null)]);
    procFd = !!named && named.dev === held.dev && named.ino === held.ino;
  }
  return procFd;
}

async function folder(handle: FileHandle | null, path: string): Promise<Folder> {
  return { base: handle && (await viaProc(handle)) ? `/proc/self/fd/${handle.fd}` : path, handle };
}

/**
 * A target folder and what lies below it. Parts are plain names (no "/", "."
 * or ".."); `what` names the entry an operation is for, in its messages. The
 * folders of the last path walked stay open, so entries listed folder by
 * folder cost one open per folder.
 */
export class LocalTree {
  readonly #root: Folder;
  #chain: { name: string; folder: Folder }[] = [];

  private constructor(root: Folder) {
    this.#root = root;
  }

  /** The target itself may be reached through a link: it is the caller's own choice. */
  static async open(root: string, create: boolean): Promise<LocalTree> {
    const { fsp: p, fs: f } = platform();
    if (create) await p.mkdir(root, { recursive: true });
    if (!folderHandles()) {
      if (!(await p.stat(root)).isDirectory()) throw new TypeError(`${root} is not a folder`);
      return new LocalTree(await folder(null, root));
    }
    const handle = await p.open(root, f.constants.O_RDONLY | f.constants.O_DIRECTORY);
    return new LocalTree(await folder(handle, root));
  }

  async close(): Promise<void> {
    await this.#trim(0);
    await this.#root.handle?.close();
  }

  async #trim(keep: number): Promise<void> {
    for (const { folder: dir } of this.#chain.splice(keep)) await dir.handle?.close();
  }

  #at(dir: Folder, name: string): string {
    return platform().path.join(dir.base, name);
  }

  /** The folder at `parts`, each part checked (and made, with `create`). */
  async dir(parts: string[], create: boolean, what: string): Promise<Folder> {
    let same = 0;
    while (same < this.#chain.length && same < parts.length && this.#chain[same].name === parts[same]) same++;
    await this.#trim(same);
    let dir = same ? this.#chain[same - 1].folder : this.#root;
    for (let i = same; i < parts.length; i++) {
      dir = await this.#child(dir, parts[i], create, what, parts.slice(0, i + 1).join('/'));
      this.#chain.push({ name: parts[i], folder: dir });
    }
    return dir;
  }

  async #child(parent: Folder, name: string, create: boolean, what: string, shown: string): Promise<Folder> {
    const { fsp: p, fs: f } = platform();
    const at = this.#at(parent, name);
    const make = () => p.mkdir(at).catch((e) => (errno(e) === 'EEXIST' ? undefined : Promise.reject(e)));
    const notFolder = async () => {
      const st = await p.lstat(at).catch(() => null);
      return refused(what, `${shown} in the target ${st?.isSymbolicLink() ? 'is a symbolic link' : 'is not a folder'}`);
    };
    if (!folderHandles()) {
      let st = await p.lstat(at).catch((e) => (errno(e) === 'ENOENT' && create ? null : Promise.reject(e)));
      if (!st) {
        await make();
        st = await p.lstat(at);
      }
      if (!st.isDirectory()) throw await notFolder();
      return folder(null, at);
    }
    const flags = f.constants.O_RDONLY | f.constants.O_DIRECTORY | f.constants.O_NOFOLLOW;
    for (let made = false; ; made = true) {
      try {
        return await folder(await p.open(at, flags), at);
      } catch (error) {
        const code = errno(error);
        if (code === 'ENOENT' && create && !made) {
          // mkdir never follows a link in its last part: a link made there meanwhile fails the open below.
          await make();
          continue;
        }
        if (code === 'ELOOP' || code === 'ENOTDIR' || code === 'EMLINK') throw await notFolder();
        throw error;
      }
    }
  }

  /** The names in the folder at `parts`, in code-unit order. */
  async list(parts: string[], what: string): Promise<string[]> {
    const dir = await this.dir(parts, false, what);
    return (await platform().fsp.readdir(dir.base)).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  }

  /** What is at `parts`, itself and not what a link there names. */
  async lstat(parts: string[], what: string): Promise<Stats> {
    const dir = await this.dir(parts.slice(0, -1), false, what);
    return platform().fsp.lstat(this.#at(dir, parts[parts.length - 1]));
  }

  /** The regular file at `parts`, opened for reading. */
  async openFile(parts: string[], what: string): Promise<{ handle: FileHandle; st: Stats }> {
    const { fsp: p, fs: f } = platform();
    const dir = await this.dir(parts.slice(0, -1), false, what);
    const at = this.#at(dir, parts[parts.length - 1]);
    const handle = await p.open(at, f.constants.O_RDONLY | NOFOLLOW()).catch((e) => Promise.reject(errno(e) === 'ELOOP' ? refused(what, 'it is a symbolic link') : e));
    const st = await handle.stat();
    if (!st.isFile() || (!folderHandles() && (await p.lstat(at)).isSymbolicLink())) {
      await handle.close();
      throw refused(what, 'only directories and regular files are archived');
    }
    return { handle, st };
  }

  /**
   * Writes the file at `parts` with `mode`: `fill` writes a new file beside
   * it, which then takes its name. So a link or a hard link there is never
   * written through, and a failed write leaves what was there before.
   */
  async writeFile<T>(parts: string[], mode: number, fill: (handle: FileHandle) => Promise<T>, what: string): Promise<T> {
    const { fsp: p, fs: f, crypto: c } = platform();
    const dir = await this.dir(parts.slice(0, -1), true, what);
    const name = parts[parts.length - 1];
    const at = this.#at(dir, name);
    const shown = parts.join('/');
    const existing = await p.lstat(at).catch((e) => (errno(e) === 'ENOENT' ? null : Promise.reject(e)));
    if (existing?.isSymbolicLink()) throw refused(what, `${shown} in the target is a symbolic link`);
    if (existing?.isDirectory()) throw refused(what, `${shown} in the target is a folder`);
    const temp = this.#at(dir, `.${c.randomUUID()}.part`);
    const handle = await p.open(temp, f.constants.O_WRONLY | f.constants.O_CREAT | f.constants.O_EXCL | NOFOLLOW(), 0o600);
    try {
      const result = await fill(handle);
      await handle.chmod(mode);
      await handle.close();
      await p.rename(temp, at);
      return result;
    } catch (error) {
      await handle.close().catch(() => {});
      await p.unlink(temp).catch(() => {});
      throw error;
    }
  }

  /** Sets the mode of the folder at `parts` through its handle. */
  async setMode(parts: string[], mode: number, what: string): Promise<void> {
    const dir = await this.dir(parts, false, what);
    if (dir.handle) await dir.handle.chmod(mode);
    else await platform().fsp.chmod(dir.base, mode);
  }
}

/** Writes all of `bytes` at the handle's position. */
export async function writeAll(handle: FileHandle, bytes: Uint8Array): Promise<void> {
  for (let done = 0; done < bytes.length; ) done += (await handle.write(bytes, done, bytes.length - done)).bytesWritten;
}
