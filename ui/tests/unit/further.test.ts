import { execFileSync } from 'node:child_process';
import {
  chmodSync,
  existsSync,
  linkSync,
  mkdirSync,
  readdirSync,
  readFileSync,
  renameSync,
  statSync,
  symlinkSync,
  writeFileSync,
} from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { fakeFetch, json, type Seen } from './fake-fetch';
import { tempDir } from './temp-dir';
import { QuarnvaleClient } from '../../src/lib/client';
import { pack, unpack } from '../../src/lib/client/local-files';
import { LocalTree, writeAll } from '../../src/lib/client/local-paths';

const AGENT = 'http://agent.local:9000';

function setup(
  state: string,
  route: (req: Seen) => Response | undefined = () => undefined,
  health: Record<string, number> = { apiVersion: 2 },
) {
  const f = fakeFetch((req) => {
    const answer = route(req);
    if (answer) return answer;
    if (req.url.endsWith('/v1/sandboxes/sb/token'))
      return json({ url: AGENT + '/', token: 'tok', expiresAt: Date.now() / 1000 + 3600 });
    if (req.url.endsWith('/_quarnvale/health')) return json(health);
    if (req.url === 'http://s/v1/sandboxes/sb') return json({ id: 'sb', state, workdir: '/w' });
    return json({ ok: true, url: '/f?t=1', files: [], snapshots: [{ id: 'sn1' }] });
  });
  const c = new QuarnvaleClient({ url: 'http://s', key: 'k', fetch: f.fetch });
  return { sandbox: () => c.sandbox('sb', { wake: false }), seen: f.seen };
}
const last = (seen: Seen[]) =>
  `${seen.at(-1)!.method} ${seen.at(-1)!.url.replace('http://s', '').replace(AGENT, 'A:')}`;

describe('file routes follow the sandbox state', () => {
  it.each([
    {
      state: 'running',
      op: (s: any) => s.files.write('a b.txt', 'x'),
      want: 'PUT A:/_quarnvale/files/content?path=a%20b.txt',
    },
    {
      state: 'stopped',
      op: (s: any) => s.files.write('a b.txt', 'x'),
      want: 'PUT /v1/sandboxes/sb/data/content?path=a%20b.txt',
    },
    {
      state: 'running',
      op: (s: any) => s.files.list(),
      want: 'GET A:/_quarnvale/files/list?path=.',
    },
    {
      state: 'sleeping',
      op: (s: any) => s.files.list('src'),
      want: 'GET /v1/sandboxes/sb/data/list?path=src',
    },
    {
      state: 'running',
      op: (s: any) => s.files.url('out.log'),
      want: 'POST A:/_quarnvale/files/token',
    },
  ])('$state: $want', async ({ state, op, want }) => {
    const { sandbox, seen } = setup(state);
    await op(await sandbox());
    expect(last(seen)).toBe(want);
  });

  it('a signed file URL is prefixed with the agent address', async () => {
    const { sandbox } = setup('running');
    expect((await (await sandbox()).files.url('x')).url).toBe(`${AGENT}/f?t=1`);
  });

  it('exists reads a 404 as false', async () => {
    const { sandbox } = setup('running', (req) =>
      req.url.includes('/stat') ? json({ error: { code: 'nope' } }, 404) : undefined,
    );
    expect(await (await sandbox()).files.exists('gone')).toBe(false);
  });
});

describe('health checks', () => {
  it.each([
    {
      health: {} as Record<string, number>,
      op: (s: any) => s.killAll(),
      message: 'This operation requires agent API version 2',
    },
    {
      health: { apiVersion: 2 },
      op: (s: any) => s.python(),
      message: 'This agent does not provide language kernels',
    },
    {
      health: { apiVersion: 2 },
      op: (s: any) => s.desktop.click(1, 2),
      message: 'This agent does not provide native tools',
    },
  ])('refuses with "$message"', async ({ health, op, message }) => {
    const { sandbox } = setup('running', undefined, health);
    await expect(op(await sandbox())).rejects.toMatchObject({
      status: 0,
      code: 'unsupported',
      message,
    });
  });

  it('a passed check is kept until the token is dropped; a failed one is asked again', async () => {
    let version = 1;
    const { sandbox, seen } = setup('running', (req) =>
      req.url.endsWith('/health') ? json({ apiVersion: version }) : undefined,
    );
    const s = await sandbox();
    await expect(s.killAll()).rejects.toMatchObject({ code: 'unsupported' });
    version = 2;
    await s.killAll();
    await s.killAll();
    const healthCalls = () => seen.filter((r) => r.url.endsWith('/health')).length;
    expect(healthCalls()).toBe(2);
    await s.refresh();
    await s.killAll();
    expect(healthCalls()).toBe(3);
  });
});

describe('snapshots and lifetime', () => {
  it('fork sends the creation body with an idempotency key; delete uses both ids', async () => {
    const { sandbox, seen } = setup('running', (req) =>
      req.url.includes('/v1/snapshots/') ? json({ id: 'sb2', state: 'running' }) : undefined,
    );
    const [snap] = await (await sandbox()).snapshots();
    const forked = await snap.fork({ name: 'copy', idempotencyKey: 'idem-9' });
    expect(forked.id).toBe('sb2');
    expect(seen.at(-1)).toMatchObject({
      method: 'POST',
      url: 'http://s/v1/snapshots/sn1/sandboxes',
      body: '{"name":"copy"}',
    });
    expect(seen.at(-1)!.headers['idempotency-key']).toBe('idem-9');
    await snap.delete();
    expect(last(seen)).toBe('DELETE /v1/sandboxes/sb/snapshots/sn1');
  });

  it('durations are sent in seconds', async () => {
    const { sandbox, seen } = setup('running', (req) =>
      req.url.endsWith('/lifetime') ? json({ id: 'sb', state: 'running' }) : undefined,
    );
    await (await sandbox()).setTtl('2h');
    expect(seen.at(-1)!.body).toBe('{"ttl":7200}');
  });
});

describe('archives', () => {
  const text = new TextEncoder();
  /** A header with its checksum; a size given as text is written as it is. */
  const header = (name: string, type = '0', size: number | string = 0, mode = 0o644) => {
    const h = new Uint8Array(512);
    h.set(text.encode(name), 0);
    h.set(text.encode(mode.toString(8).padStart(7, '0')), 100);
    h.set(text.encode(typeof size === 'string' ? size : size.toString(8).padStart(11, '0')), 124);
    h[156] = type.charCodeAt(0);
    h.set(text.encode('        '), 148);
    h.set(
      text.encode(
        h
          .reduce((a, b) => a + b, 0)
          .toString(8)
          .padStart(6, '0') + '\0 ',
      ),
      148,
    );
    return h;
  };
  const join2 = (...parts: Uint8Array[]) => {
    const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    parts.reduce((at, p) => (out.set(p, at), at + p.length), 0);
    return out;
  };
  /** One entry: its header, then its data padded to whole blocks. */
  const entry = (name: string, type = '0', data = '', mode?: number) => {
    const bytes = text.encode(data);
    return join2(
      header(name, type, bytes.length, mode),
      bytes,
      new Uint8Array((512 - (bytes.length % 512)) % 512),
    );
  };
  const archive = (...entries: Uint8Array[]) => join2(...entries, new Uint8Array(1024));
  const temp = tempDir;

  it('round-trips directories and files with their modes', async () => {
    const from = temp('pack');
    mkdirSync(join(from, 'sub'), { mode: 0o750 });
    writeFileSync(join(from, 'sub', 'run.sh'), '#!/bin/sh\n', { mode: 0o755 });
    writeFileSync(join(from, 'a.txt'), 'hello');
    const to = temp('unpack');
    expect(await unpack(await pack(from), to)).toBe(3);
    expect(readFileSync(join(to, 'a.txt'), 'utf8')).toBe('hello');
    expect(statSync(join(to, 'sub', 'run.sh')).mode & 0o777).toBe(0o755);
    expect(statSync(join(to, 'sub')).mode & 0o777).toBe(0o750);
  });

  it('takes modes from the archive without set-user and set-group bits', async () => {
    const to = temp('unpack');
    await unpack(
      archive(entry('tool', '0', '#!/bin/sh\n', 0o6755), entry('shared', '5', '', 0o3775)),
      to,
    );
    expect(statSync(join(to, 'tool')).mode & 0o7777).toBe(0o755);
    expect(statSync(join(to, 'shared')).mode & 0o7777).toBe(0o1775);
  });

  it.each([
    { name: '../escape', type: '0', message: 'Refused archive path "../escape"' },
    { name: '/etc/passwd', type: '0', message: 'Refused archive path "/etc/passwd"' },
    { name: 'a\\b', type: '0', message: 'Refused archive path "a\\\\b"' },
    { name: 'link', type: '2', message: 'Refused link: links and special files are not extracted' },
    { name: 'fifo', type: '6', message: 'Refused fifo: links and special files are not extracted' },
    { name: '.', type: '0', message: 'Refused archive path "."' },
  ])('refuses $name (type $type) and writes nothing outside', async ({ name, type, message }) => {
    const to = temp('unpack');
    await expect(
      unpack(archive(entry('first.txt', '0', 'x'), header(name, type)), to),
    ).rejects.toThrow(message);
    expect(existsSync(join(to, '..', 'escape'))).toBe(false);
    expect(readdirSync(to)).toEqual([]);
  });

  // A path over 100 bytes is split at a "/" into a name of at most 100 bytes
  // after a prefix of at most 155, counted in bytes; a path that no split
  // fits goes in a pax record. GNU tar reads both the same.
  const d = (n: number, c = 'd') => c.repeat(n);
  it.each([
    { name: 'a long folder before a 100-byte name', path: `${d(150)}/${d(100, 'f')}` },
    {
      name: 'many short folders',
      path: `${Array.from({ length: 40 }, (_, i) => `p${i}`).join('/')}/leaf.txt`,
    },
    { name: 'two-byte characters, split by their bytes', path: `${d(70, 'é')}/${d(45, 'é')}` },
    { name: 'a long folder name', path: `${d(120)}/x`, folder: d(120) },
    { name: 'a 120-byte name without a "/"', path: d(120, 'f') },
    { name: 'a 110-byte name after its folder', path: `${d(60)}/${d(110, 'f')}` },
    { name: '120 bytes of two-byte characters', path: d(60, 'é') },
    { name: 'a folder over 155 bytes', path: `${d(160)}/f`, folder: d(160) },
    {
      name: 'folders over 155 bytes before a long name',
      path: `${d(80)}/${d(80, 'e')}/${d(99, 'f')}`,
    },
  ])('round-trips $name', async ({ path, folder }) => {
    const from = temp('pack');
    mkdirSync(join(from, path, '..'), { recursive: true });
    writeFileSync(join(from, path), path);
    const tar = await pack(from);
    const listed = execFileSync('tar', ['-tf', '-'], { input: tar, encoding: 'utf8' }).split('\n');
    expect(listed).toContain(path);
    if (folder) expect(listed).toContain(`${folder}/`);
    const to = temp('unpack');
    await unpack(tar, to);
    expect(readFileSync(join(to, path), 'utf8')).toBe(path);
  });

  // What a download would refuse is not sent either.
  it.each([
    { name: 'a backslash in a name', path: 'sub/a\\b', why: 'its name holds a backslash' },
    {
      name: 'a file below 128 folders',
      path: `${Array(128).fill('d').join('/')}/f`,
      why: 'it lies deeper than 128 folders',
    },
  ])('refuses $name, naming it', async ({ path, why }) => {
    const from = temp('pack');
    mkdirSync(join(from, path, '..'), { recursive: true });
    writeFileSync(join(from, path), 'x');
    const error = await pack(from).catch((e) => e);
    expect(error).toMatchObject({
      status: 0,
      code: 'unsupported',
      message: `Refused ${path}: ${why}`,
    });
  });

  it.each([
    {
      name: 'data that runs past the end',
      tar: () => join2(header('cut.txt', '0', 1000), text.encode('x'.repeat(10))),
      message: 'Archive ends inside cut.txt',
    },
    {
      name: 'no end marker after a whole entry',
      tar: () => entry('cut.txt', '0', 'whole'),
      message: 'Archive ends before its end marker',
    },
    {
      name: 'a header cut short',
      tar: () => join2(entry('a.txt', '0', 'a'), header('cut.txt').subarray(0, 300)),
      message: 'Archive ends before its end marker',
    },
    {
      name: 'nothing at all',
      tar: () => new Uint8Array(0),
      message: 'Archive ends before its end marker',
    },
  ])('an archive with $name fails and writes nothing', async ({ tar, message }) => {
    const to = temp('unpack');
    await expect(unpack(tar(), to)).rejects.toMatchObject({
      status: 0,
      code: 'file_interrupted',
      message,
    });
    expect(readdirSync(to)).toEqual([]);
  });

  it.each([
    {
      name: 'a wrong checksum',
      tar: () => archive(entry('a.txt', '0', 'a').map((b, i) => (i === 0 ? 98 : b))),
      message: 'Invalid archive header',
    },
    {
      name: 'a size that is not octal',
      tar: () => archive(header('a.txt', '0', '0000000009x')),
      message: 'Invalid archive header of a.txt: its size is not a number',
    },
  ])('an archive with $name fails as invalid', async ({ tar, message }) => {
    const to = temp('unpack');
    await expect(unpack(tar(), to)).rejects.toMatchObject({
      status: 0,
      code: 'agent_protocol',
      message,
    });
    expect(readdirSync(to)).toEqual([]);
  });
});

// A link already in the target leads out of it: nothing is written, made or
// changed through it, whatever part of an entry's path it stands at.
describe('a link in the target of an archive', () => {
  const tarOf = (files: Record<string, string | null>) => {
    const src = tempDir('src');
    for (const [path, data] of Object.entries(files)) {
      if (data === null) mkdirSync(join(src, path), { recursive: true, mode: 0o777 });
      else {
        mkdirSync(join(src, path, '..'), { recursive: true });
        writeFileSync(join(src, path), data);
      }
    }
    for (const [path, data] of Object.entries(files))
      if (data === null) chmodSync(join(src, path), 0o777);
    return new Uint8Array(
      execFileSync('tar', [
        '--format=ustar',
        '--no-recursion',
        '-cf',
        '-',
        '-C',
        src,
        ...Object.keys(files),
      ]),
    );
  };
  function scene() {
    const outside = tempDir('outside');
    chmodSync(outside, 0o755);
    writeFileSync(join(outside, 'keep.txt'), 'keep');
    const target = tempDir('target');
    const untouched = () => {
      expect(readdirSync(outside)).toEqual(['keep.txt']);
      expect(readFileSync(join(outside, 'keep.txt'), 'utf8')).toBe('keep');
      expect(statSync(outside).mode & 0o777).toBe(0o755);
      expect(statSync(join(outside, 'keep.txt')).mode & 0o777).toBe(0o644);
    };
    return { outside, target, untouched };
  }

  it.each<{
    name: string;
    link: string;
    to: string;
    files: Record<string, string | null>;
    refused: string;
  }>([
    {
      name: 'a folder entry and a file below it',
      link: 'sub',
      to: '.',
      files: { sub: null, 'sub/evil': 'pwned' },
      refused: 'sub: sub',
    },
    {
      name: 'a folder entry alone, whose mode would be set',
      link: 'sub',
      to: '.',
      files: { sub: null },
      refused: 'sub: sub',
    },
    {
      name: 'a file whose folders the archive does not list',
      link: 'a',
      to: '.',
      files: { 'a/b/evil': 'pwned' },
      refused: 'a/b/evil: a',
    },
    {
      name: 'a deeper folder',
      link: 'a/b',
      to: '.',
      files: { a: null, 'a/b/c/evil': 'pwned' },
      refused: 'a/b/c/evil: a/b',
    },
    {
      name: 'the file itself',
      link: 'keep.txt',
      to: 'keep.txt',
      files: { 'keep.txt': 'pwned' },
      refused: 'keep.txt: keep.txt',
    },
  ])('$name is refused', async ({ link, to, files, refused }) => {
    const { outside, target, untouched } = scene();
    mkdirSync(join(target, link, '..'), { recursive: true });
    symlinkSync(join(outside, to), join(target, link));
    await expect(unpack(tarOf(files), target)).rejects.toMatchObject({
      status: 0,
      code: 'unsupported',
      message: `Refused ${refused} in the target is a symbolic link`,
    });
    untouched();
  });

  // Where folders are held open, a folder swapped for a link after it was
  // checked is still the folder written into.
  it.runIf(existsSync('/proc/self/fd'))(
    'a folder swapped for a link after its check is not followed',
    async () => {
      const { outside, target, untouched } = scene();
      const tree = await LocalTree.open(target, true);
      try {
        await tree.dir(['a'], true, 'a/x');
        renameSync(join(target, 'a'), join(target, 'moved'));
        symlinkSync(outside, join(target, 'a'));
        await tree.writeFile(
          ['a', 'x'],
          0o644,
          (handle) => writeAll(handle, new TextEncoder().encode('x')),
          'a/x',
        );
      } finally {
        await tree.close();
      }
      expect(readFileSync(join(target, 'moved', 'x'), 'utf8')).toBe('x');
      untouched();
    },
  );

  it('a hard link in the target is replaced, not written through', async () => {
    const { outside, target, untouched } = scene();
    linkSync(join(outside, 'keep.txt'), join(target, 'h.txt'));
    await unpack(tarOf({ 'h.txt': 'new' }), target);
    expect(readFileSync(join(target, 'h.txt'), 'utf8')).toBe('new');
    untouched();
    expect(readdirSync(target)).toEqual(['h.txt']);
  });
});
