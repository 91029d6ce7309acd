// Runs tests/unit/download-child.ts in a Node process of its own: bundled
// once per test file into a temporary folder that anyone may read.
import { execFile, spawn } from 'node:child_process';
import { chmodSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { build } from 'vite';

export interface ChildRun {
  /** The child's printed answer. */
  run: (job: object, how?: { prefix?: string[]; uid?: number; gid?: number }) => Promise<Answer>;
  /** Starts a job: what it says, line by line, can be waited for, and a line sent to it. */
  start: (job: object) => Started;
  /** Runs a job that pauses, and kills it (SIGKILL) once it says it paused. */
  kill: (job: object) => Promise<void>;
  remove: () => void;
}

type Answer = { result?: unknown; error?: { code?: string; message?: string } };

export interface Started {
  /** Resolves once the child has printed the line `line`. */
  said: (line: string) => Promise<void>;
  send: (line: string) => void;
  answer: Promise<Answer>;
}

export async function childDownloads(): Promise<ChildRun> {
  const dir = mkdtempSync(join(tmpdir(), 'qv-child-'));
  chmodSync(dir, 0o755);
  await build({
    configFile: false,
    logLevel: 'silent',
    root: import.meta.dirname,
    ssr: { noExternal: true },
    build: {
      ssr: join(import.meta.dirname, 'download-child.ts'),
      outDir: dir,
      emptyOutDir: false,
      minify: false,
      rollupOptions: { output: { format: 'es', entryFileNames: 'child.mjs' } },
    },
  });
  const script = join(dir, 'child.mjs');
  chmodSync(script, 0o644);
  return {
    run: (job, how = {}) =>
      new Promise((resolve, reject) => {
        const command = [...(how.prefix ?? []), process.execPath, script, JSON.stringify(job)];
        execFile(
          command[0],
          command.slice(1),
          { uid: how.uid, gid: how.gid, cwd: dir, maxBuffer: 1 << 24 },
          (error, stdout, stderr) => {
            const line = stdout.trim().split('\n').pop();
            if (!line)
              reject(new Error(`the child printed nothing (${error?.message ?? ''}): ${stderr}`));
            else resolve(JSON.parse(line));
          },
        );
      }),
    start: (job) => {
      const child = spawn(process.execPath, [script, JSON.stringify(job)], {
        cwd: dir,
        stdio: ['pipe', 'pipe', 'inherit'],
      });
      let out = '';
      const waits: { line: string; resolve: () => void }[] = [];
      const heard = () => {
        const lines = out.split('\n');
        for (let i = waits.length - 1; i >= 0; i--)
          if (lines.includes(waits[i].line)) waits.splice(i, 1)[0].resolve();
      };
      child.stdout.on('data', (piece: Buffer) => {
        out += piece.toString();
        heard();
      });
      const answer = new Promise<Answer>((resolve, reject) =>
        child.on('exit', (code) => {
          const line = out.trim().split('\n').pop();
          if (line?.startsWith('{')) resolve(JSON.parse(line));
          else reject(new Error(`the child printed no answer (${code}): ${out}`));
        }),
      );
      return {
        said: (line) =>
          new Promise<void>((resolve) => {
            waits.push({ line, resolve });
            heard();
          }),
        send: (line) => child.stdin.write(`${line}\n`),
        answer,
      };
    },
    kill: (job) =>
      new Promise((resolve, reject) => {
        const child = spawn(process.execPath, [script, JSON.stringify(job)], {
          cwd: dir,
          stdio: ['ignore', 'pipe', 'inherit'],
        });
        let said = '';
        child.stdout.on('data', (piece: Buffer) => {
          said += piece.toString();
          if (said.includes('paused\n')) child.kill('SIGKILL');
        });
        child.on('exit', (code, signal) =>
          signal === 'SIGKILL'
            ? resolve()
            : reject(new Error(`the child ended without pausing (${code}): ${said}`)),
        );
      }),
    remove: () => rmSync(dir, { recursive: true, force: true }),
  };
}
