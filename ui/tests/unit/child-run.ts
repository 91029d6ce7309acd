// Runs tests/unit/download-child.ts in a Node process of its own: bundled
// once per test file into a temporary folder that anyone may read.
import { execFile, spawn } from 'node:child_process';
import { chmodSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { build } from 'vite';

export interface ChildRun {
  /** The child's printed answer. */
  run: (job: object, how?: { prefix?: string[]; uid?: number; gid?: number }) => Promise<{ result?: unknown; error?: { code?: string; message?: string } }>;
  /** Runs a job that pauses, and kills it (SIGKILL) once it says it paused. */
  kill: (job: object) => Promise<void>;
  remove: () => void;
}

export async function childDownloads(): Promise<ChildRun> {
  const dir = mkdtempSync(join(tmpdir(), 'qv-child-'));
  chmodSync(dir, 0o755);
  await build({
    configFile: false,
    logLevel: 'silent',
    root: import.meta.dirname,
    ssr: { noExternal: true },
    build: { ssr: join(import.meta.dirname, 'download-child.ts'), outDir: dir, emptyOutDir: false, minify: false, rollupOptions: { output: { format: 'es', entryFileNames: 'child.mjs' } } },
  });
  const script = join(dir, 'child.mjs');
  chmodSync(script, 0o644);
  return {
    run: (job, how = {}) =>
      new Promise((resolve, reject) => {
        const command = [...(how.prefix ?? []), process.execPath, script, JSON.stringify(job)];
        execFile(command[0], command.slice(1), { uid: how.uid, gid: how.gid, cwd: dir, maxBuffer: 1 << 24 }, (error, stdout, stderr) => {
          const line = stdout.trim().split('\n').pop();
          if (!line) reject(new Error(`the child printed nothing (${error?.message ?? ''}): ${stderr}`));
          else resolve(JSON.parse(line));
        });
      }),
    kill: (job) =>
      new Promise((resolve, reject) => {
        const child = spawn(process.execPath, [script, JSON.stringify(job)], { cwd: dir, stdio: ['ignore', 'pipe', 'inherit'] });
        let said = '';
        child.stdout.on('data', (piece: Buffer) => {
          said += piece.toString();
          if (said.includes('paused\n')) child.kill('SIGKILL');
        });
        child.on('exit', (code, signal) => (signal === 'SIGKILL' ? resolve() : reject(new Error(`the child ended without pausing (${code}): ${said}`))));
      }),
    remove: () => rmSync(dir, { recursive: true, force: true }),
  };
}
