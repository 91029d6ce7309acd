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
import * as osMod from 'node:os';
import type { FileHandle } from 'node:fs/promises';
import type { Stats } from 'node:fs';
import { QuarnvaleError, refused } from './errors';
import { ENTRIES_PER_TURN, Turns } from './event-turns';
import { utf8Name } from './names';
import { cutUtf8 } from './utf8-cut';

export function platform() {
  const open = (fsp as { open?: typeof fsp.open }).open;
  if (typeof open !== 'function') {
    throw new QuarnvaleError(0, 'unsupported', 'Local file operations need a local file system');
  }
  return { fsp, fs, path: pathMod, crypto: cryptoMod, os: osMod };
}

const flag = (name: 'O_NOFOLLOW' | 'O_DIRECTORY' | 'O_NONBLOCK' | 'O_NOCTTY') =>
  fs.constants?.[name];
const NOFOLLOW = () => flag('O_NOFOLLOW') ?? 0;
/** Folders can be held open and checked by the open itself. */
const folderHandles = () => flag('O_NOFOLLOW') !== undefined && flag('O_DIRECTORY') !== undefined;

const errno = (error: unknown) => (error as NodeJS.ErrnoException | null)?.code;
/** A failure that says nothing is at a path (nothing, or no folder, on the way), not that it could not be looked at. */
const notThere = (error: unknown) =>
  errno(error) === 'ENOENT' ||
  errno(error) === 'ENOTDIR' ||
  (error instanceof QuarnvaleError && error.code === 'unsupported');

/** What a node is, as a message names it ("a named pipe"). */
export function kind(st: Stats): string {
  if (st.isFile()) return 'a regular file';
  if (st.isDirectory()) return 'a folder';
  if (st.isSymbolicLink()) return 'a symbolic link';
  if (st.isFIFO()) return 'a named pipe';
  if (st.isSocket()) return 'a socket';
  if (st.isCharacterDevice()) return 'a character device';
  if (st.isBlockDevice()) return 'a block device';
  return 'a special file';
}

const notRegular = (what: string, st: Stats) =>
  refused(what, `it is ${kind(st)}, not a regular file`);

/**
 * The regular file at `at`, opened for reading. Its kind is known before it is
 * opened, so a device is never opened at all; and the open itself neither
 * follows a link, nor waits for a named pipe's writer (a blocking open would
 * hold one of Node's few file-system threads), nor takes a terminal, so a node
 * swapped in after that check is refused by its handle before a byte is read.
 */
async function openReading(at: string, what: string): Promise<{ handle: FileHandle; st: Stats }> {
  const { fsp: p, fs: f } = platform();
  const before = await p.lstat(at);
  if (!before.isFile()) throw notRegular(what, before);
  const flags =
    f.constants.O_RDONLY | NOFOLLOW() | (flag('O_NONBLOCK') ?? 0) | (flag('O_NOCTTY') ?? 0);
  const handle = await p.open(at, flags).catch(async (error) => {
    // A link (where the open does not follow one) and a socket cannot be opened: say what is there.
    const now = ['ELOOP', 'EMLINK', 'ENXIO'].includes(errno(error) ?? '')
      ? await p.lstat(at).catch(() => null)
      : null;
    throw now && !now.isFile() ? notRegular(what, now) : error;
  });
  const st = await handle.stat();
  const link = !flag('O_NOFOLLOW') && (await p.lstat(at)).isSymbolicLink();
  if (!st.isFile() || link) {
    await handle.close().catch(() => {});
    throw link ? refused(what, 'it is a symbolic link, not a regular file') : notRegular(what, st);
  }
  return { handle, st };
}

/** One regular file the caller names, not what a link there names. */
export async function openRegular(local: string): Promise<{ handle: FileHandle; st: Stats }> {
  return openReading(local, local);
}

/**
 * The folder and name of a single file the caller names, to be written. A
 * path that ends in "/" names a folder and is refused; so is anything there
 * but a regular file.
 */
export async function fileTarget(local: string): Promise<{ folder: string; name: string }> {
  const { fsp: p, path } = platform();
  const existing = await p.lstat(local).catch(() => null);
  if ((local.endsWith('/') || local.endsWith(path.sep)) && !existing?.isDirectory()) {
    throw refused(local, 'a path that ends in "/" names a folder, and there is no folder there');
  }
  if (existing && !existing.isFile()) throw refused(local, `it is ${kind(existing)}`);
  return { folder: path.dirname(local), name: path.basename(local) };
}

interface Folder {
  /** The path through which this folder's entries are named. */
  base: string;
  /** Its path below the target ("" for the target itself), where it is known by it. */
  key?: string;
  /** The path as the caller would name it, for messages. */
  shown: string;
  handle: FileHandle | null;
}

let procFd: boolean | undefined;

/** Whether /proc/self/fd/N names the folder that handle N holds. */
async function viaProc(handle: FileHandle): Promise<boolean> {
  if (procFd === undefined) {
    const { fsp: p } = platform();
    const [held, named] = await Promise.all([
      handle.stat(),
      p.stat(`/proc/self/fd/${handle.fd}`).catch(() => null),
    ]);
    procFd = !!named && named.dev === held.dev && named.ino === held.ino;
  }
  return procFd;
}

async function folder(
  handle: FileHandle | null,
  path: string,
  shown = path,
  key?: string,
): Promise<Folder> {
  return {
    base: handle && (await viaProc(handle)) ? `/proc/self/fd/${handle.fd}` : path,
    shown,
    handle,
    key,
  };
}

/** A system error (one that may name a path). */
const isSystemError = (error: unknown): error is NodeJS.ErrnoException =>
  error instanceof Error && typeof (error as NodeJS.ErrnoException).syscall === 'string';

/**
 * `error`, a system error about an entry's file written beside it (or moved
 * aside), made to name the entry: the caller never knows the temporary name.
 */
function namingEntry(error: unknown, shown: string): unknown {
  if (!isSystemError(error)) return error;
  const cut = error.message.indexOf(" '");
  error.message = `${cut < 0 ? error.message : error.message.slice(0, cut)} '${shown}'`;
  error.path = shown;
  delete (error as { dest?: string }).dest;
  return error;
}

/**
 * A folder's or a file's identity: the same while it is the same node,
 * wherever it is moved. A node's number is given to the next node made once
 * it is removed: its time of birth, where the system keeps one, tells them
 * apart. Where it keeps none (birth time 0), its change time does: taken
 * after our own last step on the node, any later node has a later one.
 */
export interface NodeId {
  dev: number;
  ino: number;
  birthtimeMs: number;
  ctimeMs: number;
}
/**
 * The same node by its number and birth time: enough where no node of ours
 * is at stake (a folder reached again, whose change time moves with every
 * entry made in it, by us or by others).
 */
export const sameInode = (a: NodeId | null | undefined, b: NodeId | null | undefined) =>
  !!a && !!b && a.dev === b.dev && a.ino === b.ino && a.birthtimeMs === b.birthtimeMs;
/** The same node, as far as the file system can tell, before it is removed or replaced: without a birth time, not changed since `a` was taken. */
export const sameNode = (a: NodeId | null | undefined, b: NodeId | null | undefined) =>
  sameInode(a, b) && (a!.birthtimeMs !== 0 || a!.ctimeMs === b!.ctimeMs);
export const idOf = (st: NodeId): NodeId => ({
  dev: st.dev,
  ino: st.ino,
  birthtimeMs: st.birthtimeMs,
  ctimeMs: st.ctimeMs,
});

/** Where the node at `at` is still `id` (by its number), its identity now: our own step on it just changed its change time. */
async function identityNow(id: NodeId, at: string): Promise<NodeId> {
  const now = await platform()
    .fsp.lstat(at)
    .catch(() => null);
  return now && sameInode(id, now) ? idOf(now) : id;
}

/** The most bytes of an entry's own name kept in the name of a file beside it. */
const KEPT_NAME_BYTES = 200;

/**
 * The name of a file written (`new`) or moved (`old`) beside the entry
 * `name`: a hidden name that carries the entry's name (cut to `bytes`), the
 * download's id and what it holds, so one left by a crash says what it is:
 * ".report.txt.q3f9a1c2-7.new-download", ".report.txt.q3f9a1c2-7.replaced".
 */
export function besideName(
  name: string,
  id: string,
  what: 'new' | 'old',
  bytes = KEPT_NAME_BYTES,
): string {
  const kept = cutUtf8(name, bytes);
  return `.${kept}${kept ? '.' : ''}${id}.${what === 'new' ? 'new-download' : 'replaced'}`;
}

/** A fresh id for one download's files beside their entries. */
const downloadId = () => `q${platform().crypto.randomBytes(4).toString('hex')}`;

/** `error`, a system error that names no path (a read of an open file), made to name `path`. */
export function withPath(error: unknown, path: string): unknown {
  if (isSystemError(error) && error.path === undefined) {
    error.message += ` '${path}'`;
    error.path = path;
  }
  return error;
}

/** The mode bit of a folder in which only an entry's owner (or the folder's) may rename or remove it. */
const STICKY = 0o1000;

/** The codes of a hard link the file system does not make: the file is moved aside instead. */
const NO_LINK = new Set(['EPERM', 'EACCES', 'ENOSYS', 'EOPNOTSUPP', 'ENOTSUP', 'EMLINK', 'EXDEV']);

/**
 * A target folder and what lies below it. Parts are plain names (no "/", "."
 * or ".."); `what` names the entry an operation is for, in its messages. The
 * folders of the last path walked stay open, and no others: entries listed
 * folder by folder cost one open per folder, and the open folders are never
 * more than a path is deep.
 *
 * With `track` (a download), each folder reached is known by its identity
 * from then on: reached again by its path it must still be that folder, or
 * the download fails; and when a download's work is taken back, a folder
 * renamed meanwhile is found in its parent by its identity.
 */
export class LocalTree {
  readonly #root: Folder;
  #chain: { name: string; folder: Folder }[] = [];
  /** The folders reached, by their paths below the target. */
  readonly #ids: Map<string, NodeId> | null;
  /** The target's own identity, where folders are known by theirs. */
  #rootId: NodeId | null = null;
  /** The id that the names of files written or moved beside entries carry. */
  readonly id = downloadId();
  #serial = 0;

  private constructor(root: Folder, track: boolean) {
    this.#root = root;
    this.#ids = track ? new Map() : null;
  }

  /** The target itself may be reached through a link: it is the caller's own choice. */
  static async open(root: string, create: boolean, track = false): Promise<LocalTree> {
    const { fsp: p, fs: f } = platform();
    const notFolder = async (error: unknown) => {
      const st = await p.stat(root).catch(() => null);
      throw st && !st.isDirectory() ? refused(root, `it is ${kind(st)}, not a folder`) : error;
    };
    if (create) await p.mkdir(root, { recursive: true }).catch(notFolder);
    if (!folderHandles()) {
      if (!(await p.stat(root)).isDirectory()) await notFolder(null);
      const tree = new LocalTree(await folder(null, root, root, ''), track);
      if (track) tree.#rootId = idOf(await p.stat(root));
      return tree;
    }
    // O_DIRECTORY: a named pipe there fails the open rather than blocking it.
    const handle = await p
      .open(root, f.constants.O_RDONLY | f.constants.O_DIRECTORY)
      .catch(notFolder);
    const tree = new LocalTree(await folder(handle, root, root, ''), track);
    if (track)
      tree.#rootId = await tree.#idOf(tree.#root).catch(async (error) => {
        await handle.close().catch(() => {});
        throw error;
      });
    return tree;
  }

  /** The target as the caller names it. */
  get shownRoot(): string {
    return this.#root.shown;
  }

  /** The target's identity as our last step in it left it (null unless folders are known by theirs). */
  get rootId(): NodeId | null {
    return this.#rootId;
  }

  /**
   * After a step of ours in the folder `dir`: its change time as that step
   * left it, read through its handle, so that it is still known as ours
   * where the file system keeps no birth time.
   */
  async #afterOwnStep(dir: Folder): Promise<void> {
    const ids = this.#ids;
    if (!ids || dir.key === undefined) return;
    const known = dir.key === '' ? this.#rootId : ids.get(dir.key);
    if (!known || known.birthtimeMs !== 0) return;
    const now = await (dir.handle ? dir.handle.stat() : platform().fsp.lstat(dir.base)).catch(
      () => null,
    );
    if (!now || !sameInode(known, now)) return;
    if (dir.key === '') this.#rootId = idOf(now);
    else ids.set(dir.key, idOf(now));
  }

  /** The failure of a download whose target, or a folder in it, was moved while it was written. */
  moved(): QuarnvaleError {
    return new QuarnvaleError(
      0,
      'file_interrupted',
      `${this.#root.shown} changed while the download was written: it or a folder in it was moved`,
    );
  }

  /**
   * Runs `work`; a system error from it names the paths the caller knows, not
   * /proc/self/fd/N of a folder held open, and `path` when it names none.
   */
  async #inCallerTerms<T>(work: () => Promise<T>, path?: string): Promise<T> {
    try {
      return await work();
    } catch (error) {
      if (!isSystemError(error)) throw error;
      const held = new Map(
        [this.#root, ...this.#chain.map((c) => c.folder)]
          .filter((d) => d.handle && d.base !== d.shown)
          .map((d) => [d.base, d.shown]),
      );
      const tell = (text: string) =>
        text.replace(/\/proc\/self\/fd\/\d+(?=\/|'|$)/g, (base) => held.get(base) ?? base);
      error.message = tell(error.message);
      if (error.path !== undefined) error.path = tell(error.path);
      else if (path !== undefined) withPath(error, path);
      const moved = error as NodeJS.ErrnoException & { dest?: string };
      if (moved.dest !== undefined) moved.dest = tell(moved.dest);
      throw error;
    }
  }

  /**
   * Lets go of every folder held. Only folders are held, read-only: a close
   * that fails loses nothing, and must not turn work done into a failure.
   */
  async close(): Promise<void> {
    await this.#trim(0);
    await this.#root.handle?.close().catch(() => {});
  }

  /** Lets go of the folders held past the first `keep`, every one (a close that fails loses nothing). */
  async #trim(keep: number): Promise<void> {
    for (const { folder: dir } of this.#chain.splice(keep))
      await dir.handle?.close().catch(() => {});
  }

  #at(dir: Folder, name: string): string {
    return platform().path.join(dir.base, name);
  }

  /** The path of `parts` as the caller would name it. */
  #shown(parts: string[]): string {
    return platform().path.join(this.#root.shown, ...parts);
  }

  async #idOf(dir: Folder): Promise<NodeId> {
    return idOf(dir.handle ? await dir.handle.stat() : await platform().fsp.lstat(dir.base));
  }

  /** The folder at `parts`, each part checked (and made, with `create`). */
  dir(parts: string[], create: boolean, what: string): Promise<Folder> {
    return this.#inCallerTerms(() => this.#dir(parts, create, what));
  }

  /**
   * With `find`, a known folder that is no longer at its path is looked for
   * in its parent, by its identity; null when it is not there either.
   */
  async #dir(parts: string[], create: boolean, what: string, find: true): Promise<Folder | null>;
  async #dir(parts: string[], create: boolean, what: string, find?: false): Promise<Folder>;
  async #dir(parts: string[], create: boolean, what: string, find = false): Promise<Folder | null> {
    let same = 0;
    while (
      same < this.#chain.length &&
      same < parts.length &&
      this.#chain[same].name === parts[same]
    )
      same++;
    await this.#trim(same);
    let dir = same ? this.#chain[same - 1].folder : this.#root;
    for (let i = same; i < parts.length; i++) {
      const shown = parts.slice(0, i + 1).join('/');
      const known = this.#ids?.get(shown);
      // Looked for by its identity, a folder that is not at its name (or is no folder there) may have been renamed.
      let next = await this.#child(dir, parts[i], create, what, shown).catch((error) =>
        find && known && notThere(error) ? null : Promise.reject(error),
      );
      if (next && this.#ids) {
        const id = await this.#held(next);
        if (!known) this.#ids.set(shown, id);
        else if (!sameInode(known, id)) {
          await next.handle?.close().catch(() => {});
          if (!find) throw this.moved();
          next = null;
        }
      }
      if (!next) {
        const name = await this.#seek(dir, known!);
        next =
          name === null
            ? null
            : await this.#child(dir, name, false, what, shown).catch((error) =>
                notThere(error) ? null : Promise.reject(error),
              );
        if (next && !sameInode(known, await this.#held(next))) {
          await next.handle?.close().catch(() => {});
          next = null;
        }
        if (!next) return null;
      }
      this.#chain.push({ name: parts[i], folder: next });
      dir = next;
    }
    return dir;
  }

  /** The identity of the folder just opened as `dir`; one that cannot be read is let go. */
  async #held(dir: Folder): Promise<NodeId> {
    return this.#idOf(dir).catch(async (error) => {
      await dir.handle?.close().catch(() => {});
      throw error;
    });
  }

  /** The name in `dir` of the node `id` (by its number), where a name holds it; an entry whose name is not UTF-8 is never one of ours. */
  async #seek(dir: Folder, id: NodeId): Promise<string | null> {
    const { fsp: p } = platform();
    const turns = new Turns(ENTRIES_PER_TURN);
    // A folder that cannot be read is not a folder without it: that failure is told.
    for (const name of await p
      .readdir(dir.base)
      .catch((error) => (notThere(error) ? ([] as string[]) : Promise.reject(error)))) {
      await turns.after();
      if (
        sameInode(
          id,
          await p
            .lstat(this.#at(dir, name))
            .catch((error) => (notThere(error) ? null : Promise.reject(error))),
        )
      )
        return name;
    }
    return null;
  }

  async #child(
    parent: Folder,
    name: string,
    create: boolean,
    what: string,
    shown: string,
  ): Promise<Folder> {
    const { fsp: p, fs: f, path } = platform();
    const at = this.#at(parent, name);
    const make = () =>
      p.mkdir(at).catch((e) => (errno(e) === 'EEXIST' ? undefined : Promise.reject(e)));
    const notFolder = async () => {
      const st = await p.lstat(at).catch(() => null);
      return refused(
        what,
        `${shown} in the target is ${st && !st.isFile() ? kind(st) : 'not a folder'}`,
      );
    };
    if (!folderHandles()) {
      let st = await p
        .lstat(at)
        .catch((e) => (errno(e) === 'ENOENT' && create ? null : Promise.reject(e)));
      if (!st) {
        await make();
        st = await p.lstat(at);
      }
      if (!st.isDirectory()) throw await notFolder();
      return folder(null, at, at, shown);
    }
    // O_DIRECTORY: a named pipe there fails the open rather than blocking it.
    const flags = f.constants.O_RDONLY | f.constants.O_DIRECTORY | f.constants.O_NOFOLLOW;
    for (let made = false; ; made = true) {
      try {
        return await folder(await p.open(at, flags), at, path.join(parent.shown, name), shown);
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

  /**
   * The names in the folder at `parts`, in code-unit order. They are read as
   * bytes: a name that is not UTF-8 is refused, never read as another name.
   */
  list(parts: string[], what: string): Promise<string[]> {
    return this.#inCallerTerms(async () => {
      const dir = await this.dir(parts, false, what);
      const shownPrefix = parts.map((p) => `${p}/`).join('');
      const names: string[] = [];
      const turns = new Turns(ENTRIES_PER_TURN);
      for (const name of await platform().fsp.readdir(dir.base, { encoding: 'buffer' })) {
        names.push(utf8Name(name, shownPrefix));
        await turns.after();
      }
      return names.sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
    });
  }

  /** What is at `parts`, itself and not what a link there names. */
  lstat(parts: string[], what: string): Promise<Stats> {
    return this.#inCallerTerms(async () => {
      const dir = await this.dir(parts.slice(0, -1), false, what);
      return platform().fsp.lstat(this.#at(dir, parts[parts.length - 1]));
    });
  }

  /** The regular file at `parts`, opened for reading. */
  openFile(parts: string[], what: string): Promise<{ handle: FileHandle; st: Stats }> {
    return this.#inCallerTerms(async () => {
      const dir = await this.dir(parts.slice(0, -1), false, what);
      return openReading(this.#at(dir, parts[parts.length - 1]), what);
    });
  }

  /**
   * Writes the file at `parts` with `mode`: `fill` writes a new file beside
   * it, which then takes its name. So a link or a hard link there is never
   * written through, and a failed write leaves what was there before.
   */
  async writeFile<T>(
    parts: string[],
    mode: number,
    fill: (handle: FileHandle) => Promise<T>,
    what: string,
  ): Promise<T> {
    const dir = await this.dir(parts.slice(0, -1), true, what);
    await this.#inCallerTerms(() => this.#replaceable(dir, parts, what));
    const { temp, result } = await this.stage(parts, mode, fill, what);
    try {
      await this.replace(parts, temp, what);
      return result;
    } catch (error) {
      // Its name is this download's own: what is there is the file written.
      const failed = await this.unlinkIn(parts.slice(0, -1), temp).then(
        () => null,
        (e: Error) => (errno(e) === 'ENOENT' ? null : e),
      );
      if (failed && error instanceof Error)
        error.message += `; the file written is left at ${[...parts.slice(0, -1), temp].join('/')} (${failed.message})`;
      throw error;
    }
  }

  /**
   * Runs `make` with the name of a file beside the entry `name`; a file
   * system that cannot hold so long a name gets one without the entry's.
   * Answers the name used.
   */
  async #beside(
    name: string,
    what: 'new' | 'old',
    make: (beside: string) => Promise<unknown>,
  ): Promise<string> {
    const id = `${this.id}-${++this.#serial}`;
    const long = besideName(name, id, what);
    try {
      await make(long);
      return long;
    } catch (error) {
      const short = besideName(name, id, what, 0);
      if (errno(error) !== 'ENAMETOOLONG' || short === long) throw error;
      await make(short);
      return short;
    }
  }

  /**
   * Writes a new file beside the entry at `parts` (whose folder must be
   * there) and answers its name and identity; `fill` writes its bytes. With
   * `inPlace` the file is the entry itself, made only where nothing is. A
   * failure removes it again, and names the entry, not the file beside it.
   * The file is made with `mode` where the process's umask (`umask`, when
   * known) leaves it whole, and is given it afterwards where not.
   */
  async stage<T>(
    parts: string[],
    mode: number,
    fill: (handle: FileHandle) => Promise<T>,
    what: string,
    umask?: number,
    inPlace = false,
  ): Promise<{ temp: string; id: NodeId; result: T }> {
    const { fsp: p, fs: f } = platform();
    const dir = await this.dir(parts.slice(0, -1), false, what);
    const name = parts[parts.length - 1];
    let handle: FileHandle | null = null;
    let at = '';
    const make = async (temp: string) => {
      at = this.#at(dir, temp);
      handle = await p.open(
        at,
        f.constants.O_WRONLY | f.constants.O_CREAT | f.constants.O_EXCL | NOFOLLOW(),
        mode & 0o777,
      );
    };
    let temp = '';
    /**
     * Removes the file cut short, while its name holds it (the node `id`:
     * another download may have put its own there meanwhile); one that
     * cannot be removed, or told from another, is named in `error`.
     */
    const removeCut = async (error: unknown, id: NodeId | null) => {
      const now = await p.lstat(at).catch(() => null);
      const mine = !!now && (id ? sameNode(id, now) : null);
      const failed =
        mine === false || !now
          ? null
          : mine === null
            ? new Error('it could not be told from another file')
            : await p.unlink(at).then(
                () => null,
                (e: Error) => e,
              );
      await this.#afterOwnStep(dir);
      const named = namingEntry(error, this.#shown(parts));
      if (failed && named instanceof Error)
        named.message += `; the part written is left at ${[...parts.slice(0, -1), temp].join('/')} (${failed.message})`;
      return named;
    };
    try {
      temp = inPlace ? (await make(name), name) : await this.#beside(name, 'new', make);
      await this.#afterOwnStep(dir);
      const opened: FileHandle = handle!;
      const result = await fill(opened);
      if (umask === undefined || mode & umask || mode & ~0o777) await opened.chmod(mode);
      const id = idOf(await opened.stat());
      handle = null;
      await opened.close().catch(async (error) => Promise.reject(await removeCut(error, id)));
      return { temp, id, result };
    } catch (error) {
      const open = handle as FileHandle | null;
      if (!open) throw namingEntry(error, this.#shown(parts));
      // Told apart while it is held open: its number is not given to another meanwhile.
      const id = await open.stat().then(idOf, () => null);
      const named = await removeCut(error, id);
      await open.close().catch(() => {});
      throw named;
    }
  }

  /**
   * What is at the entry `parts` (in its folder `dir`): null when nothing;
   * refused unless a regular file, the only kind ever replaced, and unless
   * this user may replace it: in a folder with the sticky bit (a shared one,
   * as /tmp) only the file's or the folder's owner may, and a rename there
   * fails only once the file is set aside.
   */
  async #replaceable(dir: Folder, parts: string[], what: string): Promise<Stats | null> {
    const { fsp: p } = platform();
    const existing = await p
      .lstat(this.#at(dir, parts[parts.length - 1]))
      .catch((e) => (errno(e) === 'ENOENT' ? null : Promise.reject(e)));
    if (existing && !existing.isFile())
      throw refused(what, `${parts.join('/')} in the target is ${kind(existing)}`);
    const user = typeof process.geteuid === 'function' ? process.geteuid() : 0;
    if (existing && user !== 0 && existing.uid !== user) {
      const held = await (dir.handle ? dir.handle.stat() : p.lstat(dir.base));
      if (held.mode & STICKY && held.uid !== user)
        throw refused(
          what,
          `${parts.join('/')} in the target is another user's file in a shared folder, where only its owner may replace it`,
        );
    }
    return existing;
  }

  /** Refuses, before anything is written, a file at `parts` that a download could not replace (see `#replaceable`). */
  async checkReplaceable(parts: string[], what: string): Promise<void> {
    await this.#inCallerTerms(async () =>
      this.#replaceable(await this.dir(parts.slice(0, -1), false, what), parts, what),
    );
  }

  /**
   * Gives the file `temp`, written beside the entry at `parts`, the entry's
   * name. What is there is checked again just before: a write can take long,
   * and a link, a folder, a named pipe, a socket or a device put there
   * meanwhile is not replaced.
   */
  replace(parts: string[], temp: string, what: string): Promise<void> {
    return this.#inCallerTerms(async () => {
      const dir = await this.dir(parts.slice(0, -1), false, what);
      await this.#replaceable(dir, parts, what);
      await platform()
        .fsp.rename(this.#at(dir, temp), this.#at(dir, parts[parts.length - 1]))
        .catch((error) => Promise.reject(namingEntry(error, this.#shown(parts))));
      await this.#afterOwnStep(dir);
    });
  }

  /**
   * As `replace`, but a file that was there is first set aside, beside it
   * under a name of its own, which is answered with its identity (null when
   * nothing was there): it can be put back until the caller removes it.
   * Where the file system makes hard links it keeps its own name too until
   * the new file takes it, so the entry's name is never empty. A failure
   * leaves it at its name, or says where it is. `staged` is the identity of
   * the new file; answered as the move left it, with the one set aside.
   */
  place(
    parts: string[],
    temp: string,
    what: string,
    staged: NodeId,
  ): Promise<{ aside: string | null; original: NodeId | null; placed: NodeId }> {
    return this.#inCallerTerms(async () => {
      const { fsp: p } = platform();
      const dir = await this.dir(parts.slice(0, -1), false, what);
      const name = parts[parts.length - 1];
      const at = this.#at(dir, name);
      const shown = this.#shown(parts);
      const folderParts = parts.slice(0, -1);
      const changed = () =>
        refused(what, `${parts.join('/')} in the target changed while it was being replaced`);
      const existing = await this.#replaceable(dir, parts, what).catch((error) =>
        Promise.reject(namingEntry(error, shown)),
      );
      if (!existing) {
        await p
          .rename(this.#at(dir, temp), at)
          .catch((error) => Promise.reject(namingEntry(error, shown)));
        await this.#afterOwnStep(dir);
        return { aside: null, original: null, placed: await identityNow(staged, at) };
      }
      let linked = true;
      const aside = await this.#beside(name, 'old', (beside) =>
        p.link(at, this.#at(dir, beside)).catch((error) => {
          if (errno(error) === 'ENAMETOOLONG' || !NO_LINK.has(errno(error) ?? '')) throw error;
          linked = false;
          return p.rename(at, this.#at(dir, beside));
        }),
      ).catch((error) =>
        Promise.reject(errno(error) === 'ENOENT' ? changed() : namingEntry(error, shown)),
      );
      await this.#afterOwnStep(dir);
      const asideAt = this.#at(dir, aside);
      const asideShown = [...folderParts, aside].join('/');
      /** Takes the setting aside back: the file is at its own name only, or the error says where it is. */
      const undoSetAside = async (error: unknown) => {
        const failed = await (linked ? p.unlink(asideAt) : p.rename(asideAt, at)).then(
          () => null,
          (e: unknown) => e,
        );
        await this.#afterOwnStep(dir);
        if (failed && error instanceof Error) {
          error.message += linked
            ? `; a second name of ${parts.join('/')} is left at ${asideShown} (${(failed as Error).message})`
            : `; ${parts.join('/')} could not be put back: it is now at ${asideShown} (${(failed as Error).message})`;
        }
        return error;
      };
      // Only the file checked is set aside: one swapped in between the check and the move goes back. (Setting it aside changed its change time.)
      const setAside = await p
        .lstat(asideAt)
        .catch(async (error: unknown) =>
          Promise.reject(await undoSetAside(namingEntry(error, shown))),
        );
      if (!sameInode(setAside, existing)) throw await undoSetAside(changed());
      await p
        .rename(this.#at(dir, temp), at)
        .catch(async (error) => Promise.reject(await undoSetAside(namingEntry(error, shown))));
      await this.#afterOwnStep(dir);
      // Each node's change time as these moves left it: the one set aside lost a name, the new one was moved.
      return {
        aside,
        original: await identityNow(idOf(setAside), asideAt),
        placed: await identityNow(staged, at),
      };
    });
  }

  /**
   * Makes the folder at `parts` (its parent must be there) with `mode`;
   * answers whether it did: a folder that someone else made there first is
   * theirs. One it made is told to `onMade`, with its identity, before
   * anything else can fail. Either way it must be a folder now, not a link.
   */
  makeDir(
    parts: string[],
    mode: number,
    what: string,
    onMade: (id: NodeId) => void | Promise<void>,
  ): Promise<boolean> {
    return this.#inCallerTerms(async () => {
      const { fsp: p } = platform();
      const parent = await this.dir(parts.slice(0, -1), false, what);
      const at = this.#at(parent, parts[parts.length - 1]);
      const made = await p.mkdir(at, mode).then(
        () => true,
        (error) => (errno(error) === 'EEXIST' ? false : Promise.reject(error)),
      );
      if (made) {
        await this.#afterOwnStep(parent);
        const st = await p.lstat(at).catch(async (error) => {
          // Not known by its identity, it cannot be taken back later: it goes now, where it is still empty.
          await p.rmdir(at).catch(() => {});
          await this.#afterOwnStep(parent);
          throw error;
        });
        if (st.isDirectory()) {
          this.#ids?.set(parts.join('/'), idOf(st));
          await onMade(idOf(st));
        }
      }
      await this.#dir(parts, false, what);
      return made;
    }, this.#shown(parts));
  }

  /**
   * Whether the target, and each folder reached below it, is still at its
   * place: renamed or removed meanwhile, what is written into it would not
   * be where it was meant to go. A look that fails otherwise (no right to
   * look, no descriptor left) is that failure, not a move.
   */
  async stillPlaced(): Promise<boolean> {
    const { fsp: p } = platform();
    const gone = (error: unknown) =>
      notThere(error) || (error instanceof QuarnvaleError && error.code === 'file_interrupted')
        ? null
        : Promise.reject(error);
    if (this.#root.handle) {
      // The target itself may be named through a link: what the caller's path names now.
      const [held, named] = await Promise.all([
        this.#root.handle.stat(),
        p.stat(this.#root.shown).catch(gone),
      ]);
      if (!sameInode(held, named)) return false;
    }
    const turns = new Turns(ENTRIES_PER_TURN);
    for (const [shown, id] of this.#ids ?? []) {
      await turns.after();
      const parts = shown.split('/');
      // The parent was checked before its child (it was reached first); reached again by its path, it is checked again.
      const parent = await this.#inCallerTerms(() =>
        this.#dir(parts.slice(0, -1), false, shown),
      ).catch(gone);
      if (
        !parent ||
        !sameInode(
          id,
          await this.#inCallerTerms(() => p.lstat(this.#at(parent, parts[parts.length - 1]))).catch(
            gone,
          ),
        )
      )
        return false;
    }
    return true;
  }

  /** Renames `from` to `to` in the folder at `parts`. */
  async renameIn(parts: string[], from: string, to: string): Promise<void> {
    const dir = await this.dir(parts, false, parts.join('/'));
    await platform().fsp.rename(this.#at(dir, from), this.#at(dir, to));
    await this.#afterOwnStep(dir);
  }

  /** Removes the file `name` from the folder at `parts`. */
  async unlinkIn(parts: string[], name: string): Promise<void> {
    const dir = await this.dir(parts, false, parts.join('/'));
    await platform().fsp.unlink(this.#at(dir, name));
    await this.#afterOwnStep(dir);
  }

  /**
   * The folder at `parts`, found by its identity where it was renamed in its
   * parent; and what `name` in it is now (null where nothing is). Null when
   * the folder is not there; a folder that cannot be looked at fails.
   */
  async #lookInFolder(
    parts: string[],
    name: string,
  ): Promise<{ dir: Folder; at: string; now: Stats | null } | null> {
    const dir = await this.#dir(parts, false, parts.join('/'), true);
    if (!dir) return null;
    const at = this.#at(dir, name);
    return {
      dir,
      at,
      now: await platform()
        .fsp.lstat(at)
        .catch((e) => (errno(e) === 'ENOENT' ? null : Promise.reject(e))),
    };
  }

  /**
   * Removes the file `name` from the folder at `parts`, only while it is
   * the node `id`. Answers whether nothing of it is left there: false when
   * the name holds another node now (someone else's), or its folder is not
   * found.
   */
  removeOwn(parts: string[], name: string, id: NodeId): Promise<boolean> {
    return this.#inCallerTerms(async () => {
      const own = await this.#lookInFolder(parts, name);
      if (!own) return false;
      if (!own.now) return true;
      if (!sameNode(own.now, id)) return false;
      await platform().fsp.unlink(own.at);
      await this.#afterOwnStep(own.dir);
      return true;
    });
  }

  /**
   * Puts the file set aside as `aside` (the node `original`) back at `name`
   * in the folder at `parts`, only while that name holds the node `placed`
   * (or nothing), and `aside` is still that file. Answers true when it did,
   * else why not.
   */
  putBack(
    parts: string[],
    aside: string,
    name: string,
    original: NodeId,
    placed: NodeId,
  ): Promise<true | string> {
    return this.#inCallerTerms(async () => {
      const { fsp: p } = platform();
      const own = await this.#lookInFolder(parts, name);
      if (!own) return `its folder ${parts.join('/') || '.'} is no longer in the target`;
      if (own.now && !sameNode(own.now, placed))
        return `${[...parts, name].join('/')} holds another file now`;
      const asideAt = this.#at(own.dir, aside);
      if (
        !sameNode(
          original,
          await p.lstat(asideAt).catch((e) => (errno(e) === 'ENOENT' ? null : Promise.reject(e))),
        )
      )
        return `${[...parts, aside].join('/')} holds another file now`;
      await p.rename(asideAt, own.at);
      await this.#afterOwnStep(own.dir);
      return true;
    });
  }

  /**
   * Removes the empty folder at `parts`, only while it is the node `id` (as
   * our last step in it left it), found in its parent where it was renamed
   * there. Answers whether nothing of it is left.
   */
  removeOwnDir(parts: string[], id: NodeId): Promise<boolean> {
    return this.#inCallerTerms(async () => {
      const { fsp: p } = platform();
      const parent = await this.#dir(parts.slice(0, -1), false, parts.join('/'), true);
      if (!parent) return false;
      const key = parts.join('/');
      const own = this.#ids?.get(key) ?? id;
      const name = parts[parts.length - 1];
      const look = (at: string) =>
        p.lstat(this.#at(parent, at)).catch((e) => (notThere(e) ? null : Promise.reject(e)));
      const at = sameInode(own, await look(name)) ? name : await this.#seek(parent, own);
      if (at === null || !sameNode(own, await look(at))) return false;
      // Its handle, where it is held, is let go first.
      if (this.#chain.length >= parts.length) await this.#trim(parts.length - 1);
      await p.rmdir(this.#at(parent, at));
      await this.#afterOwnStep(parent);
      this.#ids?.delete(key);
      return true;
    }, this.#shown(parts));
  }

  /** The names in the target itself, as they are (a name that is not UTF-8 is read lossily: it is never one of ours). */
  rootNames(): Promise<string[]> {
    return this.#inCallerTerms(() => platform().fsp.readdir(this.#root.base));
  }

  /** Runs `work` with the path of `name` in the target itself, through the folder held open; its errors name the caller's paths. */
  inTarget<T>(name: string, work: (at: string) => Promise<T>): Promise<T> {
    return this.#inCallerTerms(() => work(this.#at(this.#root, name)));
  }

  /** The target's own identity and mode. */
  async rootStat(): Promise<Stats> {
    return this.#root.handle ? this.#root.handle.stat() : platform().fsp.stat(this.#root.base);
  }

  /** A new file `name` in the target, only the owner's, opened for writing. */
  createInRoot(name: string): Promise<FileHandle> {
    const { fsp: p, fs: f } = platform();
    return this.#inCallerTerms(async () => {
      const handle = await p.open(
        this.#at(this.#root, name),
        f.constants.O_WRONLY | f.constants.O_CREAT | f.constants.O_EXCL | NOFOLLOW(),
        0o600,
      );
      await this.#afterOwnStep(this.#root);
      return handle;
    });
  }

  /**
   * Sets the mode of the folder at `parts` through its handle. With `find`
   * (taking a download back), it is found by its identity where it was
   * renamed in its parent, and left as it is unless it is still the node
   * our last step in it left.
   */
  setMode(parts: string[], mode: number, what: string, find = false): Promise<void> {
    return this.#inCallerTerms(async () => {
      const dir = find
        ? await this.#dir(parts, false, what, true)
        : await this.#dir(parts, false, what);
      if (!dir) return;
      if (find && !sameNode(this.#ids?.get(parts.join('/')) ?? null, await this.#idOf(dir))) return;
      if (dir.handle) await dir.handle.chmod(mode);
      else await platform().fsp.chmod(dir.base, mode);
      await this.#afterOwnStep(dir);
    }, this.#shown(parts));
  }
}

/** Writes all of `bytes` at the handle's position. */
export async function writeAll(handle: FileHandle, bytes: Uint8Array): Promise<void> {
  for (let done = 0; done < bytes.length;)
    done += (await handle.write(bytes, done, bytes.length - done)).bytesWritten;
}
