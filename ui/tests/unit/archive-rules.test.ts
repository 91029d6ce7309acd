// Directory downloads write all or nothing and change nothing the user had;
// the file-by-file way keeps the archive way's limits and refusals; reads of a
// local or remote file stop at the size they expect. Real folders in a
// temporary directory, archives from GNU tar and by hand, fake peers.
import { execFileSync, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import {
  appendFileSync,
  chmodSync,
  existsSync,
  mkdirSync,
  readdirSync,
  readFileSync,
  statSync,
  symlinkSync,
  writeFileSync,
} from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { fakeFetch, json, streamOf, type Seen } from './fake-fetch';
import { sandboxWith } from './fake-sandbox';
import { tempDir } from './temp-dir';
import { QuarnvaleClient, sdkLimits, type FetchFn, type Sandbox } from '../../src/lib/client';
import { BLOCK, END_BYTES, header, padding } from '../../src/lib/client/tar';

const failure = (promise: Promise<unknown>) =>
  promise.then(
    () => Promise.reject(new Error('expected a failure')),
    (e: unknown) => e as Error & { code?: string },
  );

const temp = tempDir;

/** What a snapshot shows of a file's bytes: short ones as they are, longer ones by their digest, so a failure's diff stays small. */
function contents(path: string): string {
  const bytes = readFileSync(path);
  return bytes.length <= 256
    ? bytes.toString('utf8')
    : `${bytes.length} bytes, sha256 ${createHash('sha256').update(bytes).digest('hex')}`;
}

/** Every path below `root` with its kind, mode and content: what a download must leave as it was. */
function snapshot(root: string): Record<string, string> {
  const out: Record<string, string> = {};
  const walk = (rel: string) => {
    for (const name of readdirSync(join(root, rel)).sort()) {
      const path = rel ? `${rel}/${name}` : name;
      const st = statSync(join(root, path));
      const what = st.isDirectory() ? 'dir' : st.isFile() ? contents(join(root, path)) : 'other';
      out[path] = `${(st.mode & 0o7777).toString(8)} ${what}`;
      if (st.isDirectory()) walk(path);
    }
  };
  walk('');
  return out;
}

const mode = (path: string) => statSync(path).mode & 0o7777;

/** An archive of the given entries, in this order: a path with data is a file, one without a folder. */
function tarOf(...entries: [string, string?][]): Uint8Array<ArrayBuffer> {
  const pieces: Uint8Array[] = [];
  for (const [path, data] of entries) {
    const bytes = new TextEncoder().encode(data ?? '');
    pieces.push(
      header(
        path,
        bytes.length,
        data === undefined ? 0o755 : 0o644,
        data === undefined ? '5' : '0',
      ),
      bytes,
      new Uint8Array(padding(bytes.length)),
    );
  }
  pieces.push(new Uint8Array(END_BYTES));
  return new Uint8Array(Buffer.concat(pieces));
}

/** A running sandbox whose archive of any folder is `archive`. */
const archiveSandbox = (archive: Uint8Array<ArrayBuffer>) =>
  sandboxWith((req, path) =>
    path.startsWith('A:/_quarnvale/files/archive') ? new Response(archive) : undefined,
  );

describe('an archive download changes only what it creates', () => {
  // GNU tar's usual archive of a folder starts with "./", the folder itself.
  it.each([
    { name: '0700 under an archive of 0777', target: 0o700, archived: 0o777 },
    { name: '0755 under an archive of 01777', target: 0o755, archived: 0o1777 },
    { name: '0755 under an archive of 0000', target: 0o755, archived: 0o000 },
  ])(
    'a target of $name keeps its mode, and so do its folders; folders it makes take theirs',
    async ({ target: targetMode, archived }) => {
      const src = temp('src');
      mkdirSync(join(src, 'made'));
      mkdirSync(join(src, 'had'));
      writeFileSync(join(src, 'made', 'f'), 'f');
      writeFileSync(join(src, 'had', 'g'), 'g');
      chmodSync(join(src, 'made'), 0o750);
      chmodSync(join(src, 'had'), 0o777);
      chmodSync(src, archived);
      const tar = new Uint8Array(execFileSync('tar', ['-C', src, '-cf', '-', '.']));
      const target = temp('target');
      mkdirSync(join(target, 'had'));
      chmodSync(join(target, 'had'), 0o700);
      chmodSync(target, targetMode);
      const { sandbox } = await archiveSandbox(tar);

      expect(await sandbox.files.downloadDir('d', target)).toEqual({ entries: 5 });
      expect(mode(target)).toBe(targetMode);
      expect(mode(join(target, 'had'))).toBe(0o700);
      expect(mode(join(target, 'made'))).toBe(0o750);
      expect(readFileSync(join(target, 'had', 'g'), 'utf8')).toBe('g');

      // A target that the download itself makes is the archive's folder.
      const fresh = join(temp('fresh'), 'new');
      await sandbox.files.downloadDir('d', fresh);
      expect(mode(fresh)).toBe(archived);
    },
  );

  // The user's file `keep` is in the target; each archive would replace or
  // bury it, or write other entries, before its fault shows.
  it.each([
    {
      name: 'a file, then a folder of the same name',
      tar: () => tarOf(['new.txt', 'n'], ['keep', 'theirs'], ['keep']),
      message: 'Refused keep: the download holds keep both as a file and as a folder',
    },
    {
      name: 'a file, then a file inside it',
      tar: () => tarOf(['new.txt', 'n'], ['keep', 'theirs'], ['keep/x', 'x']),
      message: 'Refused keep/x: the download holds keep both as a file and as a folder',
    },
    {
      name: 'a folder, then a file of the same name',
      tar: () => tarOf(['new.txt', 'n'], ['keep'], ['keep', 'theirs']),
      message: 'Refused keep: the download holds keep both as a file and as a folder',
    },
    {
      name: 'a folder where the target has a file',
      tar: () => tarOf(['new.txt', 'n'], ['keep']),
      message: 'Refused keep: keep in the target is not a folder',
    },
    {
      name: 'a file inside a path the target has as a file',
      tar: () => tarOf(['new.txt', 'n'], ['keep/x', 'x']),
      message: 'Refused keep/x: keep in the target is not a folder',
    },
    {
      name: 'a file where the target has a folder',
      tar: () => tarOf(['new.txt', 'n'], ['dir', 'theirs']),
      message: 'Refused dir: dir in the target is a folder',
    },
    {
      name: 'a file where the target has a FIFO',
      tar: () => tarOf(['new.txt', 'n'], ['fifo', 'theirs']),
      message: 'Refused fifo: fifo in the target is a named pipe',
    },
  ])('an archive with $name is refused before anything is written', async ({ tar, message }) => {
    const target = temp('target');
    writeFileSync(join(target, 'keep'), 'mine');
    mkdirSync(join(target, 'dir'));
    writeFileSync(join(target, 'dir', 'inner'), 'mine too');
    execFileSync('mkfifo', [join(target, 'fifo')]);
    const before = snapshot(target);
    const { sandbox } = await archiveSandbox(tar());
    const error = await failure(sandbox.files.downloadDir('d', target));
    expect(error).toMatchObject({ code: 'unsupported', message });
    expect(snapshot(target)).toEqual(before);
  });

  it('a GNU tar archive of a folder where the target has a file writes nothing, and makes no target', async () => {
    const src = temp('src');
    writeFileSync(join(src, 'a.txt'), 'a');
    mkdirSync(join(src, 'keep'));
    writeFileSync(join(src, 'keep', 'x'), 'x');
    const tar = new Uint8Array(execFileSync('tar', ['-C', src, '-cf', '-', '.']));
    const target = temp('target');
    writeFileSync(join(target, 'keep'), 'mine');
    const { sandbox } = await archiveSandbox(tar);
    expect(await failure(sandbox.files.downloadDir('d', target))).toMatchObject({
      code: 'unsupported',
      message: expect.stringMatching(
        /^Refused \.\/keep(\/x)?: keep in the target is not a folder$/,
      ),
    });
    expect(snapshot(target)).toEqual({ keep: '644 mine' });

    // Nothing is made for an archive that holds its own fault, not even the target.
    const { sandbox: other } = await archiveSandbox(tarOf(['a', 'x'], ['a/b', 'y']));
    const fresh = join(temp('fresh'), 'new', 'deeper');
    await failure(other.files.downloadDir('d', fresh));
    expect(existsSync(join(fresh, '..'))).toBe(false);
  });
});

describe('tar streams as tar writes them', () => {
  const enc = (text: string) => new TextEncoder().encode(text);
  const d = (n: number, c = 'd') => c.repeat(n);

  /** Paths past what a header's fields hold: over 100 bytes, over 155 + 100, in several scripts. */
  function longTree(): string {
    const src = temp('long');
    const files = [
      'plain.txt',
      `over100/${d(95, 'n')}.txt`,
      `${d(100, 'a')}/${d(100, 'b')}/${d(60, 'c')}.txt`,
      `unicodé/日本語-${d(60, 'é')}.txt`,
      d(120, 'f'),
      'empty',
    ];
    for (const path of files) {
      mkdirSync(join(src, path, '..'), { recursive: true });
      writeFileSync(join(src, path), path === 'empty' ? '' : `<${path}>`);
    }
    mkdirSync(join(src, `${d(90, 'g')}/${d(90, 'h')}/${d(90, 'i')}`), { recursive: true });
    chmodSync(join(src, 'over100'), 0o750);
    return src;
  }

  const python =
    'import sys, tarfile\nwith tarfile.open(fileobj=sys.stdout.buffer, mode="w|") as t: t.add(sys.argv[1], arcname=".")';
  it.each([
    { name: 'GNU tar', write: (src: string) => execFileSync('tar', ['-C', src, '-cf', '-', '.']) },
    {
      name: 'GNU tar --format=posix',
      write: (src: string) => execFileSync('tar', ['--format=posix', '-C', src, '-cf', '-', '.']),
    },
    {
      name: "Python's tarfile",
      write: (src: string) => execFileSync('python3', ['-c', python, src]),
    },
  ])(
    'what $name writes with long paths downloads exactly, in whatever pieces it arrives',
    async ({ write }) => {
      const src = longTree();
      const tar = new Uint8Array(write(src));
      const count = execFileSync('tar', ['-tf', '-'], { input: tar, encoding: 'utf8' })
        .trim()
        .split('\n').length;
      for (const piece of [tar.length, 511, 7]) {
        const pieces = Array.from({ length: Math.ceil(tar.length / piece) }, (_, i) =>
          tar.subarray(i * piece, (i + 1) * piece),
        );
        const { sandbox } = await sandboxWith((req, path) =>
          path.startsWith('A:/_quarnvale/files/archive')
            ? new Response(streamOf(pieces))
            : undefined,
        );
        const target = temp('target');
        expect(await sandbox.files.downloadDir('d', target)).toEqual({ entries: count });
        expect(snapshot(target)).toEqual(snapshot(src));
      }
    },
  );

  it('what uploadDir writes, tar extracts exactly and without a warning', async () => {
    const src = longTree();
    let sent = new Uint8Array(0);
    const outer =
      (inner: FetchFn): FetchFn =>
      async (input, init = {}) => {
        if (init.method !== 'PUT') return inner(input, init);
        sent = new Uint8Array(await new Response(init.body).arrayBuffer());
        return json({ entries: 1 });
      };
    const { sandbox } = await sandboxWith(() => undefined, 'running', outer);
    expect(await sandbox.files.uploadDir(src, 'r')).toEqual({ bytes: sent.length });
    const out = temp('out');
    const tar = spawnSync('tar', ['-C', out, '-xf', '-'], { input: sent, encoding: 'utf8' });
    expect({ status: tar.status, stderr: tar.stderr }).toEqual({ status: 0, stderr: '' });
    expect(snapshot(out)).toEqual(snapshot(src));
  });

  // A link's own records, with a name too long for its header, come before the link.
  it.each([
    { name: 'GNU tar', args: [] },
    { name: 'GNU tar --format=posix', args: ['--format=posix'] },
  ])('a link with a long target from $name is refused as a link', async ({ args }) => {
    const src = temp('src');
    symlinkSync(d(150, 't'), join(src, 'link'));
    const { sandbox } = await archiveSandbox(
      new Uint8Array(execFileSync('tar', [...args, '-C', src, '-cf', '-', 'link'])),
    );
    const target = temp('target');
    expect(await failure(sandbox.files.downloadDir('d', target))).toMatchObject({
      code: 'unsupported',
      message: 'Refused link: links and special files are not extracted',
    });
    expect(readdirSync(target)).toEqual([]);
  });

  /**
   * A header of any type and its data, as another writer might make it;
   * `edits` change its other fields before its checksum is taken.
   */
  const record = (
    name: string,
    type: string,
    data: string | Uint8Array = '',
    ...edits: ((h: Uint8Array) => void)[]
  ) => {
    const bytes = typeof data === 'string' ? enc(data) : data;
    const h = header('x', bytes.length, 0o644, '0').slice();
    h.fill(0, 0, 100).set(enc(name));
    h[156] = type.charCodeAt(0);
    for (const edit of edits) edit(h);
    h.fill(32, 148, 156).set(
      enc(
        `${h
          .reduce((a, b) => a + b, 0)
          .toString(8)
          .padStart(6, '0')}\0 `,
      ),
      148,
    );
    return [h, bytes, new Uint8Array(padding(bytes.length))];
  };
  // What other writers put in a header's fields.
  /** No magic and version: the old format that v7 writers use, which has no type for a folder. */
  const v7 = (h: Uint8Array) => void h.fill(0, 257, 265);
  const mode755 = (h: Uint8Array) => void h.set(enc('000755 \0'), 100);
  /** GNU's own magic, with the access and change times it keeps where ustar has its prefix. */
  const gnuTimes = (h: Uint8Array) => {
    h.set(enc('ustar  \0'), 257);
    h.set(enc('15307764320\x0015307764320\0'), 345);
  };
  /** A size in base 256, as GNU tar writes one too large for octal (and some writers any size); a negative one in two's complement. */
  const base256 = (size: bigint) => (h: Uint8Array) => {
    let n = BigInt.asUintN(95, size);
    for (let i = 135; i > 124; i--, n >>= 8n) h[i] = Number(n & 0xffn);
    h[124] = size < 0n ? 0xff : 0x80;
  };
  const sizeText = (text: string) => (h: Uint8Array) => h.fill(0, 124, 136).set(enc(text), 124);
  /** Pax records, each "LENGTH key=value\n". */
  const pax = (...records: [string, string][]) =>
    records
      .map(([key, value]) => {
        const rest = enc(` ${key}=${value}\n`).length;
        let length = rest;
        while (length !== rest + String(length).length) length = rest + String(length).length;
        return `${length} ${key}=${value}\n`;
      })
      .join('');
  const archive = (...pieces: Uint8Array[][]) =>
    new Uint8Array(Buffer.concat([...pieces.flat(), new Uint8Array(END_BYTES)]));

  it.each([
    {
      name: 'a pax size in place of the header size',
      tar: () =>
        archive(record('p', 'x', pax(['size', '5'], ['mtime', '1.5'])), [
          ...record('a.txt', '0').slice(0, 1),
          enc('12345'),
          new Uint8Array(padding(5)),
        ]),
      want: { 'a.txt': '644 12345' },
    },
    {
      name: 'a pax path in a global record, ignored',
      tar: () =>
        archive(
          record('g', 'g', pax(['path', 'elsewhere'])),
          record('a.txt', '0', 'a'),
          record('g', 'g', pax(['comment', 'last'])),
        ),
      want: { 'a.txt': '644 a' },
    },
    {
      name: 'an empty pax path, which keeps the header name',
      tar: () => archive(record('p', 'x', pax(['path', ''])), record('a.txt', '0', 'a')),
      want: { 'a.txt': '644 a' },
    },
    {
      name: 'a GNU long name padded with NULs',
      tar: () => archive(record('././@LongLink', 'L', `${d(120)}\0\0\0`), record(d(100), '0', 'x')),
      want: { [d(120)]: '644 x' },
    },
    // A v7 writer marks a folder by the "/" that ends its name, on a regular file's record (of type NUL).
    {
      name: 'folders of a v7 archive, as regular-file records whose names end in "/"',
      tar: () =>
        archive(
          record('./', '\0', '', v7, mode755),
          record('./d/', '\0', '', v7, mode755),
          record('./d/f', '\0', 'hi\n', v7),
          record('./d/e/', '\0', '', v7, mode755),
        ),
      want: { d: '755 dir', 'd/e': '755 dir', 'd/f': '644 hi\n' },
    },
    {
      name: 'a lone folder on a record of type "0"',
      tar: () => archive(record('d/', '0', '', mode755)),
      want: { d: '755 dir' },
    },
    {
      name: 'a folder on a record of type "0", then a file in it',
      tar: () => archive(record('d/', '0', '', mode755), record('d/f', '7', 'f')),
      want: { d: '755 dir', 'd/f': '644 f' },
    },
    {
      name: 'a folder named by a pax path that ends in "/"',
      tar: () =>
        archive(record('p', 'x', pax(['path', `${d(120)}/`])), record('x', '0', '', mode755)),
      want: { [d(120)]: '755 dir' },
    },
    {
      name: 'a size in base 256',
      tar: () => archive(record('a.txt', '0', '12345', base256(5n))),
      want: { 'a.txt': '644 12345' },
    },
    {
      name: 'a GNU header with its times where ustar has its prefix',
      tar: () => archive(record('a.txt', '0', 'a', gnuTimes)),
      want: { 'a.txt': '644 a' },
    },
  ])('reads $name', async ({ tar, want }) => {
    const { sandbox } = await archiveSandbox(tar());
    const target = temp('target');
    await sandbox.files.downloadDir('d', target);
    expect(snapshot(target)).toEqual(want);
  });

  it.each([
    {
      name: 'a GNU long link name before a file',
      tar: () => archive(record('././@LongLink', 'K', d(120)), record('f', '0', 'x')),
      code: 'unsupported',
      message: 'Refused f: links and special files are not extracted',
    },
    {
      name: 'a pax linkpath before a file',
      tar: () => archive(record('p', 'x', pax(['linkpath', 'elsewhere'])), record('f', '0', 'x')),
      code: 'unsupported',
      message: 'Refused f: links and special files are not extracted',
    },
    {
      name: 'a GNU sparse file in pax records',
      tar: () =>
        archive(
          record('p', 'x', pax(['GNU.sparse.major', '1'], ['GNU.sparse.name', 'f'])),
          record('f', '0', 'x'),
        ),
      code: 'unsupported',
      message: 'Refused f: sparse files are not extracted',
    },
    {
      name: 'a volume label',
      tar: () => archive(record('label', 'V')),
      code: 'unsupported',
      message: 'Refused label: its archive record type "V" is not supported',
    },
    {
      name: 'a GNU sparse file',
      tar: () => archive(record('s', 'S', 'x')),
      code: 'unsupported',
      message: 'Refused s: its archive record type "S" is not supported',
    },
    {
      name: 'a pax path that leads out',
      tar: () => archive(record('p', 'x', pax(['path', '../x'])), record('x', '0', 'x')),
      code: 'agent_protocol',
      message: 'Refused archive path "../x"',
    },
    {
      name: 'a pax record of a wrong length',
      tar: () => archive(record('p', 'x', '99 path=x\n'), record('x', '0', 'x')),
      code: 'agent_protocol',
      message: 'Invalid archive header',
    },
    {
      name: 'a pax size that is not a number',
      tar: () => archive(record('p', 'x', pax(['size', '1e3'])), record('x', '0', 'x')),
      code: 'agent_protocol',
      message: 'Invalid archive header',
    },
    {
      name: 'a pax record longer than any name needs',
      tar: () => archive(record('p', 'x', pax(['comment', d(1 << 20)])), record('x', '0', 'x')),
      code: 'agent_protocol',
      message: 'Archive has an extended record too long for a header',
    },
    {
      name: 'a file of over 8 GiB, its size in base 256',
      tar: () => archive(record('big', '0', 'x', base256(9n << 30n))),
      code: 'output_overflow',
      message: 'Archive exceeds its byte limit',
    },
    {
      name: 'a negative size in base 256',
      tar: () => archive(record('f', '0', '', base256(-512n))),
      code: 'agent_protocol',
      message: 'Invalid archive header of f: its size is negative',
    },
    {
      name: 'a size that is not a number',
      tar: () => archive(record('f', '0', '', sizeText('12e4'))),
      code: 'agent_protocol',
      message: 'Invalid archive header of f: its size is not a number',
    },
    {
      name: "a folder's name on a regular file that holds data",
      tar: () => archive(record('d/', '\0', 'data', v7)),
      code: 'unsupported',
      message:
        'Refused d/: its name ends in "/" as a folder\'s does, yet it holds 4 bytes of a file',
    },
    {
      name: 'a long name and then the end',
      tar: () => archive(record('././@LongLink', 'L', 'name')),
      code: 'agent_protocol',
      message: 'Archive has extended records without an entry after them',
    },
    {
      name: 'a lone zero block before more entries',
      tar: () => archive(record('a', '0', 'a'), [new Uint8Array(BLOCK)], record('b', '0', 'b')),
      code: 'agent_protocol',
      message: 'Archive has data after an end block',
    },
    {
      name: 'more entries after the end marker',
      tar: () => archive(record('a', '0', 'a'), [new Uint8Array(END_BYTES)], record('b', '0', 'b')),
      code: 'agent_protocol',
      message: 'Archive has data after an end block',
    },
  ])('refuses $name and writes nothing', async ({ tar, code, message }) => {
    const { sandbox } = await archiveSandbox(tar());
    const target = temp('target');
    expect(await failure(sandbox.files.downloadDir('d', target))).toMatchObject({ code, message });
    expect(readdirSync(target)).toEqual([]);
  });

  // Pieces that have all arrived are handed over one after another, with no
  // wait between them: the event loop still gets its turns while they are read.
  it('lets the event loop run while a burst of pieces that have arrived is read', async () => {
    // 512 KiB in pieces of 8 KiB.
    const count = 64;
    const piece = (i: number) =>
      new Uint8Array(
        Buffer.concat(Array.from({ length: 16 }, (_, j) => header(`d${i}-${j}`, 0, 0o755, '5'))),
      );
    let pulled = 0;
    let turnAfter: number | null = null;
    const burst = new ReadableStream<Uint8Array>({
      pull(c) {
        // Once reading has begun, the next turn notes how far it got.
        if (++pulled === 2) setImmediate(() => (turnAfter = pulled));
        if (pulled > count) c.enqueue(new Uint8Array(END_BYTES));
        else c.enqueue(piece(pulled));
        if (pulled > count) c.close();
      },
    });
    const { sandbox } = await sandboxWith((req, path) =>
      path.startsWith('A:/_quarnvale/files/archive') ? new Response(burst) : undefined,
    );
    expect(await sandbox.files.downloadDir('d', temp('target'))).toEqual({ entries: count * 16 });
    expect(turnAfter).toBeLessThan(count / 2);
  });

  // An archive of empty folders without end: the limit holds while it
  // arrives, long before the byte limit; the body errors out past a bound.
  it('applies the entry limit while the archive arrives, and cancels the rest', async () => {
    const batch = new Uint8Array(
      Buffer.concat(Array.from({ length: 128 }, (_, i) => header(`d${i}`, 0, 0o755, '5'))),
    );
    let blocks = 0;
    let cancelled = false;
    const endless = new ReadableStream<Uint8Array>({
      pull(c) {
        if ((blocks += 128) > 2 * sdkLimits.archiveEntries)
          return c.error(new Error(`read on past ${blocks} entries`));
        c.enqueue(batch);
      },
      cancel: () => void (cancelled = true),
    });
    const { sandbox } = await sandboxWith((req, path) =>
      path.startsWith('A:/_quarnvale/files/archive') ? new Response(endless) : undefined,
    );
    const target = temp('target');
    expect(await failure(sandbox.files.downloadDir('d', target))).toMatchObject({
      code: 'output_overflow',
      message: 'Archive exceeds its entry limit',
    });
    expect(cancelled).toBe(true);
    expect(blocks).toBeLessThanOrEqual(sdkLimits.archiveEntries + 128 * 4);
    expect(readdirSync(target)).toEqual([]);
  });
});

describe('a directory download file by file', () => {
  type Listed = { name: string; type?: string };
  /** A stopped sandbox whose folders list as `list` gives and whose files hold what `content` gives. */
  const stopped = (
    list: (path: string) => Listed[],
    content: (path: string) => Response = () => new Response('x'),
  ) =>
    sandboxWith((req, path) => {
      const listed = /^\/v1\/sandboxes\/sb\/data\/list\?path=(.*)$/.exec(path);
      // A walk that goes on without end fails here, by its test, rather than run out of memory.
      if (listed && listed[1].split('/').length > 2 * 128)
        return json(
          { error: { code: 'test_bound', message: `listed on to ${listed[1].length} bytes deep` } },
          400,
        );
      if (listed) return json({ files: list(listed[1]) });
      const file = /^\/v1\/sandboxes\/sb\/data\/content\?path=(.*)$/.exec(path);
      if (file && req.method === 'GET') return content(file[1]);
      return undefined;
    }, 'stopped');
  const requests = (seen: Seen[], route: string) =>
    seen.filter((r) => r.url.includes(`/data/${route}?`)).length;

  it('writes the tree and answers its entry count', async () => {
    const { sandbox } = await stopped(
      (path) =>
        path === 'd'
          ? [
              { name: 'a', type: 'file' },
              { name: 's', type: 'directory' },
            ]
          : [{ name: 'b' }],
      (path) => new Response(`<${path}>`),
    );
    const target = temp('target');
    expect(await sandbox.files.downloadDir('d', target)).toEqual({ entries: 3 });
    expect(snapshot(target)).toEqual({
      a: '600 <d/a>',
      s: expect.stringMatching(/ dir$/),
      's/b': '600 <d/s/b>',
    });
  });

  it.each(['symlink', 'chardev', 'fifo', 'other'])(
    'refuses an entry of type %s, naming it, before anything is written',
    async (type) => {
      const { sandbox, seen } = await stopped((path) =>
        path === 'd'
          ? [
              { name: 'a', type: 'file' },
              { name: 's', type: 'directory' },
            ]
          : [{ name: 'odd', type }],
      );
      const target = temp('target');
      expect(await failure(sandbox.files.downloadDir('d', target))).toMatchObject({
        code: 'unsupported',
        message: 'Refused s/odd: links and special files are not extracted',
      });
      expect(readdirSync(target)).toEqual([]);
      expect(requests(seen, 'content')).toBe(0);
    },
  );

  it('refuses a listing that names a path both as a file and as a folder', async () => {
    const { sandbox, seen } = await stopped((path) =>
      path === 'd'
        ? [
            { name: 'a', type: 'file' },
            { name: 'a', type: 'directory' },
          ]
        : [{ name: 'b', type: 'file' }],
    );
    const target = temp('target');
    expect(await failure(sandbox.files.downloadDir('d', target))).toMatchObject({
      code: 'unsupported',
      message: 'Refused a: the download holds a both as a file and as a folder',
    });
    expect(readdirSync(target)).toEqual([]);
    expect(requests(seen, 'content')).toBe(0);
  });

  // Each folder lists one more folder, forever; in the second case each also
  // holds 1000 files, so the entry limit is passed long before the depth bound.
  it.each([
    {
      name: 'a folder',
      files: 0,
      code: 'unsupported',
      message: /^Refused d(\/d)+: it lies deeper than 128 folders$/,
      lists: 129,
    },
    {
      name: 'a folder and 1000 files',
      files: 1000,
      code: 'output_overflow',
      message: /^Download of d exceeds the entry limit of a directory download$/,
      lists: Math.ceil(sdkLimits.archiveEntries / 1001),
    },
  ])(
    'a listing that nests without end, each level holding $name, fails as its limit is passed',
    async ({ files, code, message, lists }) => {
      const level = [
        { name: 'd', type: 'directory' },
        ...Array.from({ length: files }, (_, i) => ({ name: `f${i}`, type: 'file' })),
      ];
      const { sandbox, seen } = await stopped(() => level);
      const target = temp('target');
      const error = await failure(sandbox.files.downloadDir('d', target));
      expect(error).toMatchObject({ code });
      expect(error.message).toMatch(message);
      expect(requests(seen, 'list')).toBeLessThanOrEqual(lists);
      expect(readdirSync(target)).toEqual([]);
    },
  );

  it('stops at the byte limit as files arrive, cancels the body and leaves the target as it was', async () => {
    const MiB = 1 << 20;
    const chunk = new Uint8Array(4 * MiB);
    let cancelled = 0;
    const big = () => {
      let sent = 0;
      return new Response(
        new ReadableStream({
          pull(c) {
            if (sent >= 100 * MiB) return c.close();
            sent += chunk.length;
            c.enqueue(chunk);
          },
          cancel: () => void cancelled++,
        }),
      );
    };
    const { sandbox } = await stopped(
      () => ['a.bin', 'b.bin', 'c.bin'].map((name) => ({ name, type: 'file' })),
      big,
    );
    const target = temp('target');
    writeFileSync(join(target, 'a.bin'), 'mine');
    expect(await failure(sandbox.files.downloadDir('d', target))).toMatchObject({
      code: 'output_overflow',
      message: 'Download of d exceeds the byte limit of a directory download',
    });
    expect(cancelled).toBe(1);
    expect(snapshot(target)).toEqual({ 'a.bin': '644 mine' });
  });

  it('a body that breaks off in a later file leaves the target as it was', async () => {
    const broken = () =>
      new Response(
        new ReadableStream({
          pull: (c) => c.error(new TypeError('connection reset')),
        }),
      );
    const { sandbox } = await stopped(
      (path) =>
        path === 'd'
          ? [
              { name: 'keep', type: 'file' },
              { name: 'new', type: 'directory' },
            ]
          : [{ name: 'z', type: 'file' }],
      (path) => (path === 'd/new/z' ? broken() : new Response('theirs')),
    );
    const target = temp('target');
    writeFileSync(join(target, 'keep'), 'mine');
    expect(await failure(sandbox.files.downloadDir('d', target))).toMatchObject({
      code: 'file_interrupted',
      message: 'The transfer of new/z broke off (connection reset)',
    });
    expect(snapshot(target)).toEqual({ keep: '644 mine' });

    // A target the download made for itself is gone again, with the folders made for it.
    const fresh = join(temp('fresh'), 'new', 'deeper');
    expect(await failure(sandbox.files.downloadDir('d', fresh))).toMatchObject({
      code: 'file_interrupted',
      message: 'The transfer of new/z broke off (connection reset)',
    });
    expect(readdirSync(join(fresh, '..', '..'))).toEqual([]);
  });
});

describe('reads stop at the size they expect', () => {
  it.each([
    {
      name: 'the same bytes',
      body: () => new Response('abc'),
      want: { uploaded: [], unchanged: ['a.txt'] },
    },
    {
      name: 'one byte more',
      body: () => new Response('abcd'),
      want: { uploaded: ['a.txt'], unchanged: [] },
    },
    { name: 'no end', body: 'endless', want: { uploaded: ['a.txt'], unchanged: [] } },
  ])('sync of a remote copy with $name', async ({ body, want }) => {
    let cancelled = false;
    // Read on past any bound, the body fails the test rather than hash without end.
    let read = 0;
    const endless = () =>
      new Response(
        new ReadableStream({
          pull: (c) =>
            (read += 1024) > 1 << 20
              ? c.error(new Error(`a 3-byte file's remote copy read on past ${read} bytes`))
              : c.enqueue(new Uint8Array(1024).fill(97)),
          cancel: () => void (cancelled = true),
        }),
      );
    const { sandbox, seen } = await sandboxWith((req, path) => {
      if (path !== 'A:/_quarnvale/files/content?path=r/a.txt') return undefined;
      if (req.method === 'PUT') return json({ ok: true });
      return body === 'endless' ? endless() : (body as () => Response)();
    });
    const local = temp('sync');
    writeFileSync(join(local, 'a.txt'), 'abc');
    expect(await sandbox.files.sync(local, 'r')).toEqual(want);
    if (body === 'endless') expect(cancelled).toBe(true);
    expect(seen.filter((r) => r.method === 'PUT').map((r) => r.body)).toEqual(
      want.uploaded.length ? ['abc'] : [],
    );
  });

  // The file grows once it is open and being sent: as the first piece of the request goes out.
  it.each([
    {
      name: 'upload',
      call: (s: Sandbox, dir: string) => s.files.upload(join(dir, 'a.txt'), 'a.txt'),
      shown: (dir: string) => join(dir, 'a.txt'),
    },
    {
      name: 'uploadDir',
      call: (s: Sandbox, dir: string) => s.files.uploadDir(dir, 'r'),
      shown: () => 'a.txt',
    },
    {
      name: 'sync',
      call: (s: Sandbox, dir: string) => s.files.sync(dir, 'r'),
      shown: () => 'a.txt',
    },
  ])('$name refuses a file that grows while it is read', async ({ call, shown }) => {
    const dir = temp('grow');
    writeFileSync(join(dir, 'a.txt'), Buffer.alloc(3 << 20, 120));
    const outer =
      (inner: FetchFn): FetchFn =>
      async (input, init = {}) => {
        if (init.method !== 'PUT' || !(init.body instanceof ReadableStream))
          return inner(input, init);
        let grown = false;
        const grow = new TransformStream<Uint8Array, Uint8Array>({
          transform(piece, c) {
            if (!grown) appendFileSync(join(dir, 'a.txt'), 'more');
            grown = true;
            c.enqueue(piece);
          },
        });
        return inner(input, { ...init, body: init.body.pipeThrough(grow) });
      };
    const { sandbox } = await sandboxWith(
      (req) => (req.method === 'PUT' ? json({ ok: true }) : undefined),
      'running',
      outer,
    );
    expect(await failure(call(sandbox, dir))).toMatchObject({
      code: 'file_interrupted',
      message: `${shown(dir)} changed while it was being read`,
    });
  });
});
