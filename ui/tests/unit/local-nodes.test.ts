// Local paths that are neither a regular file nor a folder, names that are not
// UTF-8, and the paths that errors name: the client library against the
// stand-in server, on real nodes in a temporary folder. A hook in the client's
// fetch function swaps a node in while an operation waits for the server, or
// answers in the server's place where the stand-in cannot; a hook in lstat
// swaps one in between a check and an open.
import { execFileSync } from 'node:child_process';
import {
  constants,
  existsSync,
  lstatSync,
  mkdirSync,
  openSync,
  closeSync,
  readdirSync,
  readFileSync,
  renameSync,
  statSync,
  symlinkSync,
  unlinkSync,
  writeFileSync,
} from 'node:fs';
import { readFile } from 'node:fs/promises';
import { createServer, type Server } from 'node:net';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { startStandin, type Standin } from '../e2e/harness';
import { QuarnvaleClient, QuarnvaleError, type Sandbox } from '../../src/lib/client';
import { failure } from './fake-fetch';
import { tempDir } from './temp-dir';

/**
 * Swaps to make right after the next check (lstat) of a path that ends in the
 * key: a node put in place between a check and an open, at just that moment.
 */
const afterCheck = vi.hoisted(() => new Map<string, () => Promise<void>>());
vi.mock('node:fs/promises', async (importOriginal) => {
  const real = await importOriginal<typeof import('node:fs/promises')>();
  const lstat = (async (...args: Parameters<typeof real.lstat>) => {
    const st = await real.lstat(...args);
    for (const [end, swap] of afterCheck) {
      if (!String(args[0]).endsWith(end)) continue;
      afterCheck.delete(end);
      await swap();
    }
    return st;
  }) as typeof real.lstat;
  // A blocking open of a named pipe waits for a writer that never comes: it
  // fails here, naming the pipe, rather than hold the run until it times out.
  const open = (async (...args: Parameters<typeof real.open>) => {
    const [at, flags] = args;
    // O_DIRECTORY fails on a pipe at once; O_NONBLOCK opens it at once.
    const { O_NONBLOCK, O_DIRECTORY } = (await import('node:fs')).constants;
    const blocking = typeof flags !== 'number' || !(flags & (O_NONBLOCK | O_DIRECTORY));
    if (blocking && (await real.lstat(at).catch(() => null))?.isFIFO())
      throw new Error(`a blocking open of the named pipe ${String(at)}`);
    return real.open(...args);
  }) as typeof real.open;
  return { ...real, lstat, open, default: { ...real, lstat, open } };
});

let standin: Standin;
let serial = 0;

vi.setConfig({ testTimeout: 60_000 });

beforeAll(async () => {
  standin = await startStandin();
}, 60_000);
afterAll(async () => {
  await standin?.stop();
});

/** Runs before each request; an answer it gives stands in for the server's. */
type Hook = (method: string, url: string) => Response | undefined | Promise<Response | undefined>;

/** A fresh running sandbox of a client whose requests pass `hook` first. */
async function fresh(hook: Hook = () => undefined): Promise<Sandbox> {
  const fetchVia = async (input: RequestInfo | URL, init: RequestInit = {}) =>
    (await hook(init.method ?? 'GET', String(input))) ?? fetch(input, init);
  const client = new QuarnvaleClient({ url: standin.url, key: standin.key, fetch: fetchVia });
  return client.sandbox({ name: `n${++serial}`, idempotencyKey: crypto.randomUUID() });
}

/** The requests that carried bytes into a sandbox (files written or archives unpacked). */
const sends = (id: string) =>
  (standin.entries() as { event: string; method: string; path: string; body: string }[]).filter(
    (e) =>
      e.event === 'request' &&
      e.method === 'PUT' &&
      /\/files\/(content|archive)|\/data\/content/.test(e.path) &&
      e.path.includes(`/${id}/`),
  );
const sentAny = (s: Sandbox) => sends(s.id).length > 0;

const temp = tempDir;

// Device nodes need the right to make them; without it their cases are skipped.
const canMknod = (() => {
  try {
    execFileSync('mknod', [join(temp('mknod'), 'n'), 'c', '1', '3'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
})();

type Kind = 'named pipe' | 'socket' | 'character device';
const sockets: Server[] = [];
const pipes: string[] = [];
afterAll(() => sockets.forEach((s) => s.close()));

async function makeNode(kind: Kind, at: string): Promise<void> {
  if (kind === 'named pipe') {
    execFileSync('mkfifo', [at]);
    pipes.push(at);
  } else if (kind === 'character device') execFileSync('mknod', [at, 'c', '1', '3']);
  else {
    const server = createServer();
    sockets.push(server);
    await new Promise<void>((resolve) => server.listen(at, resolve));
  }
}
const isKind = (kind: Kind, at: string) => {
  const st = lstatSync(at);
  return kind === 'named pipe'
    ? st.isFIFO()
    : kind === 'socket'
      ? st.isSocket()
      : st.isCharacterDevice();
};

// A blocking open of a named pipe without a writer holds one of the few
// file-system threads until a writer comes: a failing case must not leave
// them held for the rest of the run.
afterEach(() => {
  afterCheck.clear();
  for (const at of pipes.splice(0)) {
    try {
      closeSync(openSync(at, constants.O_WRONLY | constants.O_NONBLOCK));
    } catch {
      // Nobody was waiting on it.
    }
  }
});

/** A local tree: a.txt, sub/b.txt. */
function tree(): string {
  const local = temp('tree');
  mkdirSync(join(local, 'sub'));
  writeFileSync(join(local, 'a.txt'), 'a');
  writeFileSync(join(local, 'sub', 'b.txt'), 'b');
  return local;
}

/** Runs `swap` once, when the first request that matches `pattern` is made. */
function swapAt(method: string, pattern: RegExp, swap: () => void | Promise<void>): Hook {
  let done = false;
  return async (m, url) => {
    if (done || m !== method || !pattern.test(url)) return undefined;
    done = true;
    await swap();
    return undefined;
  };
}

describe.each<Kind>(['named pipe', 'socket', 'character device'])('a %s', (kind) => {
  const test = kind === 'character device' && !canMknod ? it.skip : it;

  test('is not replaced by a download', async () => {
    const local = temp('node');
    const at = join(local, 'n');
    await makeNode(kind, at);
    const s = await fresh();
    await s.files.write('f.txt', 'remote');
    expect(await failure(s.files.download('f.txt', at))).toMatchObject({
      status: 0,
      code: 'unsupported',
      message: `Refused ${at}: it is a ${kind}`,
    });
    expect(isKind(kind, at)).toBe(true);
    expect(readdirSync(local)).toEqual(['n']);
  });

  // A download takes a while: what is there is checked again before the new file takes its place.
  test('put in place while a download runs is not replaced', async () => {
    const local = temp('node');
    const at = join(local, 'n');
    const s = await fresh(swapAt('GET', /\/files\/content\?path=f\.txt/, () => makeNode(kind, at)));
    await s.files.write('f.txt', 'remote');
    expect(await failure(s.files.download('f.txt', at))).toMatchObject({
      status: 0,
      code: 'unsupported',
      message: `Refused ${at}: n in the target is a ${kind}`,
    });
    expect(isKind(kind, at)).toBe(true);
    expect(readdirSync(local)).toEqual(['n']);
  });

  // While running the tree comes as one archive, while stopped file by file.
  test.each([
    {
      state: 'running',
      place: 'sub/n',
      refused: /^Refused sub\/n: sub\/n in the target is a KIND$/,
    },
    { state: 'running', place: 'sub', refused: /^Refused sub(\/n)?: sub in the target is a KIND$/ },
    {
      state: 'stopped',
      place: 'sub/n',
      refused: /^Refused sub\/n: sub\/n in the target is a KIND$/,
    },
    { state: 'stopped', place: 'sub', refused: /^Refused sub(\/n)?: sub in the target is a KIND$/ },
  ])(
    'in a folder download while $state, where $place goes, is refused and left as it was',
    async ({ state, place, refused }) => {
      const s = await fresh();
      await s.files.write('tree/sub/n', 'remote');
      if (state === 'stopped') await s.stop();
      const target = temp('target');
      if (place === 'sub/n') mkdirSync(join(target, 'sub'));
      const at = join(target, place);
      await makeNode(kind, at);
      const error = await failure(s.files.downloadDir('tree', target));
      expect(error).toMatchObject({ status: 0, code: 'unsupported' });
      expect(error.message).toMatch(new RegExp(refused.source.replace('KIND', kind)));
      expect(isKind(kind, at)).toBe(true);
    },
  );
});

// A file is checked, then opened, then read. A node put in its place before
// the check is refused by the check; one put there between the check and the
// open is refused by the open itself, which neither follows a link nor waits
// for a pipe's writer, and by what its handle is. What a link names is never
// read. upload checks the file it is given; uploadDir plans its archive and
// reads each file as the body is sent; sync reads the remote copy of a file,
// then the file again to send it.
const readers = [
  {
    op: 'upload',
    run: (s: Sandbox, local: string) =>
      s.files.upload(join(local, 'sub', 'b.txt'), 'copy/sub/b.txt'),
    hook: null,
    refused: (local: string) => join(local, 'sub', 'b.txt'),
  },
  {
    op: 'uploadDir',
    run: (s: Sandbox, local: string) => s.files.uploadDir(local, 'copy'),
    hook: (swap: () => Promise<void>) => swapAt('PUT', /\/files\/archive/, swap),
    refused: () => 'sub/b.txt',
  },
  {
    op: 'sync',
    run: (s: Sandbox, local: string) => s.files.sync(local, 'copy'),
    hook: (swap: () => Promise<void>) =>
      swapAt('GET', /\/files\/content\?path=copy%2Fsub%2Fb\.txt/, swap),
    refused: () => 'sub/b.txt',
  },
];
const moments = ['before its check', 'between its check and its open'] as const;

describe.each<Kind | 'symbolic link'>([
  'named pipe',
  'socket',
  'character device',
  'symbolic link',
])('a %s put in place of a file', (kind) => {
  const test = kind === 'character device' && !canMknod ? it.skip : it;
  test.each(readers.flatMap((r) => moments.map((when) => ({ ...r, when }))))(
    '$when is refused by $op, and nothing is read',
    async ({ run, hook, refused, when }) => {
      const local = tree();
      const b = join(local, 'sub', 'b.txt');
      const secret = join(temp('outside'), 'secret');
      writeFileSync(secret, 'secret');
      const swap = async () => {
        renameSync(b, join(local, 'moved'));
        if (kind === 'symbolic link') symlinkSync(secret, b);
        else await makeNode(kind, b);
      };
      // The swap is made at once, or by the next check of the file.
      const armed = async () =>
        when === 'before its check' ? swap() : void afterCheck.set('/b.txt', swap);
      const s = await fresh(hook?.(armed));
      await s.files.write('copy/sub/b.txt', 'old');
      if (!hook) await armed();
      const error = await failure(run(s, local));
      expect(afterCheck.size).toBe(0);
      expect(error).toMatchObject({
        status: 0,
        code: 'unsupported',
        message: `Refused ${refused(local)}: it is a ${kind}, not a regular file`,
      });
      expect(sends(s.id).filter((e) => e.body.includes('secret'))).toEqual([]);
    },
  );
});

describe('uploads of named pipes', () => {
  // A blocking open of a pipe without a writer would hold one of Node's
  // file-system threads; with all of them held, every other file operation
  // of the process waits too.
  it('never wait for a writer, and leave the file-system threads to others', async () => {
    const local = temp('pipes');
    writeFileSync(join(local, 'plain.txt'), 'plain');
    const s = await fresh();
    const count = Number(process.env.UV_THREADPOOL_SIZE ?? 4);
    const uploads = Array.from({ length: count }, (_, i) => {
      const at = join(local, `p${i}`);
      writeFileSync(at, 'planned');
      // Past the check, so the open itself meets the pipe.
      afterCheck.set(`/p${i}`, async () => {
        unlinkSync(at);
        await makeNode('named pipe', at);
      });
      return failure(s.files.upload(at, `p${i}`));
    });
    expect(await readFile(join(local, 'plain.txt'), 'utf8')).toBe('plain');
    for (const error of await Promise.all(uploads))
      expect(error).toMatchObject({
        code: 'unsupported',
        message: expect.stringMatching(/: it is a named pipe, not a regular file$/),
      });
    expect(sentAny(s)).toBe(false);
  });
});

describe('names that are not UTF-8', () => {
  const bytes = (...parts: (string | number[])[]) =>
    Buffer.concat(parts.map((p) => (typeof p === 'string' ? Buffer.from(p) : Buffer.from(p))));

  // x\xff read lossily is x\uFFFD, the name of another file beside it: both
  // would be sent under one name.
  // A name with a backslash is refused the same way: no download takes it back.
  it.each(
    (['uploadDir', 'sync'] as const).flatMap((op) => [
      {
        op,
        name: 'one',
        make: (local: string) => writeFileSync(bytes(local, '/sub/x', [0xff]), 'invalid'),
        message: 'Refused sub/x\\xff: its name is not valid UTF-8',
      },
      {
        op,
        name: 'a name with a backslash',
        make: (local: string) => writeFileSync(join(local, 'sub', 'a\\b'), 'b'),
        message: 'Refused sub/a\\b: its name holds a backslash',
      },
    ]),
  )('$op refuses $name, naming it, before anything is sent', async ({ op, make, message }) => {
    const local = tree();
    make(local);
    writeFileSync(join(local, 'sub', 'x\uFFFD'), 'replacement');
    const s = await fresh();
    const error = await failure(
      op === 'uploadDir' ? s.files.uploadDir(local, 'copy') : s.files.sync(local, 'copy'),
    );
    expect(error).toMatchObject({ status: 0, code: 'unsupported', message });
    expect(sentAny(s)).toBe(false);
  });

  /** An archive of files named by `names`, in their order, without a "./" before them. */
  const ustar = (names: Buffer[]) => {
    const src = temp('names');
    for (const name of names) writeFileSync(bytes(src, '/', [...name]), name);
    const list = join(temp('list'), 'names');
    writeFileSync(list, Buffer.concat(names.flatMap((name) => [name, Buffer.from([0])])));
    return new Uint8Array(
      execFileSync('tar', ['--format=ustar', '-C', src, '--null', '-T', list, '-cf', '-']),
    );
  };
  const archiveOf =
    (tar: Uint8Array): Hook =>
    (method, url) =>
      method === 'GET' && /\/files\/archive/.test(url) ? new Response(tar as BodyInit) : undefined;

  // Read lossily, both are x\uFFFD: the second would overwrite the first.
  it('an archive naming x\\xfe and x\\xff is refused, naming the first, and writes nothing', async () => {
    const s = await fresh(archiveOf(ustar([bytes('x', [0xfe]), bytes('x', [0xff])])));
    const target = join(temp('target'), 'out');
    expect(await failure(s.files.downloadDir('d', target))).toMatchObject({
      status: 0,
      code: 'unsupported',
      message: 'Refused x\\xfe: its name is not valid UTF-8',
    });
    expect(existsSync(target)).toBe(false);
  });

  // A peer may list a name that is not UTF-8 with a lone surrogate in its
  // place (x\xff as x\udcff); written, it would become x\uFFFD too.
  it('a file-by-file download refuses a listed name that is not valid Unicode, before writing', async () => {
    const listing = Response.json({
      files: [
        { name: 'x\uFFFD', type: 'file' },
        { name: 'x\udcff', type: 'file' },
      ],
    });
    const s = await fresh((method, url) =>
      /\/data\/list\?path=tree$/.test(url) ? listing.clone() : undefined,
    );
    await s.stop();
    const target = join(temp('target'), 'out');
    expect(await failure(s.files.downloadDir('tree', target))).toMatchObject({
      status: 0,
      code: 'agent_protocol',
      message: 'Refused listed name "x\\udcff"',
    });
    expect(existsSync(target)).toBe(false);
  });

  // A name may begin with a byte-order mark; it is part of the name.
  it('a name that begins with a byte-order mark keeps it, both ways', async () => {
    const local = temp('bom');
    writeFileSync(join(local, '\uFEFFa'), 'with');
    writeFileSync(join(local, 'a'), 'without');
    const s = await fresh();
    await s.files.uploadDir(local, 'bom');
    expect(await s.files.read('bom/\uFEFFa')).toBe('with');
    const target = temp('target');
    const d = await fresh(archiveOf(ustar([Buffer.from('\uFEFFa'), Buffer.from('a')])));
    expect(await d.files.downloadDir('d', target)).toEqual({ entries: 2 });
    expect(readdirSync(target).sort()).toEqual(['a', '\uFEFFa']);
    expect(readFileSync(join(target, '\uFEFFa'), 'utf8')).toBe('\uFEFFa');
  });
});

describe('local paths as the caller names them', () => {
  // A path that ends in "/" names a folder: a file is never made in its place.
  it.each([
    {
      name: 'a folder that does not exist',
      make: () => {},
      message: (p: string) =>
        `Refused ${p}: a path that ends in "/" names a folder, and there is no folder there`,
    },
    {
      name: 'a regular file',
      make: (at: string) => writeFileSync(at, 'mine'),
      message: (p: string) =>
        `Refused ${p}: a path that ends in "/" names a folder, and there is no folder there`,
    },
    {
      name: 'a folder',
      make: (at: string) => mkdirSync(at),
      message: (p: string) => `Refused ${p}: it is a folder`,
    },
  ])(
    'a download to "dir/" where dir is $name is refused and makes nothing',
    async ({ make, message }) => {
      const local = temp('slash');
      make(join(local, 'dir'));
      const before = readdirSync(local, { recursive: true });
      const s = await fresh();
      await s.files.write('f.txt', 'remote');
      const path = join(local, 'dir') + '/';
      expect(await failure(s.files.download('f.txt', path))).toMatchObject({
        status: 0,
        code: 'unsupported',
        message: message(path),
      });
      expect(readdirSync(local, { recursive: true })).toEqual(before);
      if (statSync(join(local, 'dir'), { throwIfNoEntry: false })?.isFile())
        expect(readFileSync(join(local, 'dir'), 'utf8')).toBe('mine');
    },
  );

  // Below a target, folders are held open and their entries named through
  // /proc/self/fd; a failure still names the path the caller knows.
  const long = 'n'.repeat(300);
  it.each([
    {
      name: 'uploadDir, a planned file removed before it is read',
      run: (local: string) =>
        fresh(
          swapAt('PUT', /\/files\/archive/, () => unlinkSync(join(local, 'sub', 'b.txt'))),
        ).then((s) => s.files.uploadDir(local, 'copy')),
      names: (local: string) => `'${join(local, 'sub', 'b.txt')}'`,
    },
    {
      name: 'sync, a file removed before it is sent',
      run: (local: string) =>
        fresh(
          swapAt('GET', /path=copy%2Fsub%2Fb\.txt/, () => unlinkSync(join(local, 'sub', 'b.txt'))),
        ).then((s) => s.files.sync(local, 'copy')),
      names: (local: string) => `'${join(local, 'sub', 'b.txt')}'`,
    },
    {
      name: 'a file-by-file download, a listed name too long for this system',
      run: async (local: string) => {
        const listings: Record<string, unknown> = {
          tree: [{ name: 'sub', type: 'dir' }],
          'tree%2Fsub': [{ name: long, type: 'file' }],
        };
        const s = await fresh((method, url) => {
          const listed = /\/data\/list\?path=(.*)$/.exec(url)?.[1];
          if (listed) return Response.json({ files: listings[listed] });
          return url.includes(`/data/content?path=tree%2Fsub%2F${long}`)
            ? new Response('x')
            : undefined;
        });
        await s.stop();
        return s.files.downloadDir('tree', join(local, 'out'));
      },
      // Refused before anything is written, naming the entry below the target.
      names: () =>
        `Refused sub/${long}: its name is longer than the file system of the target allows`,
    },
    {
      // A regular file whose every read fails (EIO): the failure of a read names no path.
      name: 'upload, a file that cannot be read',
      run: () => fresh().then((s) => s.files.upload('/proc/self/mem', 'copy')),
      names: () => "'/proc/self/mem'",
    },
  ])('$name: the error names the path', async ({ run, names }) => {
    const local = tree();
    const error = await failure(run(local));
    expect(error.message).toContain(names(local));
    expect(error.message).not.toContain('/proc/self/fd');
  });
});
