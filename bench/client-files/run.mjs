// Directory transfers of the client library against a fake server in a child
// process: event-loop stalls over 100,000 entries both ways, downloadDir of
// 10,000 files of 100 bytes beside a plain Node loop doing the same work,
// both ways, and how soon a listing past the entry limit is refused.
// See bench/README.md. Reports; fails on nothing.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { mkdir, open } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { monitorEventLoopDelay, performance } from 'node:perf_hooks';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const ui = resolve(here, '../../ui');
const args = process.argv.slice(2);
const option = (name, fallback) => (args.includes(name) ? Number(args[args.indexOf(name) + 1]) : fallback);
const RUNS = option('--runs', 3);
const SMALL = 10_000;
const work = mkdtempSync(join(tmpdir(), 'qv-bench-files-'));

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
  for (let i = 0; i < count; i++) {
    const folder = `d${String(Math.floor(i / per)).padStart(3, '0')}`;
    if (i % per === 0) {
      mkdirSync(join(dir, folder), { recursive: true });
      folders.push(folder);
    }
    const file = `${folder}/f${String(i % per).padStart(5, '0')}`;
    writeFileSync(join(dir, file), Buffer.alloc(100, 97 + (i % 26)));
    files.push(file);
  }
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

async function main() {
  const { QuarnvaleClient } = await import(pathToFileURL(compileClient()).href);
  const root = join(work, 'trees');
  const small = makeTree(join(root, `files-${SMALL}`), SMALL, 1000);
  // With its folders and the archive's own "./" the large tree stays within the entry limit.
  const large = makeTree(join(root, 'files-large'), 99_800, 998);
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
    for (let run = 0; run <= RUNS; run++) {
      for (const [name, subject] of Object.entries(subjects)) {
        const dir = target();
        const { ms, error } = await watched(() => subject(dir));
        if (error) throw error;
        if (run) times[name].push(ms);
        clear(dir);
      }
    }
    console.log(`downloadDir of ${SMALL} files of 100 bytes (median of ${RUNS}, ms; ${tmpdir()})`);
    for (const [name, xs] of Object.entries(times)) console.log(`  ${name.padEnd(26)} ${median(xs).toFixed(0).padStart(7)}   (${xs.map((x) => x.toFixed(0)).join(', ')})`);
    console.log(`  ratio, archive              ${(median(times['library, archive']) / median(times['plain loop, archive'])).toFixed(2)}`);
    console.log(`  ratio, file by file         ${(median(times['library, file by file']) / median(times['plain loop, file by file'])).toFixed(2)}`);

    console.log(`\nlongest event-loop stall, ${largeEntries} files and folders (ms)`);
    // What the machine itself costs: the same watch while the client does nothing.
    const idle = await watched(() => new Promise((r) => setTimeout(r, 5000)));
    console.log(`  ${'nothing, for 5 s'.padEnd(26)} ${idle.stall.toFixed(1).padStart(7)}`);
    for (const [name, op] of [
      ['downloadDir, archive', (dir) => running.files.downloadDir('files-large', dir)],
      ['downloadDir, file by file', (dir) => stopped.files.downloadDir('files-large', dir)],
      ['uploadDir', () => running.files.uploadDir(join(root, 'files-large'), 'up')],
    ]) {
      const dir = target();
      const { stall, ms, error } = await watched(() => op(dir));
      console.log(`  ${name.padEnd(26)} ${stall.toFixed(1).padStart(7)}   (took ${(ms / 1000).toFixed(1)} s${error ? `; failed: ${error.message}` : ''})`);
      clear(dir);
    }

    const heap = process.memoryUsage();
    const { stall, ms, error } = await watched(() => stopped.files.downloadDir('huge', target()));
    const after = process.memoryUsage();
    const { hugeSent } = await (await fetch(`${server.url}/stats`)).json();
    console.log(`\na listing of 1,000,000 entries (${((1_000_000 * 33) / 1e6).toFixed(0)} MB whole)`);
    console.log(`  refused after ${ms.toFixed(0)} ms: ${error ? error.message : 'not refused'}`);
    console.log(`  sent by the server before the refusal: ${(hugeSent / 1e6).toFixed(1)} MB; longest stall ${stall.toFixed(1)} ms; heap +${((after.heapUsed - heap.heapUsed) / 1e6).toFixed(0)} MB`);
  } finally {
    server.stop();
    clear(work);
  }
}

await main();
