// Directory downloads all or nothing to their last step, what their errors
// name, and the folders they make while they are filled: real folders in a
// temporary directory (small tmpfs mounts and another user where the test
// runs as root), fake peers and real loopback servers. A hook in the file
// system module fails a folder's final mode, watches the files as they are
// made, or makes a folder between a check and a write.
import { execFileSync, spawnSync } from 'node:child_process';
import {
  chmodSync,
  chownSync,
  existsSync,
  lstatSync,
  mkdirSync,
  readdirSync,
  readFileSync,
  readlinkSync,
  renameSync,
  rmSync,
  statSync,
  writeFileSync,
} from 'node:fs';
import { createServer, type Server } from 'node:net';
import { hostname } from 'node:os';
import { basename, dirname, join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { archiveOf } from './archive-of';
import { childDownloads, type ChildRun } from './child-run';
import { failure, json, streamOf, type Seen } from './fake-fetch';
import { sandboxWith } from './fake-sandbox';
import { hooks, resetHooks } from './faulty-fs';
import { tempDir } from './temp-dir';
import { sdkLimits, type Sandbox } from '../../src/lib/client';

vi.mock('node:fs/promises', async (real) => (await import('./faulty-fs')).faultyFs(await real()));

afterEach(resetHooks);

const temp = tempDir;
/** Every path below `root`, hidden ones too, with its kind, mode, owner and bytes. */
function snapshot(root: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const path of (readdirSync(root, { recursive: true }) as string[]).sort()) {
    const st = lstatSync(join(root, path));
    const what = st.isDirectory()
      ? 'dir'
      : st.isFile()
        ? readFileSync(join(root, path), 'hex')
        : 'other';
    out[path] = `${(st.mode & 0o7777).toString(8)} ${st.uid} ${what}`;
  }
  return out;
}

const archive = archiveOf;

/** A running sandbox whose archive of any folder is `tar`. */
const archived = (tar: Uint8Array<ArrayBuffer>) =>
  sandboxWith((req, path) =>
    path.startsWith('A:/_quarnvale/files/archive') ? new Response(tar) : undefined,
  );

type Listed = { name: string; type?: string };
/**
 * A stopped sandbox (its tree comes file by file) whose folders list as
 * `list` gives and whose files hold what `content` gives (by default their
 * own path, "theirs:<path>").
 */
const listedSandbox = (
  list: (path: string) => Listed[],
  content: (path: string) => Response | Promise<Response> = (path) =>
    new Response(`theirs:${path}`),
) =>
  sandboxWith((req, path) => {
    const listed = /^\/v1\/sandboxes\/sb\/data\/list\?path=(.*)$/.exec(path);
    if (listed) return json({ files: list(listed[1]) });
    const file = /^\/v1\/sandboxes\/sb\/data\/content\?path=(.*)$/.exec(path);
    return file && req.method === 'GET' ? content(file[1]) : undefined;
  }, 'stopped');
const fetched = (seen: Seen[]) => seen.filter((r) => r.url.includes('/data/content?')).length;

const asRoot =
  typeof process.getuid === 'function' &&
  process.getuid() === 0 &&
  typeof process.seteuid === 'function';
const NOBODY = 65534;

/** Runs `work` as nobody (effective ids only), then as root again. */
async function asNobody<T>(work: () => Promise<T>): Promise<T> {
  process.setegid!(NOBODY);
  process.seteuid!(NOBODY);
  try {
    return await work();
  } finally {
    process.seteuid!(0);
    process.setegid!(0);
  }
}

/** A folder that nobody can reach: the temporary folders are the owner's alone. */
function reachable(name: string): string {
  const dir = temp(name);
  chmodSync(dir, 0o755);
  return dir;
}

const mounts: string[] = [];
/** A small tmpfs at a new folder (`ro` read-only), unmounted after the run. */
function tmpfs(options: string): string {
  const at = reachable('mount');
  execFileSync('mount', ['-t', 'tmpfs', '-o', options, 'tmpfs', at]);
  mounts.push(at);
  return at;
}
afterAll(() => {
  for (const at of mounts) execFileSync('umount', ['-l', at]);
});

const long = 'n'.repeat(256);

describe('a directory download that fails late leaves the target as it was', () => {
  // The user's file `a` ("mine") is in the target; each download replaces it
  // before its fault shows, or would if files took their places one by one.
  it.each([
    {
      name: 'a 256-byte name in a new folder',
      where: 'newsub',
      listing: {
        d: [{ name: 'a' }, { name: 'newsub', type: 'directory' }],
        'd/newsub': [{ name: long }],
      },
      refused: `newsub/${long}`,
    },
    {
      name: 'a 256-byte name beside a',
      where: '',
      listing: { d: [{ name: 'a' }, { name: long }] },
      refused: long,
    },
  ])(
    '$name is refused before anything is fetched or written, into a target that is there or new',
    async ({ listing, refused }) => {
      const { sandbox, seen } = await listedSandbox(
        (path) => listing[path as keyof typeof listing] ?? [],
      );
      const target = temp('target');
      writeFileSync(join(target, 'a'), 'mine');
      const before = snapshot(target);
      const message = `Refused ${refused}: its name is longer than the file system of the target allows`;
      expect(await failure(sandbox.files.downloadDir('d', target))).toMatchObject({
        code: 'unsupported',
        message,
      });
      expect(snapshot(target)).toEqual(before);

      const fresh = join(temp('fresh'), 'new');
      expect(await failure(sandbox.files.downloadDir('d', fresh))).toMatchObject({
        code: 'unsupported',
        message,
      });
      expect(existsSync(fresh)).toBe(false);
      expect(fetched(seen)).toBe(0);
    },
  );

  it('a folder that appears where a file goes, while it is fetched, leaves the file before it as it was', async () => {
    const target = temp('target');
    writeFileSync(join(target, 'a'), 'mine');
    const before = snapshot(target);
    const { sandbox } = await listedSandbox(
      () => [{ name: 'a' }, { name: 'b' }],
      (path) => {
        if (path === 'd/b') mkdirSync(join(target, 'b'));
        return new Response(`theirs:${path}`);
      },
    );
    expect(await failure(sandbox.files.downloadDir('d', target))).toMatchObject({
      code: 'unsupported',
      message: 'Refused b: b in the target is a folder',
    });
    expect(snapshot(target)).toEqual({ ...before, b: expect.stringMatching(/ dir$/) });
  });

  it('a folder whose final mode fails leaves the target as it was, and a new target is gone', async () => {
    const tar = archive(
      ['a', 0o644, 'theirs'],
      ['made', 0o750],
      ['made/f', 0o644, 'f'],
      ['later', 0o755],
      ['later/g', 0o600, 'g'],
    );
    const { sandbox } = await archived(tar);
    const target = temp('target');
    writeFileSync(join(target, 'a'), 'mine');
    const before = snapshot(target);
    hooks.failMode.add('made');
    expect(await failure(sandbox.files.downloadDir('d', target))).toMatchObject({ code: 'EPERM' });
    expect(snapshot(target)).toEqual(before);

    const fresh = join(temp('fresh'), 'new');
    expect(await failure(sandbox.files.downloadDir('d', fresh))).toMatchObject({ code: 'EPERM' });
    expect(readdirSync(dirname(fresh))).toEqual([]);
  });

  // B succeeds while A runs, and writes shared/x where A wrote or placed its own; A then fails.
  it.each([
    {
      // B replaces A's shared/x while A still writes it; A's write then fails.
      name: 'a file A was writing in a folder it made',
      mine: false,
      fail: 'that file',
      left: ['folders kept, as they are not empty: shared'],
    },
    {
      name: 'a file A wrote in a folder it made',
      mine: false,
      fail: 'its last file',
      left: [
        'left as they were, no longer what this download put there: shared/x',
        'folders kept, as they are not empty: shared',
      ],
    },
    {
      name: 'a file A placed over the user’s',
      mine: true,
      // B, started during A's last moves, waits for them and their undo: A puts the user's x back whole, then B replaces it.
      fail: 'a folder’s final mode',
      left: [],
    },
  ])(
    'two downloads at once: A’s undo leaves B’s shared/x where B put it ($name)',
    async ({ mine, fail, left }) => {
      const target = temp('target');
      if (mine) {
        mkdirSync(join(target, 'shared'));
        writeFileSync(join(target, 'shared', 'x'), 'mine');
      }
      const b = await archived(archive(['shared', 0o755], ['shared/x', 0o644, 'B']));
      const runB = () => b.sandbox.files.downloadDir('d', target);
      const listing: Record<string, Listed[]> = {
        d: [{ name: 'shared', type: 'directory' }, { name: 'z' }],
        'd/shared': [{ name: 'x' }],
      };
      // File by file, A fails as its last file is fetched; the archive way, as its folder made takes its mode.
      const failing = fail === 'that file' ? 'd/shared/x' : 'd/z';
      const a =
        fail !== 'a folder’s final mode'
          ? await listedSandbox(
              (path) => listing[path] ?? [],
              async (path) =>
                path === failing
                  ? (await runB(), new Response('gone', { status: 500 }))
                  : new Response('A'),
            )
          : await archived(
              archive(
                ['shared', 0o755],
                ['shared/x', 0o644, 'A'],
                ['made', 0o755],
                ['z', 0o644, 'A'],
              ),
            );
      let waiting: Promise<unknown> | null = null;
      if (fail === 'a folder’s final mode') {
        hooks.failMode.add('made');
        hooks.beforeModeFails = async () => void (waiting = runB());
      }
      const error = await failure(a.sandbox.files.downloadDir('d', target));
      await waiting;
      expect(error.message.split('; ').slice(1)).toEqual(left);
      expect(readFileSync(join(target, 'shared', 'x'), 'utf8')).toBe('B');
      // A's other entries are gone; the user's file, where B replaced it, is where A's error says.
      expect(readdirSync(target).sort()).toEqual(['shared']);
      const aside = /now (shared\/[^:]+):/.exec(error.message)?.[1];
      expect(readdirSync(join(target, 'shared'))).toEqual(['x']);
      expect(aside).toBeUndefined();
    },
  );

  // Between the check of a and the moment it is set aside, someone's file takes its name, or someone removes it.
  it.each([
    {
      name: 'a file put in place of the user’s',
      change: (at: string) => (
        writeFileSync(`${at}.swap`, "someone's"),
        renameSync(`${at}.swap`, at)
      ),
      before: { a: expect.stringContaining(Buffer.from("someone's").toString('hex')) },
    },
    { name: 'the user’s file removed', change: (at: string) => rmSync(at), before: {} },
  ])(
    '$name just before it is set aside is not replaced, and the target is as it was',
    async ({ change, before }) => {
      const target = temp('target');
      writeFileSync(join(target, 'a'), 'mine');
      const { sandbox } = await listedSandbox(
        () => [{ name: 'a' }, { name: 'b' }],
        (path) => {
          if (path === 'd/b') hooks.afterCheck.set('/a', () => change(join(target, 'a')));
          return new Response(`theirs:${path}`);
        },
      );
      expect(await failure(sandbox.files.downloadDir('d', target))).toMatchObject({
        code: 'unsupported',
        message: 'Refused a: a in the target changed while it was being replaced',
      });
      expect(hooks.afterCheck.size).toBe(0);
      expect(snapshot(target)).toEqual(before);
    },
  );

  // A folder the download made and cannot open at once; one it made, renamed by the user before a late failure.
  it.each([
    {
      name: 'a made folder that fails to open',
      fault: () => hooks.failOpen.set('made', 'EMFILE'),
      code: 'EMFILE',
    },
    {
      name: 'a made folder renamed before a late failure',
      fault: () => hooks.failMode.add('x'),
      code: 'EPERM',
      rename: true,
    },
  ])('$name is taken back, into a target that is there or new', async ({ fault, code, rename }) => {
    const { sandbox } = await archived(
      archive(['made', 0o750], ['made/f', 0o644, 'f'], ['x', 0o755], ['x/y', 0o644, 'y']),
    );
    const target = temp('target');
    writeFileSync(join(target, 'a'), 'mine');
    const before = snapshot(target);
    for (const into of [target, join(temp('fresh'), 'new')]) {
      fault();
      if (rename)
        hooks.beforeModeFails = async () => renameSync(join(into, 'made'), join(into, 'renamed'));
      expect(await failure(sandbox.files.downloadDir('d', into))).toMatchObject({
        code,
        message: expect.not.stringContaining('; '),
      });
      if (into === target) expect(snapshot(target)).toEqual(before);
      else expect(readdirSync(dirname(into))).toEqual([]);
    }
  });

  // The user's a is set aside (kept at its name too where hard links are made) just before the new a takes its place.
  it.for(
    [true, false].flatMap((links) => [
      {
        name: 'its check fails',
        links,
        root: false,
        fault: () => hooks.failCheck.set('.replaced', 'EIO'),
        code: 'EIO',
      },
      {
        name: 'the file system turns read-only',
        links,
        root: true,
        fault: (at: string) =>
          hooks.afterCheck.set('.replaced', () => execFileSync('mount', ['-o', 'remount,ro', at])),
        code: 'EROFS',
      },
    ]),
  )(
    'the user’s file set aside, then $name (hard links: $links): it is at its name, or the error says where',
    async ({ links, root, fault, code }, { skip }) => {
      if (root && !asRoot) skip();
      const target = root ? tmpfs('size=1m') : temp('target');
      writeFileSync(join(target, 'a'), 'mine');
      const { sandbox } = await listedSandbox(() => [{ name: 'a' }]);
      if (!links) hooks.fail.set('link a', 'EPERM');
      fault(target);
      const error = await failure(sandbox.files.downloadDir('d', target));
      expect(error.code).toBe(code);
      // Every name that holds the user's bytes is a, or is named in the error.
      const holding = readdirSync(target).filter(
        (name) =>
          lstatSync(join(target, name)).isFile() &&
          readFileSync(join(target, name), 'utf8') === 'mine',
      );
      expect(holding.length).toBeGreaterThan(0);
      for (const name of holding) if (name !== 'a') expect(error.message).toContain(name);
      // And where nothing is hidden, nothing else is left.
      if (!root)
        expect(snapshot(target)).toEqual({
          a: expect.stringContaining(Buffer.from('mine').toString('hex')),
        });
    },
  );

  it('a replaced file that cannot be removed at the end is named in an error, the download in place', async () => {
    const target = temp('target');
    writeFileSync(join(target, 'a'), 'mine');
    const { sandbox } = await listedSandbox(() => [{ name: 'a' }, { name: 'b' }]);
    hooks.fail.set('unlink .a.*.replaced', 'EIO');
    const error = await failure(sandbox.files.downloadDir('d', target));
    const aside = readdirSync(target).find((name) => name.startsWith('.a.'))!;
    expect(error).toMatchObject({
      code: 'file_left_behind',
      message: `${target} was downloaded whole, but files it replaced could not be removed: ${aside} (EIO: failed here, unlink '${join(target, aside)}')`,
    });
    expect(readdirSync(target).sort()).toEqual([aside, 'a', 'b']);
    expect(readFileSync(join(target, aside), 'utf8')).toBe('mine');
    expect(readFileSync(join(target, 'a'), 'utf8')).toBe('theirs:d/a');
  });

  // The user's sub/a is set aside and the new one placed; then, before a folder's mode fails, what
  // is set aside is swapped for someone else's file, or sub can no longer be opened.
  it.each([
    {
      name: 'the file set aside swapped for another',
      fault: (target: string) => {
        const aside = readdirSync(join(target, 'sub')).find((name) => name.endsWith('.replaced'))!;
        writeFileSync(join(target, 'swap'), "someone's");
        renameSync(join(target, 'swap'), join(target, 'sub', aside));
      },
      why: (aside: string) => `sub/${aside} holds another file now`,
      kept: "someone's",
    },
    {
      name: 'its folder that cannot be opened',
      fault: () => hooks.failOpen.set('sub', 'EACCES'),
      why: (aside: string, target: string) => `EACCES: failed here, open '${join(target, 'sub')}'`,
      kept: 'mine',
    },
  ])('a file to put back, $name, is left where it is and named', async ({ fault, why, kept }) => {
    const target = temp('target');
    mkdirSync(join(target, 'sub'));
    writeFileSync(join(target, 'sub', 'a'), 'mine');
    const { sandbox } = await archived(archive(['sub/a', 0o644, 'theirs'], ['x', 0o755]));
    hooks.failMode.add('x');
    hooks.beforeModeFails = async () => void fault(target);
    const error = await failure(sandbox.files.downloadDir('d', target));
    const aside = readdirSync(join(target, 'sub')).find((name) => name.endsWith('.replaced'))!;
    expect(error.message.split('; ').slice(1)).toEqual([
      `not put back: sub/a (now sub/${aside}: ${why(aside, target)})`,
    ]);
    expect(readFileSync(join(target, 'sub', aside), 'utf8')).toBe(kept);
    expect(readFileSync(join(target, 'sub', 'a'), 'utf8')).toBe('theirs');
  });

  // A folder made with a mode is named in the download's record, which cannot be removed at the end.
  it.each([{ fails: false }, { fails: true }])(
    'a record that cannot be removed is named in the error (the download fails: $fails)',
    async ({ fails }) => {
      const target = temp('target');
      const { sandbox } = await archived(
        archive(
          ['ro', 0o500],
          ['ro/f', 0o644, 'f'],
          ...(fails ? [['x', 0o755] as [string, number]] : []),
        ),
      );
      if (fails) hooks.failMode.add('x');
      hooks.fail.set('unlink .*.download', 'EIO');
      const error = await failure(sandbox.files.downloadDir('d', target));
      const record = readdirSync(target).find((name) => name.endsWith('.download'))!;
      const left = `its record ${record} is left in the target (EIO: failed here, unlink '${join(target, record)}')`;
      if (fails)
        expect(error).toMatchObject({
          code: 'EPERM',
          message: expect.stringMatching(
            new RegExp(`; ${left.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`),
          ),
        });
      else
        expect(error).toMatchObject({
          code: 'file_left_behind',
          message: `${target} was downloaded whole, but ${left}`,
        });
      expect(readdirSync(target).sort()).toEqual(fails ? [record] : [record, 'ro']);
    },
  );

  // A file's bytes stop coming, and the file written beside its place cannot be removed either.
  it('a file cut short that cannot be removed is named in the error', async () => {
    const target = temp('target');
    writeFileSync(join(target, 'a'), 'mine');
    const { sandbox } = await listedSandbox(
      () => [{ name: 'a' }],
      () => {
        let pulls = 0;
        return new Response(
          new ReadableStream({
            pull: (c) =>
              pulls++
                ? c.error(new TypeError('terminated'))
                : c.enqueue(new TextEncoder().encode('part')),
          }),
        );
      },
    );
    hooks.fail.set('unlink .a.*.new-download', 'EIO');
    const error = await failure(sandbox.files.downloadDir('d', target));
    const part = readdirSync(target).find((name) => name.endsWith('.new-download'))!;
    expect(error.message).toMatch(
      new RegExp(
        `; the part written is left at ${part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} \\(EIO: failed here, unlink '.*'\\)$`,
      ),
    );
    expect(readdirSync(target).sort()).toEqual([part, 'a'].sort());
  });

  // The file written beside an entry, and the user's set aside, carry as much of its name as fits.
  it.each([
    { bytes: 2, ch: 'é' },
    { bytes: 3, ch: '€' },
    { bytes: 4, ch: '𝄞' },
  ])(
    'a 255-byte name in $bytes-byte characters is replaced, the files beside it named within the limit',
    async ({ bytes, ch }) => {
      const name = 'x'.repeat(255 % bytes) + ch.repeat(Math.floor(255 / bytes));
      const target = temp('target');
      writeFileSync(join(target, name), 'mine');
      const { sandbox } = await listedSandbox(() => [{ name }]);
      expect(await sandbox.files.downloadDir('d', target)).toEqual({ entries: 1 });
      expect(readdirSync(target)).toEqual([name]);
      expect(readFileSync(join(target, name), 'utf8')).toBe(`theirs:d/${name}`);
      const [beside] = hooks.made.map((m) => m.name);
      const kept = /^\.(.+)\.q[0-9a-f]{8}-\d+\.new-download$/.exec(beside)?.[1];
      expect(name.startsWith(kept!)).toBe(true);
      expect(Buffer.byteLength(beside)).toBeLessThanOrEqual(255);
    },
  );

  it('succeeds with the files replaced and nothing beside them', async () => {
    const target = temp('target');
    writeFileSync(join(target, 'a'), 'mine');
    mkdirSync(join(target, 'sub'));
    writeFileSync(join(target, 'sub', 'b'), 'mine too');
    const { sandbox } = await listedSandbox((path) =>
      path === 'd'
        ? [{ name: 'a' }, { name: 'sub', type: 'directory' }]
        : [{ name: 'b' }, { name: 'c' }],
    );
    expect(await sandbox.files.downloadDir('d', target)).toEqual({ entries: 4 });
    expect(readdirSync(target, { recursive: true }).sort()).toEqual(['a', 'sub', 'sub/b', 'sub/c']);
    expect(readFileSync(join(target, 'sub', 'b'), 'utf8')).toBe('theirs:d/sub/b');
  });
});

describe('errors name the caller’s path or the entry’s, and nothing is left behind', () => {
  /** A running sandbox whose file f.txt holds `body()`; `onFetch` runs as it is asked for. */
  const fileSandbox = (
    body: () => Response | Promise<Response> = () => new Response('theirs'),
    onFetch = () => {},
  ) =>
    sandboxWith((req, path) => {
      if (path !== 'A:/_quarnvale/files/content?path=f.txt') return undefined;
      onFetch();
      return body();
    });

  it.for([
    {
      name: 'onto a read-only mount',
      root: true,
      place: () => join(tmpfs('ro,size=64k'), 'f.txt'),
      code: 'EROFS',
      nobody: false,
    },
    {
      name: 'into a folder without rights',
      root: true,
      place: () => join(reachable('locked'), 'f.txt'),
      code: 'EACCES',
      nobody: true,
    },
    {
      name: 'into a folder removed meanwhile',
      root: false,
      place: () => join(temp('gone'), 'f.txt'),
      code: 'ENOENT',
      nobody: false,
      removed: true,
    },
  ])(
    'a single download $name fails naming the path it was given',
    async ({ root, place, code, nobody, removed }, { skip }) => {
      // Mounts and another user need root.
      if (root && !asRoot) skip();
      const local = place();
      const { sandbox } = await fileSandbox(undefined, () => {
        if (removed) rmSync(dirname(local), { recursive: true });
      });
      if (nobody) await sandbox.files.download('f.txt', join(temp('warm'), 'w'));
      const run = () => failure(sandbox.files.download('f.txt', local));
      const error = await (nobody ? asNobody(run) : run());
      expect(error).toMatchObject({ code, path: local });
      expect(error.message).toMatch(
        new RegExp(`^${code}: .*, \\w+ '${local.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}'$`),
      );
      if (!removed) expect(readdirSync(dirname(local))).toEqual([]);
    },
  );

  it.runIf(asRoot)(
    'a directory download on a full disk fails naming the entry, and leaves the target as it was',
    async () => {
      const target = tmpfs('size=256k');
      writeFileSync(join(target, 'a'), 'mine');
      const before = snapshot(target);
      const { sandbox } = await listedSandbox(
        () => [{ name: 'a' }, { name: 'big' }],
        (path) => new Response(path === 'd/big' ? new Uint8Array(1 << 20) : 'theirs'),
      );
      const error = await failure(sandbox.files.downloadDir('d', target));
      expect(error).toMatchObject({
        code: 'ENOSPC',
        message: `ENOSPC: no space left on device, write '${join(target, 'big')}'`,
      });
      expect(snapshot(target)).toEqual(before);
    },
  );

  // A name in a new folder is looked up in the nearest folder there; that lookup failing otherwise than ENOENT.
  it('a name lookup that fails names the caller’s path', async () => {
    const { sandbox } = await listedSandbox((path) =>
      path === 'd' ? [{ name: 'n', type: 'directory' }] : [{ name: 'file' }],
    );
    const target = temp('target');
    hooks.failCheck.set('/file', 'EIO');
    const error = await failure(sandbox.files.downloadDir('d', target));
    expect(error).toMatchObject({
      code: 'EIO',
      message: `EIO: failed here, lstat '${join(target, 'file')}'`,
    });
    expect(readdirSync(target)).toEqual([]);
  });

  /** What this process holds open below `dir`. */
  const heldBelow = (dir: string) =>
    readdirSync('/proc/self/fd')
      .map((fd) => {
        try {
          return readlinkSync(`/proc/self/fd/${fd}`);
        } catch {
          return '';
        }
      })
      .filter((at) => at === dir || at.startsWith(`${dir}/`));

  // Only folders are held, read-only: one whose close fails has lost nothing, and holds nothing open.
  it('a folder whose close fails does not fail a download in place, single or whole, nor stay open', async () => {
    const target = temp('target');
    mkdirSync(join(target, 'a', 'b'), { recursive: true });
    hooks.failClose.add(basename(target)).add('a');
    const { sandbox } = await fileSandbox();
    expect(await sandbox.files.download('f.txt', join(target, 'f.txt'))).toEqual({ bytes: 6 });
    const listing: Record<string, Listed[]> = {
      d: [{ name: 'a', type: 'directory' }],
      'd/a': [{ name: 'b', type: 'directory' }],
      'd/a/b': [{ name: 'c' }],
    };
    const whole = await listedSandbox((path) => listing[path] ?? []);
    expect(await whole.sandbox.files.downloadDir('d', target)).toEqual({ entries: 3 });
    expect(readFileSync(join(target, 'a', 'b', 'c'), 'utf8')).toBe('theirs:d/a/b/c');
    expect(heldBelow(target)).toEqual([]);
  });

  it('a folder reached whose identity cannot be read fails the download naming it, and is let go', async () => {
    const target = temp('target');
    mkdirSync(join(target, 'sub'));
    hooks.failStat.set('sub', 'EIO');
    const { sandbox } = await archived(archive(['sub/f', 0o644, 'f']));
    expect(await failure(sandbox.files.downloadDir('d', target))).toMatchObject({
      code: 'EIO',
      message: `EIO: failed here, fstat '${join(target, 'sub')}'`,
    });
    expect(hooks.failStat.size).toBe(0);
    expect(heldBelow(target)).toEqual([]);
    expect(readdirSync(join(target, 'sub'))).toEqual([]);
  });

  // As the files are about to take their places, sub cannot be looked at: that is the failure, not a move.
  it('a folder that cannot be looked at as the files take their places fails with that reason', async () => {
    const target = temp('target');
    mkdirSync(join(target, 'sub'));
    const listing: Record<string, Listed[]> = {
      d: [{ name: 'sub', type: 'directory' }],
      'd/sub': [{ name: 'x' }],
    };
    const { sandbox } = await listedSandbox(
      (path) => listing[path] ?? [],
      (path) => {
        hooks.failCheck.set('/sub', 'EACCES');
        return new Response(`theirs:${path}`);
      },
    );
    expect(await failure(sandbox.files.downloadDir('d', target))).toMatchObject({
      code: 'EACCES',
      message: `EACCES: failed here, lstat '${join(target, 'sub')}'`,
    });
    expect(readdirSync(target, { recursive: true })).toEqual(['sub']);
  });

  // sub is left for other/z and reached again for sub/y; meanwhile the user moved it aside and made another sub.
  it('a folder reached again must be the same folder: nothing lands in one swapped in between two writes', async () => {
    const target = temp('target');
    mkdirSync(join(target, 'sub'));
    mkdirSync(join(target, 'other'));
    const { sandbox } = await archived(
      archive(['sub/x', 0o644, 'x'], ['other/z', 0o644, 'z'], ['sub/y', 0o644, 'y']),
    );
    hooks.afterCreate.set('.z.*.new-download', () => {
      renameSync(join(target, 'sub'), join(target, 'old'));
      mkdirSync(join(target, 'sub'));
    });
    const error = await failure(sandbox.files.downloadDir('d', target));
    expect(hooks.afterCreate.size).toBe(0);
    expect(error).toMatchObject({
      code: 'file_interrupted',
      message: `${target} changed while the download was written: it or a folder in it was moved`,
    });
    expect(readdirSync(join(target, 'sub'))).toEqual([]);
    expect(readdirSync(join(target, 'old'))).toEqual([]);
  });

  // Files are written beside their places into a folder held open: renamed,
  // the folder still holds them, and they are removed from it where it is now.
  it.each([
    { name: 'a folder in the target', moved: 'sub', into: 'moved' },
    { name: 'the target itself', moved: '', into: '../moved' },
  ])(
    '$name renamed while the files arrive fails the download, and nothing is left in it',
    async ({ moved, into }) => {
      const target = join(temp('target'), 'target');
      mkdirSync(join(target, 'sub'), { recursive: true });
      writeFileSync(join(target, 'sub', 'kept'), 'mine');
      const { sandbox } = await listedSandbox(
        (path) =>
          path === 'd'
            ? [{ name: 'sub', type: 'directory' }]
            : [{ name: 'x' }, { name: 'y' }, { name: 'z' }],
        (path) => {
          if (path === 'd/sub/y') renameSync(join(target, moved), join(target, into));
          return new Response('theirs');
        },
      );
      const error = await failure(sandbox.files.downloadDir('d', target));
      expect(error).toMatchObject({
        code: 'file_interrupted',
        message: `${target} changed while the download was written: it or a folder in it was moved`,
      });
      expect(readdirSync(dirname(target), { recursive: true }).sort()).toEqual(
        moved
          ? ['target', 'target/moved', 'target/moved/kept']
          : ['moved', 'moved/sub', 'moved/sub/kept'],
      );
    },
  );

  /** A loopback server that answers each connection with `answer` and closes it. */
  const servers: Server[] = [];
  afterAll(() => servers.forEach((s) => s.close()));
  async function abrupt(answer: string): Promise<string> {
    const server = createServer((socket) => {
      socket.once('data', () => socket.end(answer, () => socket.destroy()));
      socket.on('error', () => {});
    });
    servers.push(server);
    await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
    const address = server.address();
    return `http://127.0.0.1:${typeof address === 'object' && address ? address.port : 0}/`;
  }

  /** A loopback address where nothing listens any more. */
  async function closedPort(): Promise<string> {
    const server = createServer();
    await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
    const address = server.address();
    await new Promise((resolve) => server.close(resolve));
    return `http://127.0.0.1:${typeof address === 'object' && address ? address.port : 0}/`;
  }

  // Each route of the local-file operations, its request sent to a closed
  // port or its answer's body cut off by the peer (where a body is read).
  // The target holds f.txt; the remote folder is d (r for sync).
  const routes = [
    {
      way: 'upload',
      state: 'running',
      route: 'PUT A:/_quarnvale/files/content?path=f.txt',
      run: (s: Sandbox, t: string) => s.files.upload(join(t, 'f.txt'), 'f.txt'),
      named: (t: string) => join(t, 'f.txt'),
      reads: false,
    },
    {
      way: 'download',
      state: 'running',
      route: 'GET A:/_quarnvale/files/content?path=f.txt',
      run: (s: Sandbox, t: string) => s.files.download('f.txt', join(t, 'f.txt')),
      named: (t: string) => join(t, 'f.txt'),
      reads: true,
    },
    {
      way: 'uploadDir, the agent’s version check',
      state: 'running',
      route: 'GET A:/_quarnvale/health',
      run: (s: Sandbox, t: string) => s.files.uploadDir(t, 'd'),
      named: (t: string) => t,
      reads: false,
    },
    {
      way: 'uploadDir',
      state: 'running',
      route: 'PUT A:/_quarnvale/files/archive?path=d',
      run: (s: Sandbox, t: string) => s.files.uploadDir(t, 'd'),
      named: (t: string) => t,
      reads: false,
    },
    {
      way: 'downloadDir the archive way, the agent’s version check',
      state: 'running',
      route: 'GET A:/_quarnvale/health',
      run: (s: Sandbox, t: string) => s.files.downloadDir('d', t),
      named: (t: string) => t,
      reads: false,
    },
    {
      way: 'downloadDir the archive way',
      state: 'running',
      route: 'GET A:/_quarnvale/files/archive?path=d',
      run: (s: Sandbox, t: string) => s.files.downloadDir('d', t),
      named: (t: string) => t,
      reads: true,
    },
    {
      way: 'downloadDir file by file, its listing',
      state: 'stopped',
      route: 'GET /v1/sandboxes/sb/data/list?path=d',
      run: (s: Sandbox, t: string) => s.files.downloadDir('d', t),
      named: () => 'the listing of d',
      reads: true,
    },
    {
      way: 'downloadDir file by file, a file',
      state: 'stopped',
      route: 'GET /v1/sandboxes/sb/data/content?path=d/f.txt',
      run: (s: Sandbox, t: string) => s.files.downloadDir('d', t),
      named: () => 'f.txt',
      reads: true,
    },
    {
      way: 'sync, the remote copy',
      state: 'running',
      route: 'GET A:/_quarnvale/files/content?path=r/f.txt',
      run: (s: Sandbox, t: string) => s.files.sync(t, 'r'),
      named: () => 'f.txt',
      reads: true,
    },
    {
      way: 'sync, the upload',
      state: 'running',
      route: 'PUT A:/_quarnvale/files/content?path=r/f.txt',
      run: (s: Sandbox, t: string) => s.files.sync(t, 'r'),
      named: () => 'f.txt',
      reads: false,
    },
  ];
  const breaks = [
    {
      how: 'a closed port',
      peer: closedPort,
      reason: /^fetch failed: connect ECONNREFUSED 127\.0\.0\.1:\d+$/,
      reads: false,
    },
    {
      how: 'a body cut off',
      peer: () => abrupt('HTTP/1.1 200 OK\r\ncontent-length: 1000\r\n\r\n{"files":['),
      reason: /^terminated: other side closed$/,
      reads: true,
    },
  ];
  it.for(
    routes.flatMap((r) => breaks.filter((b) => r.reads || !b.reads).map((b) => ({ ...r, ...b }))),
  )(
    '$how fails $way as the library’s error, naming the path and the reason, and leaves the target as it was',
    async ({ state, route, run, named, peer, reason }) => {
      const url = await peer();
      const { sandbox } = await sandboxWith((req, path) => {
        if (`${req.method} ${path}` === route) return fetch(url);
        if (path === '/v1/sandboxes/sb/data/list?path=d')
          return json({ files: [{ name: 'f.txt' }] });
        return undefined;
      }, state);
      const target = temp('cut');
      // Longer than the cut-off body, so a sync reads on into the break.
      writeFileSync(join(target, 'f.txt'), 'mine'.repeat(10));
      const before = snapshot(target);
      const error = await failure(run(sandbox, target));
      expect(error).toMatchObject({ code: 'file_interrupted' });
      const prefix = `The transfer of ${named(target)} broke off (`;
      expect(error.message.startsWith(prefix) && error.message.endsWith(')')).toBe(true);
      expect(error.message.slice(prefix.length, -1)).toMatch(reason);
      expect(snapshot(target)).toEqual(before);
    },
  );

  it('an answer of 413 followed by a close, while an upload is sent, fails as the library’s error naming the file', async () => {
    const body = JSON.stringify({
      error: { code: 'too_large', message: 'the body is larger than 1 bytes' },
    });
    const url = await abrupt(
      `HTTP/1.1 413 Payload Too Large\r\ncontent-type: application/json\r\ncontent-length: ${body.length}\r\nconnection: close\r\n\r\n${body}`,
    );
    const { sandbox } = await sandboxWith(
      () => undefined,
      'running',
      (inner) => async (input, init) =>
        init?.method === 'PUT' ? fetch(url, init) : inner(input, init),
    );
    const local = join(temp('big'), 'big.bin');
    writeFileSync(local, Buffer.alloc(16 << 20));
    const error = await failure(sandbox.files.upload(local, 'big.bin'));
    if (error.code === 'too_large') expect(error.message).toBe('the body is larger than 1 bytes');
    else
      expect(error).toMatchObject({
        code: 'file_interrupted',
        message: expect.stringMatching(
          new RegExp(`^The transfer of ${local} broke off \\(fetch failed: .+\\)$`),
        ),
      });
  });
});

describe('folders while they are filled', () => {
  // Open to their owner while filled (a handle on them needs reading, a file in them writing), never more to others than at the end.
  it.each([
    { shown: '0700', mode: 0o700, filling: 0o700 },
    { shown: '0750', mode: 0o750, filling: 0o750 },
    { shown: '0500', mode: 0o500, filling: 0o700 },
    { shown: '0000', mode: 0o000, filling: 0o700 },
  ])(
    'a folder made with mode $shown is no more open to others while its files arrive',
    async ({ mode, filling }) => {
      const { sandbox } = await archived(archive(['made', mode], ['made/f', 0o644, 'f']));
      const target = temp('target');
      await sandbox.files.downloadDir('d', target);
      expect(hooks.made.map((m) => m.mode)).toEqual([filling]);
      expect(statSync(join(target, 'made')).mode & 0o7777).toBe(mode);
    },
  );

  // Made between the download's check and its mkdir: the user's, not the download's.
  it.each([{ fails: false }, { fails: true }])(
    'a folder someone makes meanwhile keeps its mode, and is kept (the download fails: $fails)',
    async ({ fails }) => {
      const tar = fails
        ? archive(['sub', 0o777], ['sub/f', 0o644, 'f'], ['x', 0o755], ['x/y', 0o644, 'y'])
        : archive(['sub', 0o777], ['sub/f', 0o644, 'f']);
      const { sandbox } = await archived(tar);
      const target = temp('target');
      if (fails) hooks.failMode.add('x');
      hooks.afterCheck.set('/sub', () => mkdirSync(join(target, 'sub'), { mode: 0o700 }));
      const done = sandbox.files.downloadDir('d', target);
      if (fails) await failure(done);
      else await done;
      expect(hooks.afterCheck.size).toBe(0);
      expect(statSync(join(target, 'sub')).mode & 0o7777).toBe(0o700);
      expect(readdirSync(join(target, 'sub'))).toEqual(fails ? [] : ['f']);
    },
  );

  it.each([{ fails: false }, { fails: true }])(
    'a target someone makes meanwhile keeps its mode, and is kept (the download fails: $fails)',
    async ({ fails }) => {
      const tar = fails
        ? archive(['.', 0o777], ['a', 0o644, 'a'], ['x', 0o755], ['x/y', 0o644, 'y'])
        : archive(['.', 0o777], ['a', 0o644, 'a']);
      const { sandbox } = await archived(tar);
      // Its parent too is new: the folders made for it are taken back, not the target.
      const target = join(temp('fresh'), 'parent', 'target');
      if (fails) hooks.failMode.add('x');
      // Once the download made its parent, before it makes the target.
      hooks.afterMake.set('/parent', () => mkdirSync(target, { mode: 0o700 }));
      const done = sandbox.files.downloadDir('d', target);
      if (fails) await failure(done);
      else await done;
      expect(hooks.afterMake.size).toBe(0);
      expect(statSync(target).mode & 0o7777).toBe(0o700);
      expect(readdirSync(target)).toEqual(fails ? [] : ['a']);
    },
  );
});

describe('folders a killed download left', () => {
  /** When the process `pid` started, as the system says. */
  const started = (pid: number) =>
    readFileSync(`/proc/${pid}/stat`, 'latin1').split(') ')[1].split(' ')[19];
  // A process that has ended: its id names none now (or another, that started later).
  const ended = () => {
    const child = spawnSync(
      process.execPath,
      [
        '-e',
        'console.log(process.pid, require("fs").readFileSync("/proc/self/stat", "latin1").split(") ")[1].split(" ")[19])',
      ],
      { encoding: 'utf8' },
    );
    const [pid, start] = child.stdout.trim().split(' ');
    return { pid: Number(pid), started: start };
  };

  // The target holds ro, left at 0700 by a download killed before ro took its mode 0500, and that download's record.
  it.for([
    {
      name: 'whose process is gone',
      owner: () => ended(),
      same: true,
      mode: 0o500,
      recordKept: false,
    },
    {
      name: 'whose process still runs',
      owner: () => ({ pid: process.pid, started: started(process.pid) }),
      same: true,
      mode: 0o700,
      recordKept: true,
    },
    {
      name: 'that is another folder now',
      owner: () => ended(),
      same: false,
      mode: 0o700,
      recordKept: false,
    },
    // Its id names a process again, one that started since: the one that wrote the record is gone.
    {
      name: 'whose process id names a later process',
      owner: () => ({ pid: process.pid, started: '1' }),
      same: true,
      mode: 0o500,
      recordKept: false,
    },
    {
      name: 'recorded on another host',
      owner: () => ({ ...ended(), host: 'elsewhere.invalid' }),
      same: true,
      mode: 0o700,
      recordKept: true,
    },
    {
      name: 'recorded by another user',
      owner: () => ended(),
      same: true,
      mode: 0o700,
      recordKept: true,
      recordBy: NOBODY,
    },
  ] as {
    name: string;
    owner: () => object;
    same: boolean;
    mode: number;
    recordKept: boolean;
    recordBy?: number;
  }[])(
    'a folder $name takes its mode only when it is provably that download’s',
    async ({ owner, same, mode, recordKept, recordBy }, { skip }) => {
      if (recordBy !== undefined && !asRoot) skip('a record of another user needs root to make');
      const target = temp('target');
      mkdirSync(join(target, 'ro'), { mode: 0o700 });
      const st = statSync(join(target, 'ro'));
      if (!same) {
        renameSync(join(target, 'ro'), join(target, 'old'));
        mkdirSync(join(target, 'ro'), { mode: 0o700 });
      }
      const record = '.q0123abcd.download';
      const lines = [
        { download: 'q0123abcd', host: hostname(), ...owner() },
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
        join(target, record),
        lines.map((line) => `${JSON.stringify(line)}\n`).join(''),
        { mode: 0o600 },
      );
      if (recordBy !== undefined) chownSync(join(target, record), recordBy, recordBy);
      const { sandbox } = await archived(archive(['ro', 0o500], ['ro/f', 0o644, 'f']));
      expect(await sandbox.files.downloadDir('d', target)).toEqual({ entries: 2 });
      expect(statSync(join(target, 'ro')).mode & 0o7777).toBe(mode);
      expect(existsSync(join(target, record))).toBe(recordKept);
    },
  );

  it.each([
    {
      name: 'a line that is not JSON',
      text: '{"download":"q0123abcd","pid":1}\nnot json\n',
      why: 'line 2 is not one of its lines',
    },
    {
      name: 'no process line first',
      text: '{"made":"ro","mode":320}\n',
      why: 'line 1 is not one of its lines',
    },
    { name: 'bytes that are not UTF-8', text: Buffer.from([0xff, 0x0a]), why: 'it is not UTF-8' },
  ])(
    'a record of this user with $name is refused by name before anything is written',
    async ({ text, why }) => {
      const target = temp('target');
      writeFileSync(join(target, '.q0123abcd.download'), text, { mode: 0o600 });
      const before = snapshot(target);
      const { sandbox } = await archived(archive(['ro', 0o500], ['ro/f', 0o644, 'f']));
      expect(await failure(sandbox.files.downloadDir('d', target))).toMatchObject({
        code: 'unsupported',
        message: `Refused ${target}: the download record .q0123abcd.download in it cannot be read (${why}); it may be removed while no download into it runs`,
      });
      expect(snapshot(target)).toEqual(before);
    },
  );
});

describe('a file-by-file listing', () => {
  // 1,000,000 entries, about 33 MB: refused as the limit is passed, the rest never read.
  it('of more entries than the limit is refused as it arrives, and its body cancelled', async () => {
    const total = 1_000_000;
    const per = 1000;
    let sent = 0;
    let bytes = 0;
    let cancelled = false;
    const enc = new TextEncoder();
    const body = new ReadableStream<Uint8Array>({
      pull(c) {
        if (sent >= total) return c.close();
        const batch = Array.from(
          { length: per },
          (_, i) => `${sent + i ? ',' : '{"files":['}{"name":"f${sent + i}","type":"file"}`,
        ).join('');
        sent += per;
        const piece = enc.encode(sent >= total ? `${batch}]}` : batch);
        bytes += piece.length;
        c.enqueue(piece);
      },
      cancel: () => void (cancelled = true),
    });
    const { sandbox, seen } = await sandboxWith(
      (req, path) =>
        path.startsWith('/v1/sandboxes/sb/data/list') ? new Response(body) : undefined,
      'stopped',
    );
    const target = temp('target');
    expect(await failure(sandbox.files.downloadDir('d', target))).toMatchObject({
      code: 'output_overflow',
      message: 'Download of d exceeds the entry limit of a directory download',
    });
    expect(cancelled).toBe(true);
    expect(sent).toBeLessThan(sdkLimits.archiveEntries * 2);
    expect(bytes).toBeLessThan(10 << 20);
    expect(fetched(seen)).toBe(0);
    expect(readdirSync(target)).toEqual([]);
  });

  it('is read in steps with turns of the event loop between them, even when it arrives in one piece', async () => {
    const text = `{"files":[${Array.from({ length: sdkLimits.archiveEntries + 1 }, (_, i) => `{"name":"f${i}"}`).join(',')}]}`;
    let turns = 0;
    let counting = true;
    const tick = () => {
      if (!counting) return;
      turns++;
      setImmediate(tick);
    };
    /** The turns that had passed when the listing was handed over. */
    let atRead = 0;
    const body = new ReadableStream<Uint8Array>(
      {
        pull(c) {
          atRead = turns;
          c.enqueue(new TextEncoder().encode(text));
          c.close();
        },
      },
      { highWaterMark: 0 },
    );
    const { sandbox } = await sandboxWith(
      (req, path) =>
        path.startsWith('/v1/sandboxes/sb/data/list') ? new Response(body) : undefined,
      'stopped',
    );
    setImmediate(tick);
    const error = await failure(sandbox.files.downloadDir('d', temp('target')));
    counting = false;
    expect(error).toMatchObject({
      code: 'output_overflow',
      message: 'Download of d exceeds the entry limit of a directory download',
    });
    // A step is 64 KiB, and the refusal comes at the last entry: a turn (at least) for every two steps.
    expect(turns - atRead).toBeGreaterThanOrEqual(Math.floor(text.length / (1 << 17)));
  });

  // The text `start`, then piece `more(i)` for i = 1, 2, … until it answers null (well past the bound).
  const pad = new Uint8Array(1 << 19).fill(0x20);
  it.each([
    {
      name: 'an entry that never ends',
      start: '{"files":[{"name":"a"},{"name":"',
      more: (i: number) => (i < 64 ? 'b'.repeat(1 << 16) : null),
      bound: 'holds an entry over 1048576 bytes',
    },
    {
      name: 'white space that never ends',
      start: '{"files":[{"name":"a"}',
      more: (i: number) => (i < 64 ? pad.subarray(0, 1 << 16) : null),
      bound: 'holds an entry over 1048576 bytes',
    },
    {
      name: 'a member before the list that never ends',
      start: '{"note":[',
      more: (i: number) => (i < 64 ? '1,'.repeat(1 << 15) : null),
      bound: 'holds an entry over 1048576 bytes',
    },
    // Entries each within the bound of one, together over the download's.
    {
      name: 'entries past the byte limit of a download',
      start: '{"files":[',
      more: (i: number) => (i > 1200 ? null : i % 2 ? `${i > 1 ? ',' : ''}{"name":"f${i}"}` : pad),
      bound: 'exceeds the byte limit of a directory download',
    },
  ])(
    'with $name is refused as it passes its bound, naming the listing, and its body cancelled',
    async ({ start, more, bound }) => {
      let sent = 0;
      let cancelled = false;
      const enc = new TextEncoder();
      const body = new ReadableStream<Uint8Array>({
        pull(c) {
          const piece = sent++ ? more(sent - 1) : start;
          if (piece === null) c.close();
          else c.enqueue(typeof piece === 'string' ? enc.encode(piece) : piece);
        },
        cancel: () => void (cancelled = true),
      });
      const { sandbox, seen } = await sandboxWith(
        (req, path) =>
          path.startsWith('/v1/sandboxes/sb/data/list') ? new Response(body) : undefined,
        'stopped',
      );
      const target = temp('target');
      expect(await failure(sandbox.files.downloadDir('d', target))).toMatchObject({
        code: 'output_overflow',
        message: `Listing of d ${bound}`,
      });
      expect(cancelled).toBe(true);
      expect(fetched(seen)).toBe(0);
      expect(readdirSync(target)).toEqual([]);
    },
  );

  it.each([
    { name: 'no files list', text: '{"other":[]}' },
    { name: 'a list cut short', text: '{"files":[{"name":"a"}' },
    { name: 'a broken entry', text: '{"files":[{"name":}]}' },
    { name: 'not an object', text: '[{"name":"a"}]' },
    { name: 'more after the answer', text: '{"files":[]} {"files":[{"name":"a"}]}' },
    { name: 'a second object after the answer', text: '{"files":[{"name":"a"}]} {"other":[]}' },
    { name: 'a member after the answer', text: '{"files":[{"name":"a"}]}, "other": 1' },
    { name: '"files" twice', text: '{"files":[],"files":[{"name":"a"}]}' },
    { name: '"files" twice, once escaped', text: '{"files":[{"name":"a"}],"fil\\u0065s":[]}' },
    { name: 'a files member that is not a list', text: '{"files":{"name":"a"}}' },
    { name: 'a trailing comma in the list', text: '{"files":[{"name":"a"},]}' },
    { name: 'a trailing comma in the object', text: '{"files":[{"name":"a"}],}' },
    { name: 'no colon', text: '{"files"[{"name":"a"}]}' },
    { name: 'no comma between members', text: '{"files":[{"name":"a"}] "x":1}' },
    { name: 'no comma between entries', text: '{"files":[{"name":"a"} {"name":"b"}]}' },
    { name: 'a name that is no JSON string', text: '{\'files\':[{"name":"a"}]}' },
    {
      name: 'bytes that are not UTF-8',
      text: new Uint8Array([
        ...new TextEncoder().encode('{"files":[{"name":"a'),
        0xff,
        ...new TextEncoder().encode('"}]}'),
      ]),
    },
  ])('with $name is refused', async ({ text }) => {
    const { sandbox } = await sandboxWith(
      (req, path) =>
        path.startsWith('/v1/sandboxes/sb/data/list') ? new Response(text) : undefined,
      'stopped',
    );
    const target = temp('target');
    expect(await failure(sandbox.files.downloadDir('d', target))).toMatchObject({
      code: 'agent_protocol',
      message: 'Invalid listing of d',
    });
  });

  it('is read across pieces that split names, strings and escapes anywhere', async () => {
    const text =
      '{"total": 2, "note": "a \\"files\\" [", "files" : [ {"name":"a\\"b","type":"file"} , {"name":"c\\u00e9","type":"file","x":{"y":[1,2]}} ] }';
    const { sandbox } = await sandboxWith((req, path) => {
      if (path.startsWith('/v1/sandboxes/sb/data/list'))
        return new Response(
          streamOf([...new TextEncoder().encode(text)].map((b) => new Uint8Array([b]))),
        );
      return path.startsWith('/v1/sandboxes/sb/data/content')
        ? new Response(basename(path))
        : undefined;
    }, 'stopped');
    const target = temp('target');
    expect(await sandbox.files.downloadDir('d', target)).toEqual({ entries: 2 });
    expect(readdirSync(target).sort()).toEqual(['a"b', 'cé']);
  });

  it.each([
    { name: 'an escaped member name', text: '{"fil\\u0065s":[{"name":"a"}]}' },
    { name: 'white space of every kind', text: ' \t\r\n{ "files" :\n[ {"name" : "a"}\t]\r\n}\n ' },
    {
      name: 'other members of any kind around the list',
      text: '{"n":-1.5e3,"t":true,"z":null,"o":{"files":[{"name":"x"}]},"l":[[],{}],"files":[{"name":"a"}],"after":"files"}',
    },
    {
      name: 'an entry with a member twice (the last one counts)',
      text: '{"files":[{"name":"x","name":"a"}]}',
    },
  ])('with $name is read as JSON reads it', async ({ text }) => {
    const { sandbox } = await sandboxWith((req, path) => {
      if (path.startsWith('/v1/sandboxes/sb/data/list')) return new Response(text);
      return path.startsWith('/v1/sandboxes/sb/data/content') ? new Response('theirs') : undefined;
    }, 'stopped');
    const target = temp('target');
    expect(await sandbox.files.downloadDir('d', target)).toEqual({ entries: 1 });
    expect(readdirSync(target)).toEqual(['a']);
  });

  // The parser's work for each value grows with the depth it lies at: a
  // listing 50,000 deep held the event loop for seconds. The listing's own
  // object, its list and an entry are three levels of the sixteen.
  const nested = (depth: number) => `${'['.repeat(depth)}${']'.repeat(depth)}`;
  it.each([
    {
      name: 'a member before the list 50,000 deep',
      text: `{"note":${nested(50_000)},"files":[{"name":"a"}]}`,
      refused: true,
    },
    {
      name: 'an entry 50,000 deep',
      text: `{"files":[{"name":"a","x":${nested(50_000)}}]}`,
      refused: true,
    },
    {
      name: 'an entry one level past the bound',
      text: `{"files":[{"name":"a","x":${nested(14)}}]}`,
      refused: true,
    },
    {
      name: 'an entry at the bound',
      text: `{"files":[{"name":"a","x":${nested(13)}}]}`,
      refused: false,
    },
  ])(
    'with $name is refused only past sixteen levels, naming the listing',
    async ({ text, refused }) => {
      const { sandbox, seen } = await sandboxWith((req, path) => {
        if (path.startsWith('/v1/sandboxes/sb/data/list')) return new Response(text);
        return path.startsWith('/v1/sandboxes/sb/data/content')
          ? new Response('theirs')
          : undefined;
      }, 'stopped');
      const target = temp('target');
      if (!refused)
        return expect(await sandbox.files.downloadDir('d', target)).toEqual({ entries: 1 });
      expect(await failure(sandbox.files.downloadDir('d', target))).toMatchObject({
        code: 'agent_protocol',
        message: 'Listing of d nests deeper than 16 levels',
      });
      expect(fetched(seen)).toBe(0);
      expect(readdirSync(target)).toEqual([]);
    },
  );
});

describe('a download of many entries', () => {
  // Once the first new name has been looked up, the others, as long, are
  // checked without a wait of their own until the target is made: the event
  // loop must still get a turn every 1,024 of them.
  it('gives the event loop turns while it checks names that need no look-up', async () => {
    const count = 4 * 1024;
    const files = Array.from({ length: count }, (_, i): [string, number, string] => [
      `f${String(i).padStart(5, '0')}`,
      0o644,
      '',
    ]);
    const { sandbox } = await archived(archive(...files));
    const target = join(temp('parent'), 'new');
    let turns = 0;
    let ticking = true;
    const tick = () => {
      turns++;
      if (ticking) setImmediate(tick);
    };
    let lookedUp: number | null = null;
    let made: number | null = null;
    hooks.called = (syscall, path) => {
      if (syscall === 'lstat' && lookedUp === null && path.endsWith('/f00000')) lookedUp = turns;
      else if (syscall === 'mkdir' && lookedUp !== null && made === null) made = turns;
    };
    // Nothing need be written once the names are checked.
    hooks.afterMake.set('/new', () => {
      throw new Error('stopped once the target is made');
    });
    setImmediate(tick);
    expect(await failure(sandbox.files.downloadDir('d', target))).toMatchObject({
      message: 'stopped once the target is made',
    });
    ticking = false;
    expect(made! - lookedUp!).toBeGreaterThanOrEqual(count / 1024 - 1);
  });
});

// Each test starts Node processes and waits for what they say: a busy machine slows them, it must not fail them.
describe('in a process of its own', { timeout: 180_000 }, () => {
  let child: ChildRun;
  beforeAll(async () => {
    child = await childDownloads();
  }, 120_000);
  afterAll(() => child?.remove());

  // 300 folders, each with a file, under a limit of 256 descriptors.
  it('a download of more folders than the descriptor limit succeeds, into a target that is there or new', async () => {
    for (const target of [temp('target'), join(temp('fresh'), 'new')]) {
      const answer = await child.run(
        { target, entries: [], folders: 300 },
        { prefix: ['prlimit', '--nofile=256:256', '--'] },
      );
      expect(answer).toEqual({ result: { entries: 600 } });
      expect(readdirSync(target).length).toBe(300);
      expect(readFileSync(join(target, 'd299', 'f'), 'utf8')).toBe('299');
    }
  });

  // Killed as the new a takes its name, or as the made folder ro takes its mode 0500.
  it.each([{ at: 'rename' }, { at: 'chmod' }])(
    'killed before its first $at, a download leaves names that say what each holds; run again, it completes',
    async ({ at }) => {
      const target = temp('target');
      writeFileSync(join(target, 'a'), 'mine');
      const entries = [
        ['ro', 0o500],
        ['ro/f', 0o644, 'f'],
        ['a', 0o644, 'theirs'],
      ];
      await child.kill({ target, entries, pause: at });
      const left = (readdirSync(target, { recursive: true }) as string[]).sort();
      // The user's file, its new copy written beside it, the record of the folder made, and that folder with its file.
      // Killed in its last moves, it holds the lock that keeps other downloads out: taken over once stale.
      for (const name of left)
        expect(name).toMatch(
          /^(a|ro|ro\/f|\.a\.q[0-9a-f]{8}-\d+\.(replaced|new-download)|\.q[0-9a-f]{8}\.download|\.quarnvale-downloads\.lock)$/,
        );
      const holding = (bytes: string) =>
        left.filter(
          (name) =>
            lstatSync(join(target, name)).isFile() &&
            readFileSync(join(target, name), 'utf8') === bytes,
        );
      // Never without its name: where hard links are made it is at both until the new file takes its name.
      expect(holding('mine')).toEqual(
        at === 'rename'
          ? [expect.stringMatching(/^\.a\..*\.replaced$/), 'a']
          : [expect.stringMatching(/^\.a\..*\.replaced$/)],
      );
      expect(holding('theirs')).toEqual(
        at === 'rename' ? [expect.stringMatching(/^\.a\..*\.new-download$/)] : ['a'],
      );
      expect(statSync(join(target, 'ro')).mode & 0o7777).toBe(0o700);

      expect(await child.run({ target, entries })).toEqual({ result: { entries: 3 } });
      expect(readFileSync(join(target, 'a'), 'utf8')).toBe('theirs');
      expect(statSync(join(target, 'ro')).mode & 0o7777).toBe(0o500);
      // What the killed download set aside or wrote beside its place stays, by its name, for the user to see; its record is done with.
      expect(
        readdirSync(target).filter((name) => name.endsWith('.download') || name.endsWith('.lock')),
      ).toEqual([]);
    },
  );

  // B holds its last moves open (the user's f0 set aside, its own f0 not yet in its place), then
  // fails and takes them back; the others, into the same folder with the same names, run
  // meanwhile, and (with three) one of them fails too. A download that moved while B held
  // would lose its files to B's undo, or see B's put back over them.
  it.each([{ others: 1 }, { others: 3 }])(
    'downloads into one folder at once, each in a process of its own, take their last moves in turn ($others besides the one held)',
    async ({ others }) => {
      const target = temp('target');
      const names = ['f0', 'f1', 'f2', 'f3'];
      mkdirSync(join(target, 'shared'));
      for (const name of names) writeFileSync(join(target, 'shared', name), 'mine');
      // Each download's files say whose they are; a failing one fails as its folder "made<who>" takes its mode.
      const job = (who: string, fails: boolean, hold?: string) => ({
        target,
        entries: [
          ...names.map((name) => [`shared/${name}`, 0o644, who]),
          ...(fails ? [[`made${who}`, 0o755]] : []),
        ],
        failMode: fails ? `made${who}` : undefined,
        hold,
      });
      const held = child.start(job('B', true, 'f0'));
      await held.said('held');
      const whos = Array.from({ length: others }, (_, i) => `O${i}`);
      const runs = whos.map((who, i) => child.start(job(who, i === 2)));
      // Each of the others waits for the lock (or, where none keeps it out, is done).
      await Promise.all(runs.map((run) => Promise.race([run.said('waiting'), run.answer])));
      held.send('go');
      expect((await held.answer).error).toMatchObject({ code: 'EPERM' });
      const answers = await Promise.all(runs.map((run) => run.answer));
      const succeeded = whos.filter((who, i) => answers[i].result);
      expect(succeeded.length).toBe(others === 3 ? 2 : 1);
      for (const [i, answer] of answers.entries())
        if (answer.error)
          expect(answer.error).toMatchObject({
            code: 'EPERM',
            message: expect.not.stringContaining('; '),
          });
      // The names hold the files of one download that succeeded, whole; nothing else is left.
      const bytes = names.map((name) => readFileSync(join(target, 'shared', name), 'utf8'));
      expect(succeeded).toContain(bytes[0]);
      expect(bytes).toEqual(names.map(() => bytes[0]));
      expect(readdirSync(target)).toEqual(['shared']);
      expect(readdirSync(join(target, 'shared')).sort()).toEqual(names);
    },
  );

  // In a shared folder (sticky, as /tmp) only a file's owner may rename it: b, root's, cannot be
  // replaced by nobody, and a second name of it made there could not be removed by nobody either.
  it.runIf(asRoot)(
    'as nobody in a shared folder, a file of root it cannot replace is refused before anything is written',
    async () => {
      const target = join(reachable('sticky'), 'shared');
      mkdirSync(target);
      chmodSync(target, 0o1777);
      writeFileSync(join(target, 'a'), 'mine');
      chownSync(join(target, 'a'), NOBODY, NOBODY);
      writeFileSync(join(target, 'b'), "root's", { mode: 0o666 });
      chmodSync(join(target, 'b'), 0o666);
      const before = snapshot(target);
      const answer = await child.run(
        {
          target,
          entries: [
            ['a', 0o644, 'theirs'],
            ['made', 0o755],
            ['made/f', 0o644, 'f'],
            ['b', 0o644, 'theirs'],
          ],
        },
        { uid: NOBODY, gid: NOBODY },
      );
      expect(answer).toEqual({
        error: {
          code: 'unsupported',
          message:
            "Refused b: b in the target is another user's file in a shared folder, where only its owner may replace it",
        },
      });
      expect(snapshot(target)).toEqual(before);
    },
  );

  // Killed once its record is made, before the record's first line: the next run removes it, as it says nothing.
  it('killed as it makes its record, a download leaves a record that the next run removes', async () => {
    const target = temp('target');
    const entries = [
      ['ro', 0o500],
      ['ro/f', 0o644, 'f'],
    ];
    await child.kill({ target, entries, pause: 'record' });
    expect(
      readdirSync(target)
        .filter((name) => name.endsWith('.download'))
        .map((name) => statSync(join(target, name)).size),
    ).toEqual([0]);
    expect(await child.run({ target, entries })).toEqual({ result: { entries: 2 } });
    expect(readdirSync(target)).toEqual(['ro']);
    expect(statSync(join(target, 'ro')).mode & 0o7777).toBe(0o500);
  });

  // A target nobody may not write to, a folder in it they may: their download makes a folder with a mode there.
  it.runIf(asRoot)(
    'as nobody, into a target they may not write to, a folder with a mode is made where they may',
    async () => {
      const target = join(reachable('readonly'), 'target');
      mkdirSync(join(target, 'sub'), { recursive: true });
      chownSync(target, NOBODY, NOBODY);
      chownSync(join(target, 'sub'), NOBODY, NOBODY);
      chmodSync(target, 0o555);
      const answer = await child.run(
        {
          target,
          entries: [
            ['sub/new', 0o750],
            ['sub/new/f', 0o644, 'f'],
          ],
        },
        { uid: NOBODY, gid: NOBODY },
      );
      expect(answer).toEqual({ result: { entries: 2 } });
      expect(statSync(join(target, 'sub', 'new')).mode & 0o7777).toBe(0o750);
      expect(readdirSync(target)).toEqual(['sub']);
    },
  );

  // Root may remove from a read-only folder; its owner may not until it opens it again.
  it.runIf(asRoot)(
    'as nobody, a failure after a made folder took a read-only mode takes the whole download back',
    async () => {
      const parent = reachable('nobody');
      chmodSync(parent, 0o777);
      const target = join(parent, 'new');
      const answer = await child.run(
        {
          target,
          entries: [
            ['.', 0o755],
            ['ro', 0o500],
            ['ro/f', 0o644, 'f'],
          ],
          failMode: 'new',
        },
        { uid: NOBODY, gid: NOBODY },
      );
      expect(answer).toEqual({
        error: { code: 'EPERM', message: `EPERM: operation not permitted, fchmod '${target}'` },
      });
      expect(readdirSync(parent)).toEqual([]);
    },
  );
});
