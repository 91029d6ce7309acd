// A download's record of the folders it makes that are to take a mode at the
// end, kept in its target while it runs; and the folders of downloads killed
// before their end, taken from their records once their processes are gone.
import type { FileHandle } from 'node:fs/promises';
import { QuarnvaleError, refused } from './errors';
import type { Extracted } from './extract';
import { LocalTree, idOf, platform, sameNode, writeAll, type NodeId } from './local-paths';

/** This process as the system knows it: its host, its id, and when it started (its id alone is given again later). */
async function thisProcess(): Promise<{ host: string; pid: number; started: string | null }> {
  return {
    host: platform().os.hostname(),
    pid: process.pid,
    started: await startedAt(process.pid),
  };
}

/** When the process `pid` started, in clock ticks since the system did, where the system says. */
async function startedAt(pid: number): Promise<string | null> {
  const text = await platform()
    .fsp.readFile(`/proc/${pid}/stat`, 'latin1')
    .catch(() => null);
  return text?.slice(text.lastIndexOf(')') + 2).split(' ')[19] ?? null;
}

/** Whether the process that wrote a record is provably gone: on this host, and no process has its id, or not since then. */
async function ended(owner: {
  host?: unknown;
  pid?: unknown;
  started?: unknown;
}): Promise<boolean> {
  if (
    owner.host !== platform().os.hostname() ||
    typeof owner.pid !== 'number' ||
    !Number.isSafeInteger(owner.pid) ||
    owner.pid <= 0
  )
    return false;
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

/** Runs work in turn with the other downloads into the target (under its lock). */
export type InTurn = <T>(work: () => Promise<T>) => Promise<T>;

/** The codes of a target where this user may make no file (only folders in it): the download goes on without a record. */
const NO_RECORD = new Set(['EACCES', 'EPERM']);

/** The name of the record of the download that writes into `tree`. */
const recordName = (tree: LocalTree) => `.${tree.id}.download`;

/**
 * A download's record, in its target, of the folders it made that are to
 * take a mode at the end: a download killed before then leaves them open to
 * their owner, and its record says whose they are and what they were to
 * be. It is the hidden file ".<download id>.download", a line of JSON each:
 * first the process that writes it (`download`, `host`, `pid`, `started`),
 * then each folder (`made`, its path below the target, "" for the target;
 * its `dev`, `ino`, `born` and `changed`, its change time when made; its
 * `mode`). It is written only when a folder is made with a mode, and removed
 * when the download ends, either way: one that cannot be is named. It is
 * made with its first line in turn with the other downloads: one found
 * without it, in turn, was left by a download killed as it made it. A target
 * where this user may make no file gets none: the download goes on without.
 */
export class DownloadRecord {
  #handle: FileHandle | null = null;
  #none = false;
  readonly name: string;

  constructor(
    readonly tree: LocalTree,
    readonly inTurn: InTurn,
  ) {
    this.name = recordName(tree);
  }

  /** Makes the record, with its first line, before the first folder it is to name is made. */
  async open(): Promise<void> {
    if (this.#handle || this.#none) return;
    const owner = await thisProcess();
    await this.inTurn(async () => {
      this.#handle = await this.tree
        .createInRoot(this.name)
        .catch((error: NodeJS.ErrnoException) =>
          NO_RECORD.has(error.code ?? '') ? null : Promise.reject(error),
        );
      if (this.#handle) await this.#line({ download: this.tree.id, ...owner });
    });
    this.#none = !this.#handle;
  }

  async made(path: string, id: NodeId, mode: number | undefined): Promise<void> {
    if (mode === undefined) return;
    await this.open();
    if (this.#handle)
      await this.#line({
        made: path,
        dev: id.dev,
        ino: id.ino,
        born: id.birthtimeMs,
        changed: id.ctimeMs,
        mode,
      });
  }

  #line(value: object): Promise<void> {
    return writeAll(this.#handle!, new TextEncoder().encode(`${JSON.stringify(value)}\n`));
  }

  /** Removes the record; answers what is left, as a clause for a message, where it cannot be. */
  async end(): Promise<string | null> {
    const handle = this.#handle;
    if (!handle) return null;
    this.#handle = null;
    const left = (why: string) => `its record ${this.name} is left in the target (${why})`;
    const st = await handle.stat().catch((error: Error) => error);
    await handle.close().catch(() => {});
    if (st instanceof Error) return left(st.message);
    const gone = await this.tree
      .removeOwn([], this.name, idOf(st))
      .catch((error: Error) => error.message);
    return gone === true ? null : left(gone || 'it holds another file now');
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
export async function leftByKilled(
  tree: LocalTree,
  paths: Map<string, Extracted>,
  inTurn: InTurn,
): Promise<{
  folders: { e: Extracted; prior: number }[];
  records: { name: string; id: NodeId }[];
}> {
  const folders: { e: Extracted; prior: number }[] = [];
  const records: { name: string; id: NodeId }[] = [];
  for (const name of await tree.rootNames()) {
    if (!RECORD.test(name) || name === recordName(tree)) continue;
    let read = await readRecord(tree, name);
    if (read && !read.lines.length) {
      // Read again in turn: one still without its first line is a killed download's, and says nothing.
      await inTurn(async () => {
        read = await readRecord(tree, name);
        if (read && !read.lines.length) await tree.removeOwn([], name, read.id);
      });
      continue;
    }
    if (!read || !(await ended(read.lines[0]))) continue;
    let allTaken = true;
    for (const line of read.lines.slice(1)) {
      const e = typeof line.made === 'string' ? paths.get(line.made) : undefined;
      const st = e
        ? await (e.parts.length ? tree.lstat(e.parts, e.path) : tree.rootStat()).catch(() => null)
        : null;
      // A folder that is gone, or is another now, is nothing more to tell.
      if (
        e &&
        !sameNode(
          {
            dev: line.dev as number,
            ino: line.ino as number,
            birthtimeMs: line.born as number,
            ctimeMs: line.changed as number,
          },
          st,
        )
      )
        continue;
      if (e?.type === 'dir' && e.mode !== undefined && st!.isDirectory()) {
        if (!folders.some((f) => f.e === e)) folders.push({ e, prior: st!.mode & 0o7777 });
      } else allTaken = false;
    }
    if (allTaken) records.push({ name, id: read.id });
  }
  return { folders, records };
}

/**
 * The lines of the record `name` in the target, where it is this user's;
 * null where it is another user's. A line cut short (the last, where its
 * download was killed as it wrote it) is not one. One that cannot be read
 * is refused, naming it: the folders it may name would stay as they are,
 * and nobody would know why.
 */
async function readRecord(
  tree: LocalTree,
  name: string,
): Promise<{ lines: Record<string, unknown>[]; id: NodeId } | null> {
  // A node of that name that is no regular file is no record.
  const opened = await tree
    .openFile([name], name)
    .catch((error: unknown) => (error instanceof QuarnvaleError ? null : Promise.reject(error)));
  if (!opened) return null;
  const { handle, st } = opened;
  const unreadable = (why: string) =>
    refused(
      tree.shownRoot,
      `the download record ${name} in it cannot be read (${why}); it may be removed while no download into it runs`,
    );
  try {
    if (typeof process.getuid === 'function' && st.uid !== process.getuid()) return null;
    if (st.size > RECORD_BYTES) throw unreadable(`it is over ${RECORD_BYTES} bytes`);
    const text = new TextDecoder('utf-8', { fatal: true })
      .decode(await handle.readFile())
      .split('\n');
    text.pop();
    const lines = text.map((line, i) => {
      let value: unknown = null;
      try {
        value = JSON.parse(line);
      } catch {
        // Told below.
      }
      if (
        !value ||
        typeof value !== 'object' ||
        Array.isArray(value) ||
        (i === 0) !== 'download' in value
      )
        throw unreadable(`line ${i + 1} is not one of its lines`);
      return value as Record<string, unknown>;
    });
    return { lines, id: idOf(st) };
  } catch (error) {
    throw error instanceof TypeError ? unreadable('it is not UTF-8') : error;
  } finally {
    await handle.close().catch(() => {});
  }
}
