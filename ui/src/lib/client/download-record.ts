// A download's record of the folders it makes that are to take a mode at the
// end, kept in its target while it runs; and the folders of downloads killed
// before their end, taken from their records once their processes are gone.
import type { FileHandle } from 'node:fs/promises';
import type { Extracted } from './extract';
import { LocalTree, idOf, platform, sameNode, writeAll, type NodeId } from './local-paths';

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
 * when the download ends, either way: one that cannot be is named.
 */
export class DownloadRecord {
  #handle: FileHandle | null = null;
  readonly name: string;

  constructor(readonly tree: LocalTree) {
    this.name = recordName(tree);
  }

  async made(path: string, id: NodeId, mode: number | undefined): Promise<void> {
    if (mode === undefined) return;
    if (!this.#handle) {
      this.#handle = await this.tree.createInRoot(this.name);
      await this.#line({ download: this.tree.id, ...(await thisProcess()) });
    }
    await this.#line({ made: path, dev: id.dev, ino: id.ino, born: id.birthtimeMs, changed: id.ctimeMs, mode });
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
    const gone = await this.tree.removeOwn([], this.name, idOf(st)).catch((error: Error) => error.message);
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
export async function leftByKilled(tree: LocalTree, paths: Map<string, Extracted>): Promise<{ folders: { e: Extracted; prior: number }[]; records: { name: string; id: NodeId }[] }> {
  const folders: { e: Extracted; prior: number }[] = [];
  const records: { name: string; id: NodeId }[] = [];
  for (const name of await tree.rootNames()) {
    if (!RECORD.test(name) || name === recordName(tree)) continue;
    const read = await readRecord(tree, name).catch(() => null);
    if (!read || !(await ended(read.lines[0] ?? {}))) continue;
    let allTaken = true;
    for (const line of read.lines.slice(1)) {
      const e = typeof line.made === 'string' ? paths.get(line.made) : undefined;
      const st = e ? await (e.parts.length ? tree.lstat(e.parts, e.path) : tree.rootStat()).catch(() => null) : null;
      // A folder that is gone, or is another now, is nothing more to tell.
      if (e && !sameNode({ dev: line.dev as number, ino: line.ino as number, birthtimeMs: line.born as number, ctimeMs: line.changed as number }, st)) continue;
      if (e?.type === 'dir' && e.mode !== undefined && st!.isDirectory()) {
        if (!folders.some((f) => f.e === e)) folders.push({ e, prior: st!.mode & 0o7777 });
      } else allTaken = false;
    }
    if (allTaken) records.push({ name, id: read.id });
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
