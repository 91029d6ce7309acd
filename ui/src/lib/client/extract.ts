// A directory download written below its target all or nothing: its entries
// checked against each other and the target before the first write, written,
// put in their places, given their modes; and on any failure, taken back.
import type { FileHandle } from 'node:fs/promises';
import { QuarnvaleError, refused } from './errors';
import { LOCK_NAME, lockTarget, type TargetLock } from './download-lock';
import { DownloadRecord, leftByKilled } from './download-record';
import { ENTRIES_PER_TURN, Turns } from './event-turns';
import { LocalTree, idOf, kind, platform, sameInode, sameNode, type NodeId } from './local-paths';

/** Set-user and set-group bits are not taken from a sandbox onto this machine. */
export const localMode = (mode: number) => mode & 0o1777;

/** One entry of a directory download. */
export interface Extracted {
  /** The entry as its source names it, for messages. */
  path: string;
  /** Its place below the target; none for the target itself. */
  parts: string[];
  type: 'file' | 'dir';
  /** A file's mode; a folder's, which it takes only when the download makes it. */
  mode?: number;
  /** Writes a file's bytes; one function may serve many entries. */
  fill?: (handle: FileHandle, e: Extracted) => Promise<unknown>;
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
  const twice = (e: Extracted, shown: string) =>
    refused(e.path, `the download holds ${shown} both as a file and as a folder`);
  const turns = new Turns(ENTRIES_PER_TURN);
  for (const e of entries) {
    await turns.after();
    for (let i = 1; i <= e.parts.length; i++) {
      const joined = e.parts.slice(0, i).join('/');
      // Kept as the entry's own path where it is the same, not held twice.
      const shown = joined === e.path ? e.path : joined;
      const type = i === e.parts.length ? e.type : 'dir';
      const had = paths.get(shown);
      if (had && had.type !== type) throw twice(e, shown);
      if (!had || i === e.parts.length)
        paths.set(
          shown,
          i === e.parts.length ? e : { path: e.path, parts: e.parts.slice(0, i), type },
        );
    }
    if (!e.parts.length) paths.set('', e);
  }
  return paths;
}

/**
 * Refuses a path the target already holds as something else than the
 * download makes there (or as a link); answers the paths it does not hold.
 */
async function newPaths(tree: LocalTree, paths: Map<string, Extracted>): Promise<Set<string>> {
  const out = new Set<string>();
  const turns = new Turns(ENTRIES_PER_TURN);
  for (const [shown, e] of paths) {
    if (!shown) continue;
    await turns.after();
    if (out.has(e.parts.slice(0, -1).join('/'))) {
      out.add(shown);
      continue;
    }
    const st = await tree
      .lstat(e.parts, e.path)
      .catch((error) => (missing(error) ? null : Promise.reject(unholdableName(error, e))));
    const clash = !st
      ? null
      : st.isSymbolicLink()
        ? 'is a symbolic link'
        : e.type === 'dir'
          ? st.isDirectory()
            ? null
            : st.isFile()
              ? 'is not a folder'
              : `is ${kind(st)}`
          : st.isDirectory()
            ? 'is a folder'
            : st.isFile()
              ? null
              : `is ${kind(st)}`;
    if (clash) throw refused(e.path, `${shown} in the target ${clash}`);
    if (!st) out.add(shown);
    else if (e.type === 'file') await tree.checkReplaceable(e.parts, e.path);
  }
  return out;
}

/** A name the target's file system cannot hold, found by looking it up: refused before anything is written. */
function unholdableName(error: unknown, e: Extracted): unknown {
  const code = (error as NodeJS.ErrnoException | null)?.code;
  if (code === 'ENAMETOOLONG')
    return refused(e.path, 'its name is longer than the file system of the target allows');
  if (code === 'EINVAL' || code === 'EILSEQ')
    return refused(e.path, `the file system of the target cannot hold its name (${code})`);
  return error;
}

/**
 * Refuses a new path whose name the target's file system cannot hold. Its
 * name is looked up in the nearest folder that is there, on the same file
 * system (`look` looks a name up there, its errors naming the caller's
 * paths): a name too long fails the lookup as it would fail the write. A
 * name no longer than one that fitted there is not looked up again.
 */
async function nameable(
  paths: Map<string, Extracted>,
  news: Set<string>,
  look: (parts: string[], name: string, e: Extracted) => Promise<unknown>,
): Promise<void> {
  const fitted = new Map<string, number>();
  // The folder that is there for each new folder's entries, by that folder's path.
  const base = new Map<string, string[]>();
  const turns = new Turns(ENTRIES_PER_TURN);
  for (const shown of news) {
    await turns.after();
    const e = paths.get(shown)!;
    const folder = e.parts.slice(0, -1);
    const key = folder.join('/');
    const there = news.has(key) ? base.get(key)! : folder;
    if (e.type === 'dir') base.set(shown, there);
    const name = e.parts[e.parts.length - 1];
    const bytes = Buffer.byteLength(name);
    const within = there.join('/');
    if (bytes <= (fitted.get(within) ?? 0)) continue;
    await look(there, name, e).catch((error) =>
      missing(error) ? null : Promise.reject(unholdableName(error, e)),
    );
    fitted.set(within, bytes);
  }
}

/** The process's umask, where the system tells it without changing it. */
async function currentUmask(): Promise<number | undefined> {
  const status = await platform()
    .fsp.readFile('/proc/self/status', 'latin1')
    .catch(() => '');
  const found = /^Umask:\s*([0-7]+)$/m.exec(status);
  return found ? parseInt(found[1], 8) : undefined;
}

/** Folders are made open to their owner while they are filled, and no more open to others than at the end. */
const fillingMode = (mode: number | undefined) =>
  mode === undefined ? 0o777 : (mode & 0o777) | 0o700;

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
export async function extract(local: string, entries: Extracted[]): Promise<void> {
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
  const done: Done = {
    made: [],
    written: [],
    staged: [],
    placed: [],
    adopted: [],
    finishing: false,
  };
  let record: DownloadRecord | null = null;
  let killed: { name: string; id: NodeId }[] = [];
  let lock = null as TargetLock | null;
  /** The target's lock, taken once no other download into it holds it. */
  const lockOf = (into: LocalTree) =>
    into.inTarget(LOCK_NAME, (at) => lockTarget(local, at, into.rootId!));
  /** Takes the lock for the download's last moves and its undo, which go in turn with other downloads'. */
  const takeLock = async (into: LocalTree) => (lock ??= await lockOf(into));
  /** Runs `work` in turn with other downloads: under the lock this one holds, or one taken for it alone. */
  const inTurn =
    (into: LocalTree) =>
    async <T>(work: () => Promise<T>): Promise<T> => {
      if (lock) return work();
      const brief = await lockOf(into);
      try {
        return await work();
      } finally {
        await brief.release().catch(() => {});
      }
    };
  /** Lets the lock go; answers, where it stays (to go stale), a clause that says so. */
  const releaseLock = async () => {
    const failed = await lock?.release().then(
      () => null,
      (error: Error) => error,
    );
    lock = null;
    return failed
      ? `the lock that keeps other downloads out (${LOCK_NAME}) is left until it goes stale (${failed.message})`
      : null;
  };
  try {
    if (tree)
      ({ folders: done.adopted, records: killed } = await leftByKilled(tree, paths, inTurn(tree)));
    let news = tree ? await newPaths(tree, paths) : new Set(paths.keys());
    news.delete('');
    if (tree)
      await nameable(paths, news, (parts, name, e) => tree!.lstat([...parts, name], e.path));
    else {
      let there = path.resolve(local);
      while (
        !(await p.stat(there).then(
          (st) => st.isDirectory(),
          () => false,
        )) &&
        there !== path.dirname(there)
      )
        there = path.dirname(there);
      await nameable(paths, news, (parts, name) => p.lstat(path.join(there, name)));
      first = await p.mkdir(path.dirname(local), { recursive: true });
      if (
        await p.mkdir(local, fillingMode(root?.mode)).then(
          () => true,
          (error) =>
            (error as NodeJS.ErrnoException).code === 'EEXIST' ? false : Promise.reject(error),
        )
      ) {
        madeTarget = await p.lstat(local).then(idOf, async (error) => {
          await p.rmdir(local).catch(() => {});
          return Promise.reject(error);
        });
      }
      first ??= madeTarget ? local : undefined;
      tree = await LocalTree.open(local, false, true);
      // Made by someone else meanwhile: it is theirs, and what it holds is checked as any target's.
      if (!madeTarget) news = await newPaths(tree, paths);
    }
    record = new DownloadRecord(tree, inTurn(tree));
    // Made before the first folder it names: a folder made is then named by the very next write.
    if (
      [...news].some(
        (shown) => paths.get(shown)!.type === 'dir' && paths.get(shown)!.mode !== undefined,
      )
    )
      await record.open();
    if (madeTarget) await record.made('', madeTarget, root?.mode);
    const umask = await currentUmask();
    const ours = new Set(madeTarget ? [''] : []);
    for (const [shown, e] of paths) {
      if (!shown) continue;
      if (e.type === 'dir') {
        if (news.has(shown)) {
          await tree.makeDir(e.parts, fillingMode(e.mode), e.path, (id) => {
            done.made.push({ e, id });
            ours.add(shown);
            return record!.made(shown, id, e.mode);
          });
        }
        continue;
      }
      const inPlace = ours.has(e.parts.slice(0, -1).join('/'));
      const { temp, id } = await tree.stage(
        e.parts,
        e.mode ?? 0o600,
        (handle) => e.fill!(handle, e),
        e.path,
        umask,
        inPlace,
      );
      if (inPlace) done.written.push({ e, id });
      else done.staged.push({ e, temp, id });
    }
    const held = await takeLock(tree);
    if (!(await tree.stillPlaced())) throw tree.moved();
    for (const { e, temp, id } of done.staged) {
      held.check();
      const { aside, original, placed } = await tree.place(e.parts, temp, e.path, id);
      done.placed.push({ e, id: placed, aside, original });
    }
    // Last, and in reverse order: a folder made read-only still takes its entries. So do those a killed download made.
    done.finishing = true;
    const finals = new Set([...done.made.map((m) => m.e), ...done.adopted.map((a) => a.e)]);
    const order = [...paths.values()].filter((e) => finals.has(e) && e.parts.length).reverse();
    if (root && (madeTarget || finals.has(root))) order.push(root);
    for (const e of order) {
      held.check();
      if (e.mode !== undefined) await tree.setMode(e.parts, e.mode, e.path);
    }
  } catch (error) {
    const notes: string[] = [];
    if (tree) {
      // Taken back in turn too; where the lock cannot be had (a file system turned read-only), as well as it goes.
      await takeLock(tree).catch(() => null);
      notes.push(...(await undo(tree, done)));
      const left = [await record?.end(), await releaseLock()].filter((clause) => !!clause);
      notes.push(...(left as string[]));
      // The target as our last step in it left it: it is removed only while it has not changed since.
      if (madeTarget && sameInode(madeTarget, tree.rootId)) madeTarget = tree.rootId;
      await tree.close();
    }
    // Said, not hidden: what of the user's could not be put back, and what was not taken back, and why.
    if (notes.length && error instanceof Error) error.message += `; ${notes.join('; ')}`;
    tree = null;
    // The folders made for the target, the target first where the download made it (and it is still that folder).
    const start = path.resolve(madeTarget ? local : path.dirname(local));
    if (!madeTarget || sameNode(madeTarget, await p.lstat(local).catch(() => null))) {
      for (let dir = start; first; dir = path.dirname(dir)) {
        if (
          (await p.rmdir(dir).catch(() => 'kept')) === 'kept' ||
          dir === path.resolve(first) ||
          dir === path.dirname(dir)
        )
          break;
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
      const gone = await tree
        .removeOwn(folder, aside, original!)
        .catch((error: Error) => `${at} (${error.message})`);
      if (gone !== true) left.push(gone || `${at} (it holds another file now)`);
    }
    // The records of killed downloads that this one finished say nothing more.
    for (const { name, id } of killed) await tree.removeOwn([], name, id).catch(() => {});
    const also = [await record?.end(), await releaseLock()].filter(
      (clause) => !!clause,
    ) as string[];
    const said = [
      ...(left.length ? [`files it replaced could not be removed: ${left.join(', ')}`] : []),
      ...also,
    ];
    if (said.length)
      throw new QuarnvaleError(
        0,
        'file_left_behind',
        `${local} was downloaded whole, but ${said.join('; ')}`,
        { left },
      );
  } finally {
    await releaseLock();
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
  const changedSince: string[] = [];
  const kept: string[] = [];
  const failed: string[] = [];
  const attempt = async (shown: string, step: () => Promise<boolean>) => {
    const gone = await step().catch((error: NodeJS.ErrnoException) =>
      error?.code === 'ENOTEMPTY' || error?.code === 'EEXIST'
        ? 'kept'
        : `${shown} (${error?.message})`,
    );
    if (gone === false) changedSince.push(shown);
    else if (gone === 'kept') kept.push(shown);
    else if (gone !== true) failed.push(gone);
  };
  // A made folder may already have its final mode, one that keeps its entries in.
  if (done.finishing) {
    for (const { e } of done.made) await tree.setMode(e.parts, 0o700, e.path, true).catch(() => {});
    for (const { e, prior } of done.adopted)
      await tree
        .setMode(e.parts, prior, e.path)
        .catch((error: Error) => failed.push(`the mode of ${e.path || '.'} (${error.message})`));
  }
  for (const { e, id, aside, original } of [...done.placed].reverse()) {
    const folder = e.parts.slice(0, -1);
    const name = e.parts[e.parts.length - 1];
    if (!aside) await attempt(e.parts.join('/'), () => tree.removeOwn(folder, name, id));
    else {
      const back = await tree
        .putBack(folder, aside, name, original!, id)
        .catch((error: Error) => error.message);
      if (back !== true) stuck.push(`${e.path} (now ${[...folder, aside].join('/')}: ${back})`);
    }
  }
  for (const { e, temp, id } of done.staged.slice(done.placed.length))
    await attempt([...e.parts.slice(0, -1), temp].join('/'), () =>
      tree.removeOwn(e.parts.slice(0, -1), temp, id),
    );
  for (const { e, id } of [...done.written].reverse())
    await attempt(e.parts.join('/'), () =>
      tree.removeOwn(e.parts.slice(0, -1), e.parts[e.parts.length - 1], id),
    );
  for (const { e, id } of [...done.made].reverse())
    await attempt(e.parts.join('/'), () => tree.removeOwnDir(e.parts, id));
  return [
    ...(stuck.length ? [`not put back: ${stuck.join(', ')}`] : []),
    ...(changedSince.length
      ? [`left as they were, no longer what this download put there: ${changedSince.join(', ')}`]
      : []),
    ...(kept.length ? [`folders kept, as they are not empty: ${kept.join(', ')}`] : []),
    ...(failed.length ? [`could not be taken back: ${failed.join(', ')}`] : []),
  ];
}
