// One directory download the archive way, in a process of its own: a lowered
// descriptor limit, another user or a kill applies to it alone. Its one
// argument is JSON: the target, the archive's entries (path, mode, and data
// for a file), `failMode`, the name of a folder whose final mode fails, and
// `pause`, the step before which it prints "paused" and waits to be killed:
// the first rename, the first mode given to a folder, or (after its record is
// made) the record's first line; and `hold`, a name
// before whose first rename it prints "held" and waits for a line on its
// standard input. It prints "waiting" the first time it finds the target's
// lock held by another download. Last, it prints the result, or the error's
// code and message, as JSON.
import { createRequire, syncBuiltinESMExports } from 'node:module';
import { sandboxWith } from './fake-sandbox';
import { archiveOf } from './archive-of';

interface Job {
  target: string;
  entries: [string, number, string?][];
  failMode?: string;
  pause?: 'rename' | 'chmod' | 'record';
  hold?: string;
  /** Folders "<name>/<n>" made in this many, each with one file: a tree wider than the entries list. */
  folders?: number;
}

const job = JSON.parse(process.argv[2]) as Job;

/** Says so, and waits for the kill. */
const paused = () => {
  process.stdout.write('paused\n');
  setInterval(() => {}, 1 << 30);
  return new Promise<never>(() => {});
};

const fsp = createRequire(import.meta.url)('node:fs/promises') as typeof import('node:fs/promises');
if (job.failMode || job.pause === 'chmod' || job.pause === 'record') {
  const { O_DIRECTORY } = (await import('node:fs')).constants;
  const open = fsp.open;
  fsp.open = (async (...args: Parameters<typeof open>) => {
    const handle = await open(...args);
    const at = String(args[0]);
    if (job.pause === 'record' && at.endsWith('.download')) handle.write = paused;
    // A folder's final mode fails: the download fails after its folders took their modes.
    if (
      job.failMode &&
      (at.endsWith(`/${job.failMode}`) ||
        (await fsp.realpath(at).catch(() => '')).endsWith(`/${job.failMode}`))
    ) {
      handle.chmod = () =>
        Promise.reject(
          Object.assign(new Error('EPERM: operation not permitted, fchmod'), {
            code: 'EPERM',
            syscall: 'fchmod',
          }),
        );
    }
    if (job.pause === 'chmod' && typeof args[1] === 'number' && args[1] & O_DIRECTORY)
      handle.chmod = paused;
    return handle;
  }) as typeof open;
}
if (job.pause === 'rename') fsp.rename = paused;
if (job.hold) {
  const rename = fsp.rename;
  let held = false;
  fsp.rename = (async (...args: Parameters<typeof rename>) => {
    if (!held && String(args[1]).endsWith(`/${job.hold}`)) {
      held = true;
      process.stdout.write('held\n');
      await new Promise((resolve) => process.stdin.once('data', resolve));
      process.stdin.pause();
    }
    return rename(...args);
  }) as typeof rename;
}
// The lock is a folder made with the callback API: the first one found there already is another download's.
const fs = createRequire(import.meta.url)('node:fs') as typeof import('node:fs');
const mkdir = fs.mkdir;
let told = false;
fs.mkdir = ((at: string, ...rest: unknown[]) => {
  const done = rest.pop() as (error: NodeJS.ErrnoException | null) => void;
  return (mkdir as (...args: unknown[]) => void)(
    at,
    ...rest,
    (error: NodeJS.ErrnoException | null) => {
      if (!told && error?.code === 'EEXIST' && String(at).endsWith('.quarnvale-downloads.lock')) {
        told = true;
        process.stdout.write('waiting\n');
      }
      done(error);
    },
  );
}) as typeof fs.mkdir;
syncBuiltinESMExports();

const entries: [string, number, string?][] = [...job.entries];
for (let i = 0; i < (job.folders ?? 0); i++)
  entries.push([`d${i}`, 0o755], [`d${i}/f`, 0o644, `${i}`]);
const tar = archiveOf(...entries);

const { sandbox } = await sandboxWith((req, path) =>
  path.startsWith('A:/_quarnvale/files/archive') ? new Response(tar) : undefined,
);
try {
  console.log(JSON.stringify({ result: await sandbox.files.downloadDir('d', job.target) }));
} catch (error) {
  const { code, message } = error as { code?: string; message?: string };
  console.log(JSON.stringify({ error: { code, message } }));
}
