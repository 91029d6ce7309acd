// One directory download the archive way, in a process of its own: a lowered
// descriptor limit, another user or a kill applies to it alone. Its one
// argument is JSON: the target, the archive's entries (path, mode, and data
// for a file), `failMode`, the name of a folder whose final mode fails, and
// `pause`, the step before which it prints "paused" and waits to be killed:
// the first rename, or the first mode given to a folder. It prints the
// result, or the error's code and message, as JSON.
import { createRequire, syncBuiltinESMExports } from 'node:module';
import { sandboxWith } from './fake-sandbox';
import { END_BYTES, header, padding } from '../../src/lib/client/tar';

interface Job {
  target: string;
  entries: [string, number, string?][];
  failMode?: string;
  pause?: 'rename' | 'chmod';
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
if (job.failMode || job.pause === 'chmod') {
  const { O_DIRECTORY } = (await import('node:fs')).constants;
  const open = fsp.open;
  fsp.open = (async (...args: Parameters<typeof open>) => {
    const handle = await open(...args);
    const at = String(args[0]);
    // A folder's final mode fails: the download fails after its folders took their modes.
    if (job.failMode && (at.endsWith(`/${job.failMode}`) || (await fsp.realpath(at).catch(() => '')).endsWith(`/${job.failMode}`))) {
      handle.chmod = () => Promise.reject(Object.assign(new Error('EPERM: operation not permitted, fchmod'), { code: 'EPERM', syscall: 'fchmod' }));
    }
    if (job.pause === 'chmod' && typeof args[1] === 'number' && args[1] & O_DIRECTORY) handle.chmod = paused;
    return handle;
  }) as typeof open;
}
if (job.pause === 'rename') fsp.rename = paused;
syncBuiltinESMExports();

const entries = [...job.entries];
for (let i = 0; i < (job.folders ?? 0); i++) entries.push([`d${i}`, 0o755], [`d${i}/f`, 0o644, `${i}`]);
const pieces: Uint8Array[] = [];
for (const [path, mode, data] of entries) {
  const bytes = new TextEncoder().encode(data ?? '');
  pieces.push(header(path, bytes.length, mode, data === undefined ? '5' : '0'), bytes, new Uint8Array(padding(bytes.length)));
}
pieces.push(new Uint8Array(END_BYTES));
const tar = new Uint8Array(Buffer.concat(pieces));

const { sandbox } = await sandboxWith((req, path) => (path.startsWith('A:/_quarnvale/files/archive') ? new Response(tar) : undefined));
try {
  console.log(JSON.stringify({ result: await sandbox.files.downloadDir('d', job.target) }));
} catch (error) {
  const { code, message } = error as { code?: string; message?: string };
  console.log(JSON.stringify({ error: { code, message } }));
}
