// Directory transfers of the client library against a fake server in a child
// process: event-loop stalls over 100,000 entries both ways, downloadDir of
// 10,000 files of 100 bytes beside a plain Node loop doing the same work,
// both ways, how soon a listing past the entry limit is refused, and the peak
// memory of a download of 100,000 entries beside a plain Node loop, both ways.
// See bench/README.md. Reports; fails on nothing.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { mkdir, open } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { loadavg, tmpdir } from 'node:os';
import { basename, dirname, join, resolve } from 'node:path';
import { monitorEventLoopDelay, performance } from 'node:perf_hooks';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const ui = resolve(here, '../../ui');
const args = process.argv.slice(2);
const option = (name, fallback) => (args.includes(name) ? Number(args[args.indexOf(name) + 1]) : fallback);
const RUNS = option('--runs', 3);
const STALL_RUNS = option('--stall-runs', 3);
const MEMORY_RUNS = option('--memory-runs', 1);
// Only the memory figures.
const MEMORY_ONLY = args.includes('--memory-only');
/** The words after `flag`, up to the next option. */
function wordsAfter(flag) {
  const rest = args.slice(args.indexOf(flag) + 1);
  const end = rest.findIndex((a) => a.startsWith('--'));
  return end < 0 ? rest : rest.slice(0, end);
}
// Only the stalls, of the operations named (all three when none is).
const ONLY = args.includes('--stalls-only') ? wordsAfter('--stalls-only') : null;
const SMALL = 10_000;
const work = mkdtempSync(join(tmpdir(), 'qv-bench-files-'));
// Trees kept between runs, in a folder of the caller's (made there when it has none).
const KEPT = args.includes('--trees') ? resolve(args[args.indexOf('--trees') + 1]) : null;

/** The client library as plain ES modules: each TypeScript file transpiled alone. */
function compileClient() {
  const ts = createRequire(join(ui, 'package.json'))('typescript');
  const src = join(ui, 'src/lib');
  const out = join(work, 'lib');
  const files = [...readdirSync(join(src, 'client')).map((f) => join('client', f)), 'base64.ts'].filter((f) => f.endsWith('.ts'));
  for (const file of files) {
    const { outputText } = ts.transpileModule(readFileSync(join(src, file), 'utf8'), { compilerOptions: { target: ts.ScriptTarget.ES2022, module: ts.ModuleKind.ESNext } });
    const text = outputText.replace(/(from\s+|import\()'(\.{1,2}\/[^']+)'/g, "$1'$2.mjs'");
    mkdirSync(dirname(join(out, file)), { recursive: true });
    writeFileSync(join(out, file.replace(/\.ts$/, '.mjs')), text);
  }
  // Its packages are ui's.
  symlinkSync(join(ui, 'node_modules'), join(out, 'node_modules'));
  return join(out, 'client/index.mjs');
}

/** `count` files of 100 bytes in folders of `per`; answers the folders and files, relative. */
function makeTree(dir, count, per) {
  const folders = [];
  const files = [];
  const kept = existsSync(join(dir, '..', `${basename(dir)}.complete`));
  for (let i = 0; i < count; i++) {
    const folder = `d${String(Math.floor(i / per)).padStart(3, '0')}`;
    if (i % per === 0) {
      if (!kept) mkdirSync(join(dir, folder), { recursive: true });
      folders.push(folder);
    }
    const file = `${folder}/f${String(i % per).padStart(5, '0')}`;
    if (!kept) writeFileSync(join(dir, file), Buffer.alloc(100, 97 + (i % 26)));
    files.push(file);
  }
  // Outside the tree, so that it is no part of what is sent.
  if (!kept) writeFileSync(join(dir, '..', `${basename(dir)}.complete`), '');
  return { folders, files };
}

async function startServer(root) {
  const child = spawn(process.execPath, [join(here, 'server.mjs'), root], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolvePort, reject) => {
    child.stdout.once('data', (d) => resolvePort(Number(String(d).trim())));
    child.once('exit', () => reject(new Error('the fake server ended')));
  });
  return { url: `http://127.0.0.1:${port}`, stop: () => child.kill() };
}

/** The longest the event loop was held while `run` ran, in ms, and the time it took. */
async function watched(run) {
  const h = monitorEventLoopDelay({ resolution: 5 });
  h.enable();
  const start = performance.now();
  let outcome;
  try {
    outcome = { value: await run() };
  } catch (error) {
    outcome = { error };
  }
  const ms = performance.now() - start;
  h.disable();
  return { ...outcome, ms, stall: h.max / 1e6 };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
let serial = 0;
const target = () => join(work, `t${++serial}`);
const clear = (dir) => rmSync(dir, { recursive: true, force: true });

/** The same files written by a plain sequential loop of mkdir, then open, write and close. */
async function plainWrite(dir, tree, bytesOf) {
  await mkdir(dir);
  for (const folder of tree.folders) await mkdir(join(dir, folder));
  for (const file of tree.files) {
    const handle = await open(join(dir, file), 'w');
    await handle.write(await bytesOf(file));
    await handle.close();
  }
}

/** Peak memory of `subject`, alone in a child process: its resident size and its heap, sampled every 10 ms (MB). */
async function peakMemory(lib, url, subject, remote) {
  const dir = target();
  const child = spawn(process.execPath, [join(here, 'memory-child.mjs'), lib, url, subject, remote, dir], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  for await (const piece of child.stdout) out += piece;
  clear(dir);
  return JSON.parse(out);
}

/** Peak memory at 100,000 entries, the library beside a plain loop both ways; and of a refused listing of 300 MiB. */
async function memoryFigures(lib, url) {
  const subjects = ['library, archive', 'plain loop, archive', 'library, file by file', 'plain loop, file by file'];
  const runs = Object.fromEntries(subjects.map((s) => [s, []]));
  for (let run = 0; run < MEMORY_RUNS; run++) {
    for (const subject of subjects) {
      const figure = await peakMemory(lib, url, subject, 'files-large');
      if (figure.error) throw new Error(`${subject}: ${figure.error}`);
      runs[subject].push(figure);
    }
  }
  console.log(`
peak memory, downloadDir of 100,000 entries, each in a process of its own (MB; median of ${MEMORY_RUNS})`);
  const rss = (s) => median(runs[s].map((f) => f.maxRssMb));
  for (const s of subjects) console.log(`  ${s.padEnd(26)} resident ${String(rss(s)).padStart(5)}   heap ${String(median(runs[s].map((f) => f.peakHeapMb))).padStart(5)}   (resident: ${runs[s].map((f) => f.maxRssMb).join(', ')})`);
  console.log(`  ratio, archive              ${(rss('library, archive') / rss('plain loop, archive')).toFixed(2)}`);
  console.log(`  ratio, file by file         ${(rss('library, file by file') / rss('plain loop, file by file')).toFixed(2)}`);
  const fat = await peakMemory(lib, url, 'library, file by file', 'fat');
  console.log(`  a listing of 300 MiB, refused: resident ${fat.maxRssMb}, heap ${fat.peakHeapMb} (${fat.error ?? 'not refused'})`);
}

async function main() {
  const lib = compileClient();
  const { QuarnvaleClient } = await import(pathToFileURL(lib).href);
  const root = KEPT ?? join(work, 'trees');
  if (MEMORY_ONLY) {
    makeTree(join(root, 'files-large'), 99_899, 999);
    const server = await startServer(root);
    try {
      return await memoryFigures(lib, server.url);
    } finally {
      server.stop();
      clear(work);
    }
  }
  const small = ONLY ? null : makeTree(join(root, `files-${SMALL}`), SMALL, 1000);
  // With its 100 folders and the archive's own "./" the large tree is 100,000 entries: the entry limit.
  const large = makeTree(join(root, 'files-large'), 99_899, 999);
  const largeEntries = large.files.length + large.folders.length;
  const server = await startServer(root);
  try {
    const client = new QuarnvaleClient({ url: server.url, key: 'k' });
    const running = await client.sandbox('running', { wake: false });
    const stopped = await client.sandbox('stopped', { wake: false });
    const agent = `${server.url}/agent/running/_quarnvale/files`;
    const data = `${server.url}/v1/sandboxes/stopped/data`;
    const content = Buffer.alloc(100, 97);

    const subjects = {
      'library, archive': (dir) => running.files.downloadDir(`files-${SMALL}`, dir),
      'plain loop, archive': async (dir) => {
        await (await fetch(`${agent}/archive?path=files-${SMALL}`)).arrayBuffer();
        await plainWrite(dir, small, () => content);
      },
      'library, file by file': (dir) => stopped.files.downloadDir(`files-${SMALL}`, dir),
      'plain loop, file by file': async (dir) => {
        for (const folder of [`files-${SMALL}`, ...small.folders.map((f) => `files-${SMALL}/${f}`)]) await (await fetch(`${data}/list?path=${encodeURIComponent(folder)}`)).json();
        await plainWrite(dir, small, async (file) => new Uint8Array(await (await fetch(`${data}/content?path=${encodeURIComponent(`files-${SMALL}/${file}`)}`)).arrayBuffer()));
      },
    };
    const times = Object.fromEntries(Object.keys(subjects).map((k) => [k, []]));
    // A warm-up of each, then alternating runs.
    for (let run = 0; run <= (ONLY ? -1 : RUNS); run++) {
      for (const [name, subject] of Object.entries(subjects)) {
        const dir = target();
        const { ms, error } = await watched(() => subject(dir));
        if (error) throw error;
        if (run) times[name].push(ms);
        clear(dir);
      }
    }
    if (!ONLY) {
      console.log(`downloadDir of ${SMALL} files of 100 bytes (median of ${RUNS}, ms; ${tmpdir()})`);
      for (const [name, xs] of Object.entries(times)) console.log(`  ${name.padEnd(26)} ${median(xs).toFixed(0).padStart(7)}   (${xs.map((x) => x.toFixed(0)).join(', ')})`);
      console.log(`  ratio, archive              ${(median(times['library, archive']) / median(times['plain loop, archive'])).toFixed(2)}`);
      console.log(`  ratio, file by file         ${(median(times['library, file by file']) / median(times['plain loop, file by file'])).toFixed(2)}`);
    }

    // The archive of the large tree is made once by the server: made before the watch starts.
    await (await fetch(`${agent}/archive?path=files-large`)).arrayBuffer();
    console.log(`\nlongest event-loop stall, ${largeEntries + 1} entries: files, folders and the archive's own "./" (ms; ${STALL_RUNS} runs each, alternating)`);
    const ops = [
      ['downloadDir, archive', (dir) => running.files.downloadDir('files-large', dir)],
      ['downloadDir, file by file', (dir) => stopped.files.downloadDir('files-large', dir)],
      ['uploadDir', () => running.files.uploadDir(join(root, 'files-large'), 'up')],
    ].filter(([name]) => !ONLY?.length || ONLY.some((only) => name.startsWith(only)));
    const stalls = Object.fromEntries([['nothing, for 5 s'], ...ops].map(([name]) => [name, []]));
    for (let run = 0; run < STALL_RUNS; run++) {
      // What the machine itself costs: the same watch while the client does nothing.
      stalls['nothing, for 5 s'].push((await watched(() => new Promise((r) => setTimeout(r, 5000)))).stall);
      for (const [name, op] of ops) {
        const dir = target();
        const { stall, ms, error } = await watched(() => op(dir));
        stalls[name].push(stall);
        if (error) console.log(`  ${name} failed after ${(ms / 1000).toFixed(1)} s: ${error.message}`);
        clear(dir);
      }
    }
    for (const [name, xs] of Object.entries(stalls)) console.log(`  ${name.padEnd(26)} ${median(xs).toFixed(1).padStart(7)}   (${xs.map((x) => x.toFixed(1)).join(', ')}; longest ${Math.max(...xs).toFixed(1)})`);
    console.log(`  load average (1/5/15 min) ${loadavg().map((l) => l.toFixed(2)).join(' / ')}`);
    if (ONLY) return;

    const heap = process.memoryUsage();
    const { stall, ms, error } = await watched(() => stopped.files.downloadDir('huge', target()));
    const after = process.memoryUsage();
    const { hugeSent } = await (await fetch(`${server.url}/stats`)).json();
    console.log(`\na listing of 1,000,000 entries (${((1_000_000 * 33) / 1e6).toFixed(0)} MB whole)`);
    console.log(`  refused after ${ms.toFixed(0)} ms: ${error ? error.message : 'not refused'}`);
    console.log(`  sent by the server before the refusal: ${(hugeSent / 1e6).toFixed(1)} MB; longest stall ${stall.toFixed(1)} ms; heap +${((after.heapUsed - heap.heapUsed) / 1e6).toFixed(0)} MB`);
    await memoryFigures(lib, server.url);
  } finally {
    server.stop();
    clear(work);
  }
}

await main();
