// What a failed directory download takes back is its own node, not one that
// took its number: on ext4 a number freed is given at once to the next file or
// folder made. With 256-byte inodes the file system keeps birth times; with
// 128-byte ones it keeps none, and its change times only to the second. Both
// are made here on a loop device (root only). The user removes a node the
// download made and makes their own in its place, in a later second, just
// before the download's late failure.
import { execFileSync, spawnSync } from 'node:child_process';
import {
  existsSync,
  lstatSync,
  mkdirSync,
  readdirSync,
  readFileSync,
  rmdirSync,
  statSync,
  unlinkSync,
  writeFileSync,
} from 'node:fs';
import { hostname } from 'node:os';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { archiveOf } from './archive-of';
import { failure } from './fake-fetch';
import { sandboxWith } from './fake-sandbox';
import { hooks, resetHooks } from './faulty-fs';
import { tempDir } from './temp-dir';

vi.mock('node:fs/promises', async (real) => (await import('./faulty-fs')).faultyFs(await real()));

afterEach(resetHooks);

const mounts = new Map<number, string>();
let unavailable: string | null = null;

beforeAll(() => {
  if (process.getuid?.() !== 0) {
    unavailable = 'making and mounting a file system needs root';
    return;
  }
  for (const inodeSize of [128, 256]) {
    const dir = tempDir(`ext4-${inodeSize}`);
    const image = join(dir, 'image');
    const at = join(dir, 'mount');
    mkdirSync(at);
    try {
      execFileSync('truncate', ['-s', '16M', image]);
      execFileSync('mkfs.ext4', ['-q', '-F', '-I', String(inodeSize), image], { stdio: 'pipe' });
      execFileSync('mount', ['-o', 'loop', image, at], { stdio: 'pipe' });
    } catch (error) {
      unavailable = `no ext4 on a loop device here: ${(error as Error).message}`;
      return;
    }
    mounts.set(inodeSize, at);
  }
}, 120_000);
afterAll(() => {
  for (const at of mounts.values()) execFileSync('umount', ['-l', at]);
});

/** Returns once a file changed now on the file system at `at` gets a later change time than `than`. */
async function clockPast(at: string, than: number): Promise<void> {
  const probe = join(at, 'probe');
  for (;;) {
    writeFileSync(probe, '');
    const now = statSync(probe).ctimeMs;
    unlinkSync(probe);
    if (now > than) return;
    await new Promise((resolve) => setImmediate(resolve));
  }
}

/** In a later second, removes the node at `path` and makes `make` in its place; it must get the same number. */
async function replaceWithSame(path: string, make: () => void): Promise<void> {
  const ours = lstatSync(path);
  await clockPast(join(path, '..'), ours.ctimeMs);
  if (ours.isDirectory()) rmdirSync(path);
  else unlinkSync(path);
  make();
  expect(lstatSync(path).ino).toBe(ours.ino);
}

describe.each([128, 256])('on ext4 with %i-byte inodes, a failed download', (inodeSize) => {
  it.for([
    {
      name: 'a file it wrote in a folder it made',
      before: {},
      entries: [
        ['made', 0o755],
        ['made/f', 0o644, 'ours'],
        ['x', 0o755],
      ],
      swap: 'made/f',
      after: { made: 'dir', 'made/f': "user's" },
      // Where no birth time is kept, the folder that holds the user's file changed since: it is not provably ours either.
      notes:
        inodeSize === 128
          ? ['left as they were, no longer what this download put there: made/f, made']
          : [
              'left as they were, no longer what this download put there: made/f',
              'folders kept, as they are not empty: made',
            ],
    },
    {
      name: 'a file it put in place of the user’s',
      before: { a: 'mine' },
      entries: [
        ['a', 0o644, 'ours'],
        ['x', 0o755],
      ],
      swap: 'a',
      after: { a: "user's", aside: 'mine' },
      notes: [
        expect.stringMatching(
          /^not put back: a \(now \.a\.q[0-9a-f]{8}-\d+\.replaced: a holds another file now\)$/,
        ),
      ],
    },
    {
      name: 'a folder it made, empty',
      before: {},
      entries: [
        ['made', 0o755],
        ['x', 0o755],
      ],
      swap: 'made',
      after: { made: 'dir' },
      notes: ['left as they were, no longer what this download put there: made'],
    },
  ] as {
    name: string;
    before: Record<string, string>;
    entries: [string, number, string?][];
    swap: string;
    after: Record<string, string>;
    notes: unknown[];
  }[])(
    'leaves $name, once the user made their own in its place, and says so',
    async ({ before, entries, swap, after, notes }, { skip }) => {
      if (unavailable) skip(unavailable);
      const target = join(mounts.get(inodeSize)!, `t${Math.random().toString(16).slice(2)}`);
      mkdirSync(target);
      for (const [name, bytes] of Object.entries(before)) writeFileSync(join(target, name), bytes);
      const { sandbox } = await sandboxWith((req, path) =>
        path.startsWith('A:/_quarnvale/files/archive')
          ? new Response(archiveOf(...entries))
          : undefined,
      );
      hooks.failMode.add('x');
      hooks.beforeModeFails = () =>
        replaceWithSame(join(target, swap), () => {
          if (after[swap] === 'dir') mkdirSync(join(target, swap));
          else writeFileSync(join(target, swap), after[swap]);
        });
      const error = await failure(sandbox.files.downloadDir('d', target));
      expect(hooks.beforeModeFails).toBeNull();
      expect(error.code).toBe('EPERM');
      expect(error.message.split('; ').slice(1)).toEqual(notes);
      const left: Record<string, string> = {};
      for (const path of readdirSync(target, { recursive: true }) as string[]) {
        const st = lstatSync(join(target, path));
        left[path.includes('.replaced') ? 'aside' : path] = st.isDirectory()
          ? 'dir'
          : readFileSync(join(target, path), 'utf8');
      }
      expect(left).toEqual(after);
    },
  );

  // A download killed before its folder ro took its mode 0500 left it at 0700, and a record of it;
  // the user then removed ro and made their own (the same number). The next download names ro too.
  it('takes no mode to a folder that a killed download’s record names, once the user made their own in its place', async ({
    skip,
  }) => {
    if (unavailable) skip(unavailable);
    const target = join(mounts.get(inodeSize)!, `t${Math.random().toString(16).slice(2)}`);
    mkdirSync(join(target, 'ro'), { recursive: true, mode: 0o700 });
    const st = lstatSync(join(target, 'ro'));
    const gone = spawnSync(
      process.execPath,
      [
        '-e',
        'console.log(process.pid, require("fs").readFileSync("/proc/self/stat", "latin1").split(") ")[1].split(" ")[19])',
      ],
      { encoding: 'utf8' },
    )
      .stdout.trim()
      .split(' ');
    const lines = [
      { download: 'q0123abcd', host: hostname(), pid: Number(gone[0]), started: gone[1] },
      {
        made: 'ro',
        dev: st.dev,
        ino: st.ino,
        born: st.birthtimeMs,
        changed: st.ctimeMs,
        mode: 0o500,
      },
    ];
    writeFileSync(
      join(target, '.q0123abcd.download'),
      lines.map((line) => `${JSON.stringify(line)}\n`).join(''),
      { mode: 0o600 },
    );
    await replaceWithSame(join(target, 'ro'), () => mkdirSync(join(target, 'ro'), { mode: 0o700 }));
    const { sandbox } = await sandboxWith((req, path) =>
      path.startsWith('A:/_quarnvale/files/archive')
        ? new Response(archiveOf(['ro', 0o500], ['ro/f', 0o644, 'f']))
        : undefined,
    );
    expect(await sandbox.files.downloadDir('d', target)).toEqual({ entries: 2 });
    expect(statSync(join(target, 'ro')).mode & 0o7777).toBe(0o700);
    // The record says nothing more of a folder that is another now.
    expect(existsSync(join(target, '.q0123abcd.download'))).toBe(false);
  });
});
