// Further operations whose peers the stand-in does not provide (kernels, native
// tools, wasm sandboxes) and the failures only a scripted agent can produce.
import { execFileSync } from 'node:child_process';
import {
  existsSync,
  mkdirSync,
  readdirSync,
  readFileSync,
  truncateSync,
  writeFileSync,
} from 'node:fs';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { failure, fakeFetch, json, type Seen } from './fake-fetch';
import { FakeSocket, fakeSockets } from './fake-socket';
import { tempDir } from './temp-dir';
import {
  QuarnvaleClient,
  QuarnvaleError,
  sdkLimits,
  type FetchFn,
  type Sandbox,
} from '../../src/lib/client';
import { unpack } from '../../src/lib/client/local-files';

const AGENT = 'http://agent.local:9000';
const b64 = (s: string) => Buffer.from(s).toString('base64');
const lines = (...values: unknown[]) => values.map((v) => JSON.stringify(v) + '\n').join('');
const ndjson = (...values: unknown[]) => new Response(lines(...values));
const out = (stream: string, text: string) => ({ type: 'output', stream, bytes: b64(text) });
const exit = (result: Record<string, unknown> = {}) => ({
  type: 'exit',
  result: { code: 0, timedOut: false, killed: false, durationMs: 1, ...result },
});
const FULL_HEALTH = { apiVersion: 2, kernelsVersion: 1, toolsVersion: 1 };

type Route = (req: Seen, path: string) => Response | undefined;

/**
 * A client whose server and agent answer from `route`; the sandbox `sb` is
 * running with workdir /w. `outer` may take a request before the fake does.
 */
function setup(
  route: Route,
  view: Record<string, unknown> = {},
  outer?: (fetch: FetchFn) => FetchFn,
) {
  const f = fakeFetch((req) => {
    const path = req.url.replace('http://s', '').replace(AGENT, 'A:');
    const answer = route(req, path);
    if (answer) return answer;
    if (path === '/v1/sandboxes/sb/token')
      return json({
        url: AGENT + '/',
        token: 'tok',
        expiresAt: Date.now() / 1000 + 3600,
        maxExecSeconds: 900,
      });
    if (path === 'A:/_quarnvale/health') return json(FULL_HEALTH);
    if (path === '/v1/sandboxes/sb' && req.method === 'GET')
      return json({ id: 'sb', state: 'running', workdir: '/w', ...view });
    if (path === '/v1/sandboxes' && req.method === 'POST')
      return json({ id: 'sb', state: 'running', workdir: '/w', ...view });
    return json({ error: { code: 'unrouted', message: `${req.method} ${path}` } }, 404);
  });
  const client = new QuarnvaleClient({
    url: 'http://s',
    key: 'k',
    fetch: outer ? outer(f.fetch) : f.fetch,
  });
  const routes = () =>
    f.seen.map((r) => `${r.method} ${r.url.replace('http://s', '').replace(AGENT, 'A:')}`);
  return { client, seen: f.seen, routes, sandbox: () => client.sandbox('sb', { wake: false }) };
}

/** Processes answer in order of start from the given output bodies. */
function processes(outputs: (() => Response)[], extra: Route = () => undefined): Route {
  let started = 0;
  return (req, path) => {
    const answer = extra(req, path);
    if (answer) return answer;
    if (path === 'A:/_quarnvale/processes' && req.method === 'POST')
      return json({ id: `p${++started}`, pid: started });
    const m = /^A:\/_quarnvale\/processes\/p(\d+)\/output/.exec(path);
    if (m) return outputs[Number(m[1]) - 1]();
    if (/^A:\/_quarnvale\/processes\/p\d+\/(stdin|signal)$/.test(path)) return json({ ok: true });
    return undefined;
  };
}

describe('kernels', () => {
  const kernelRoutes =
    (events: () => Response): Route =>
    (req, path) => {
      if (path === 'A:/_quarnvale/kernels' && req.method === 'POST')
        return json({ id: 'k1', language: JSON.parse(req.body!).language });
      if (path === 'A:/_quarnvale/kernels') return json({ kernels: [{ id: 'k1' }] });
      if (path === 'A:/_quarnvale/kernels/k1/execute') return events();
      if (path === 'A:/_quarnvale/kernels/k1/restart') return json({ id: 'k1', restarted: true });
      if (path.startsWith('A:/_quarnvale/kernels/k1')) return json({ ok: true });
      return undefined;
    };

  it('routes: create with language and context, list, complete, interrupt, restart, close', async () => {
    const { sandbox, seen, routes } = setup(kernelRoutes(() => ndjson({ type: 'done' })));
    const s = await sandbox();
    const k = await s.python({ cwd: '/w' });
    expect(JSON.parse(seen.at(-1)!.body!)).toEqual({ language: 'python', context: { cwd: '/w' } });
    await s.javascript();
    expect(JSON.parse(seen.at(-1)!.body!)).toEqual({ language: 'javascript' });
    expect(await s.kernels()).toEqual([{ id: 'k1' }]);
    await k.complete('pri');
    expect(JSON.parse(seen.at(-1)!.body!)).toEqual({ code: 'pri' });
    await k.interrupt();
    expect((await k.restart()).view).toEqual({ id: 'k1', restarted: true });
    await k.close();
    expect(routes().filter((r) => r.includes('/kernels/k1'))).toEqual([
      'POST A:/_quarnvale/kernels/k1/complete',
      'POST A:/_quarnvale/kernels/k1/interrupt',
      'POST A:/_quarnvale/kernels/k1/restart',
      'DELETE A:/_quarnvale/kernels/k1',
    ]);
  });

  it('run collects output, results by MIME type, the error and the status', async () => {
    const png = Buffer.from([0x89, 0x50, 0x4e, 0x47]);
    const { sandbox, seen } = setup(
      kernelRoutes(() =>
        ndjson(
          { type: 'stream', name: 'stdout', text: 'a' },
          { type: 'stream', name: 'stderr', text: 'b' },
          { type: 'stream', name: 'stdout', text: 'c' },
          { type: 'result', data: { 'text/plain': '2', 'application/json': { n: 2 } } },
          {
            type: 'display',
            data: {
              'text/html': '<b>x</b>',
              'image/svg+xml': '<svg/>',
              'image/png': `${png.toString('base64')}\n`,
            },
          },
          { type: 'error', ename: 'ValueError', evalue: 'bad' },
          { type: 'done', executionCount: 7, status: 'error' },
        ),
      ),
    );
    const k = await (await sandbox()).python();
    const run = await k.run('1 + 1', { timeout: 5 });
    expect(JSON.parse(seen.at(-1)!.body!)).toEqual({ code: '1 + 1', timeout: 5 });
    expect(run).toEqual({
      stdout: 'ac',
      stderr: 'b',
      results: [
        { text: '2', html: undefined, json: { n: 2 }, svg: undefined, png: undefined },
        {
          text: undefined,
          html: '<b>x</b>',
          json: undefined,
          svg: '<svg/>',
          png: new Uint8Array(png),
        },
      ],
      error: { type: 'error', ename: 'ValueError', evalue: 'bad' },
      executionCount: 7,
      status: 'error',
    });
  });

  const big = 'x'.repeat(800_000);
  it.each([
    {
      name: 'an unknown event type',
      events: [{ type: 'bogus' }],
      code: 'agent_protocol',
      message: 'Invalid kernel event',
    },
    {
      name: 'a stream event of another shape',
      events: [{ type: 'stream', name: 'stdlog', text: 'x' }],
      code: 'agent_protocol',
      message: 'Invalid kernel event',
    },
    {
      name: 'a result without data',
      events: [{ type: 'result' }],
      code: 'agent_protocol',
      message: 'Invalid kernel event',
    },
    {
      name: 'an event after done',
      events: [{ type: 'done' }, { type: 'stream', name: 'stdout', text: 'late' }],
      code: 'agent_protocol',
      message: 'Kernel sent data after done',
    },
    {
      name: 'a PNG that is not Base64',
      events: [{ type: 'result', data: { 'image/png': 'not base64!' } }, { type: 'done' }],
      code: 'agent_protocol',
      message: 'Invalid kernel PNG',
    },
    {
      name: 'no done event',
      events: [{ type: 'stream', name: 'stdout', text: 'x' }],
      code: 'kernel_interrupted',
      message: 'Kernel stream ended without completion; inspect the kernel before retrying',
    },
    {
      name: 'a result over twice the capture budget',
      events: [1, 2, 3]
        .map(() => ({ type: 'stream', name: 'stdout', text: big }))
        .concat([{ type: 'done' } as never]),
      code: 'output_overflow',
      message: 'Kernel result exceeded capture budget',
    },
    {
      name: 'one line over its budget',
      events: [{ type: 'stream', name: 'stdout', text: 'y'.repeat(sdkLimits.captureBytes * 2) }],
      code: 'output_overflow',
      message: 'Agent event exceeded its line budget',
    },
  ])('run fails on $name', async ({ events, code, message }) => {
    const { sandbox } = setup(kernelRoutes(() => ndjson(...events)));
    const k = await (await sandbox()).python();
    expect(await failure(k.run('x'))).toMatchObject({ status: 0, code, message });
  });

  it('a kernel stream has one consumer', async () => {
    const { sandbox, seen } = setup(
      kernelRoutes(() => ndjson({ type: 'stream', name: 'stdout', text: 'hi' }, { type: 'done' })),
    );
    const k = await (await sandbox()).python();
    const stream = k.stream('print("hi")');
    const executes = () => seen.filter((r) => r.url.endsWith('/execute')).length;
    expect(executes()).toBe(0);
    const got: unknown[] = [];
    for await (const e of stream) got.push(e.type);
    expect(got).toEqual(['stream', 'done']);
    const second = async () => {
      for await (const e of stream) got.push(e);
    };
    expect(await failure(second())).toMatchObject({
      status: 0,
      code: 'stream_consumed',
      message: 'Kernel streams have one consumer',
    });
    expect(executes()).toBe(1);
  });
});

describe('native tools', () => {
  const toolRoutes: Route = (req, path) => {
    if (path.endsWith('/screenshot')) return new Response(new Uint8Array([1, 2, 3]));
    if (path === 'A:/_quarnvale/mounts') return json({ mounts: [{ path: '/data' }] });
    if (path.startsWith('A:/_quarnvale/desktop') || path === 'A:/_quarnvale/browser')
      return json({ ok: true });
    return undefined;
  };

  it.each([
    {
      name: 'desktop',
      call: (s: Sandbox) => s.desktop({ width: 800 }),
      want: 'POST A:/_quarnvale/desktop',
      body: { width: 800 },
    },
    {
      name: 'click',
      call: (s: Sandbox) => s.desktop.click(3, 4),
      want: 'POST A:/_quarnvale/desktop/click',
      body: { x: 3, y: 4 },
    },
    {
      name: 'move',
      call: (s: Sandbox) => s.desktop.move(5, 6),
      want: 'POST A:/_quarnvale/desktop/move',
      body: { x: 5, y: 6 },
    },
    {
      name: 'type',
      call: (s: Sandbox) => s.desktop.type('hi'),
      want: 'POST A:/_quarnvale/desktop/type',
      body: { text: 'hi' },
    },
    {
      name: 'key',
      call: (s: Sandbox) => s.desktop.key('ctrl+c'),
      want: 'POST A:/_quarnvale/desktop/key',
      body: { combo: 'ctrl+c' },
    },
    {
      name: 'scroll',
      call: (s: Sandbox) => s.desktop.scroll(0, -3),
      want: 'POST A:/_quarnvale/desktop/scroll',
      body: { dx: 0, dy: -3 },
    },
    {
      name: 'desktop screenshot',
      call: (s: Sandbox) => s.desktop.screenshot(),
      want: 'POST A:/_quarnvale/desktop/screenshot',
      body: null,
      bytes: true,
    },
    {
      name: 'browser',
      call: (s: Sandbox) => s.browser(),
      want: 'POST A:/_quarnvale/browser',
      body: {},
    },
    {
      name: 'browser screenshot',
      call: (s: Sandbox) => s.browser.screenshot('http://x/'),
      want: 'POST A:/_quarnvale/browser/screenshot',
      body: { url: 'http://x/' },
      bytes: true,
    },
    {
      name: 'mounts',
      call: (s: Sandbox) => s.mounts(),
      want: 'GET A:/_quarnvale/mounts',
      body: null,
      value: [{ path: '/data' }],
    },
  ])('$name', async ({ call, want, body, bytes, value }) => {
    const { sandbox, seen, routes } = setup(toolRoutes);
    const result = await call(await sandbox());
    expect(routes().at(-1)).toBe(want);
    expect(seen.at(-1)!.body === null ? null : JSON.parse(seen.at(-1)!.body!)).toEqual(body);
    if (bytes) expect(result).toEqual(new Uint8Array([1, 2, 3]));
    if (value) expect(result).toEqual(value);
  });

  const sshRoutes =
    (lease: () => Response): Route =>
    (req, path) => {
      if (path === 'A:/_quarnvale/ssh' && req.method === 'POST')
        return json({ id: 'reg 1', key: 'PRIVATE' });
      if (path === '/v1/sandboxes/sb/ssh' && req.method === 'POST') return lease();
      if (path === 'A:/_quarnvale/ssh/reg%201' || path === '/v1/sandboxes/sb/ssh')
        return json({ ok: true });
      return undefined;
    };

  it('ssh registers, leases, connects and revokes', async () => {
    const socketUrl = 'ws://s/v1/sandboxes/sb/ssh/reg%201';
    const { sandbox, seen, routes } = setup(
      sshRoutes(() => json({ id: 'reg 1', transport: 'websocket', socketUrl, host: 'h' })),
    );
    const s = await sandbox();
    const lease = await s.ssh();
    expect(lease).toEqual({
      id: 'reg 1',
      transport: 'websocket',
      socketUrl,
      host: 'h',
      key: 'PRIVATE',
    });
    expect(JSON.parse(seen.find((r) => r.url === 'http://s/v1/sandboxes/sb/ssh')!.body!)).toEqual({
      id: 'reg 1',
    });
    expect(await s.ssh.connection(lease)).toEqual({
      url: 'ws://agent.local:9000/_quarnvale/ssh/reg%201/connect',
      protocols: ['quarnvale', 'quarnvale-token.tok'],
    });
    await s.ssh.revoke();
    expect(routes().at(-1)).toBe('DELETE /v1/sandboxes/sb/ssh');
  });

  it.each([
    {
      name: 'another transport',
      lease: () => json({ id: 'reg 1', transport: 'udp' }),
      code: 'unsupported',
      message: 'SSH registration did not return a supported transport',
    },
    {
      name: 'a server failure',
      lease: () => json({ error: { code: 'quota', message: 'no more leases' } }, 429),
      code: 'quota',
      message: 'no more leases',
    },
  ])('ssh with $name withdraws the registration and fails', async ({ lease, code, message }) => {
    const { sandbox, routes } = setup(sshRoutes(lease));
    expect(await failure((await sandbox()).ssh())).toMatchObject({ code, message });
    expect(routes().at(-1)).toBe('DELETE A:/_quarnvale/ssh/reg%201');
  });

  it.each([
    { name: 'a tcp lease', lease: { id: 'l', transport: 'tcp' } },
    { name: 'a websocket lease without a socket URL', lease: { id: 'l', transport: 'websocket' } },
    {
      name: 'a websocket lease with an empty socket URL',
      lease: { id: 'l', transport: 'websocket', socketUrl: '' },
    },
  ])('$name has no socket to connect', async ({ lease }) => {
    const { sandbox } = setup(() => undefined);
    const s = await sandbox();
    for (const call of [s.ssh.connection, s.ssh.connect]) {
      expect(await failure(call(lease))).toMatchObject({
        status: 0,
        code: 'unsupported',
        message: 'This SSH lease does not advertise WebSocket transport',
      });
    }
  });
});

describe('file watch and bodiless answers', () => {
  beforeEach(() => fakeSockets.install());
  afterEach(() => fakeSockets.restore());

  async function watching() {
    const { sandbox } = setup(() => undefined);
    const changes = (await sandbox()).files.watch('src dir');
    const first = changes.next();
    while (FakeSocket.made.length === 0) await new Promise((r) => setTimeout(r, 1));
    await new Promise((r) => setTimeout(r, 1));
    return { changes, first, socket: FakeSocket.made[0] };
  }

  it('hands on frames in order and closes the socket when the consumer stops', async () => {
    const { changes, first, socket } = await watching();
    expect(socket.url).toBe('ws://agent.local:9000/_quarnvale/files/watch?path=src%20dir');
    socket.receive('{"path":"a"}');
    socket.receive('{"path":"b"}');
    expect((await first).value).toEqual({ path: 'a' });
    expect((await changes.next()).value).toEqual({ path: 'b' });
    await changes.return(undefined);
    expect(socket.closed).toBe(true);
  });

  it.each([
    {
      name: 'a frame that is not JSON',
      frames: ['{nope'],
      error: new QuarnvaleError(0, 'agent_protocol', 'Invalid file watch frame'),
    },
    {
      name: 'a binary frame',
      frames: [new ArrayBuffer(2)],
      error: new QuarnvaleError(0, 'agent_protocol', 'Invalid file watch frame'),
    },
    {
      name: 'more than 128 unread frames',
      frames: Array.from({ length: 129 }, (_, i) => `{"n":${i}}`),
      error: new Error('File watch overflow'),
    },
  ])('ends on $name', async ({ frames, error }) => {
    const { changes, first, socket } = await watching();
    for (const f of frames) socket.receive(f);
    const got = await first
      .then(
        () => changes.next(),
        (e: unknown) => Promise.reject(e),
      )
      .catch((e: unknown) => e);
    expect(got).toEqual(error);
    expect(got).toMatchObject({ message: error.message });
    expect(socket.closed).toBe(true);
  });

  it.each([
    {
      name: 'file',
      call: (s: Sandbox) => s.files.read('a'),
      route: 'A:/_quarnvale/files/content?path=a',
      message: 'File response has no body',
    },
    {
      name: 'archive',
      call: (s: Sandbox) => s.files.downloadDir('d', '/tmp/qv-never-written'),
      route: 'A:/_quarnvale/files/archive?path=d',
      message: 'Archive has no body',
    },
  ])(
    'a $name answer without a body fails with file_interrupted',
    async ({ call, route, message }) => {
      const { sandbox } = setup((req, path) =>
        path === route ? new Response(null, { status: 200 }) : undefined,
      );
      expect(await failure(call(await sandbox()))).toMatchObject({
        status: 0,
        code: 'file_interrupted',
        message,
      });
    },
  );
});

describe('directory download', () => {
  const archive =
    (body: () => Response): Route =>
    (req, path) =>
      path.startsWith('A:/_quarnvale/files/archive') ? body() : undefined;

  it('makes the folders an archive names only through its files', async () => {
    const src = tempDir('tar');
    mkdirSync(join(src, 'a', 'b'), { recursive: true });
    writeFileSync(join(src, 'a', 'b', 'deep.txt'), 'deep');
    writeFileSync(join(src, 'top.txt'), 'top');
    // Naming the files alone gives an archive without entries for a and a/b.
    const tar = execFileSync('tar', [
      '--format=ustar',
      '-cf',
      '-',
      '-C',
      src,
      'a/b/deep.txt',
      'top.txt',
    ]);
    const { sandbox } = setup(archive(() => new Response(tar)));
    const target = join(src, 'out');
    expect(await (await sandbox()).files.downloadDir('d', target)).toEqual({ entries: 2 });
    expect(readFileSync(join(target, 'a', 'b', 'deep.txt'), 'utf8')).toBe('deep');
    expect(readFileSync(join(target, 'top.txt'), 'utf8')).toBe('top');
  });

  // A body that ends early (a dropped connection, an agent that died) is no
  // archive of fewer or shorter files: nothing is written.
  it.each([
    {
      name: 'inside a file',
      cut: (tar: Buffer) => tar.subarray(0, 512 + 10),
      message: 'Archive ends inside a.txt',
    },
    {
      name: 'between two entries',
      cut: (tar: Buffer) => tar.subarray(0, 512 * 3),
      message: 'Archive ends before its end marker',
    },
  ])(
    'an archive cut short $name fails with file_interrupted and writes nothing',
    async ({ cut, message }) => {
      const src = tempDir('tar');
      writeFileSync(join(src, 'a.txt'), 'x'.repeat(1000));
      writeFileSync(join(src, 'b.txt'), 'b');
      const tar = execFileSync('tar', ['--format=ustar', '-cf', '-', '-C', src, 'a.txt', 'b.txt']);
      const { sandbox } = setup(archive(() => new Response(new Uint8Array(cut(tar)))));
      const target = join(src, 'out');
      expect(await failure((await sandbox()).files.downloadDir('d', target))).toMatchObject({
        status: 0,
        code: 'file_interrupted',
        message,
      });
      expect(existsSync(target)).toBe(false);
    },
  );

  it('stops reading an archive as soon as it passes the byte limit', async () => {
    const chunk = new Uint8Array(4 << 20);
    const total = sdkLimits.archiveBytes + 8 * chunk.length;
    let sent = 0;
    let cancelled = false;
    const body = () =>
      new Response(
        new ReadableStream({
          pull(c) {
            if (sent >= total) return c.close();
            sent += chunk.length;
            c.enqueue(chunk);
          },
          cancel: () => void (cancelled = true),
        }),
      );
    const { sandbox } = setup(archive(body));
    const target = tempDir('tar');
    expect(await failure((await sandbox()).files.downloadDir('d', target))).toMatchObject({
      status: 0,
      code: 'output_overflow',
      message: 'Archive exceeds its byte limit',
    });
    expect(cancelled).toBe(true);
    expect(sent).toBeLessThan(total);
  });
});

describe('local files in bounded pieces', () => {
  /** Takes the body of each request to `pattern` piece by piece, as a server reads it. */
  function catching(pattern: RegExp, before: () => void = () => {}) {
    const caught: { pieces: number[]; bytes: Uint8Array }[] = [];
    const outer =
      (inner: FetchFn): FetchFn =>
      async (input, init = {}) => {
        if (!pattern.test(String(input)) || init.method !== 'PUT') return inner(input, init);
        before();
        const pieces: Uint8Array[] = [];
        if (init.body instanceof ReadableStream)
          for await (const piece of init.body as unknown as AsyncIterable<Uint8Array>)
            pieces.push(piece);
        else pieces.push(new Uint8Array(await new Response(init.body).arrayBuffer()));
        caught.push({
          pieces: pieces.map((p) => p.length),
          bytes: new Uint8Array(Buffer.concat(pieces)),
        });
        return json({ ok: true });
      };
    return { caught, outer };
  }
  const tree = () => {
    const local = tempDir('up');
    mkdirSync(join(local, 'sub'));
    writeFileSync(join(local, 'big.bin'), Buffer.alloc(5 << 20, 7));
    writeFileSync(join(local, 'sub', 'a.txt'), 'a');
    return local;
  };
  const MiB = 1 << 20;

  it('uploadDir streams its archive in pieces of at most 1 MiB, which the library reads back whole', async () => {
    const local = tree();
    const { caught, outer } = catching(/\/files\/archive/);
    const { sandbox } = setup(() => undefined, {}, outer);
    const sent = (await (await sandbox()).files.uploadDir(local, 'up')) as { bytes: number };
    const [{ pieces, bytes }] = caught;
    expect(Math.max(...pieces)).toBeLessThanOrEqual(MiB);
    expect(sent.bytes).toBe(bytes.length);
    const back = tempDir('back');
    expect(await unpack(bytes, back)).toBe(3);
    expect(readFileSync(join(back, 'big.bin')).equals(readFileSync(join(local, 'big.bin')))).toBe(
      true,
    );
    expect(readFileSync(join(back, 'sub', 'a.txt'), 'utf8')).toBe('a');
  });

  it('upload streams one file in pieces of at most 1 MiB, reporting its progress', async () => {
    const local = tree();
    const { caught, outer } = catching(/\/files\/content/);
    const { sandbox } = setup(() => undefined, {}, outer);
    const progress: [number, number | null][] = [];
    await (
      await sandbox()
    ).files.upload(join(local, 'big.bin'), 'big.bin', {
      onProgress: (done: number, total: number | null) => progress.push([done, total]),
    });
    expect(Math.max(...caught[0].pieces)).toBeLessThanOrEqual(MiB);
    expect(caught[0].bytes.length).toBe(5 * MiB);
    expect(progress.at(-1)).toEqual([5 * MiB, 5 * MiB]);
    expect(progress.length).toBe(5);
  });

  // Sizes come from the directory, so a tree over the limit fails before a
  // file is read (a sparse file takes no disk) and before a byte is sent.
  it.each([
    {
      name: 'a file just over the byte limit',
      make: (dir: string) => truncateSync(join(dir, 'huge.bin'), sdkLimits.archiveBytes),
      code: 'output_overflow',
      message: 'Archive exceeds its byte limit',
    },
    {
      name: 'a file over 2 GiB',
      make: (dir: string) => truncateSync(join(dir, 'huge.bin'), 3 * 1024 * MiB),
      code: 'output_overflow',
      message: 'Archive exceeds its byte limit',
    },
    {
      name: 'a name that no download takes back',
      make: (dir: string) => writeFileSync(join(dir, 'a\\b'), 'x'),
      code: 'unsupported',
      message: 'Refused a\\b: its name holds a backslash',
    },
  ])('uploadDir refuses $name before it reads or sends', async ({ make, code, message }) => {
    const local = tree();
    writeFileSync(join(local, 'huge.bin'), '');
    make(local);
    const { caught, outer } = catching(/\/files\/archive/);
    const { sandbox } = setup(() => undefined, {}, outer);
    expect(await failure((await sandbox()).files.uploadDir(local, 'up'))).toMatchObject({
      status: 0,
      code,
      message,
    });
    expect(caught).toEqual([]);
  });

  it('uploadDir fails when a file changes between its size check and its read', async () => {
    const local = tree();
    const { outer } = catching(/\/files\/archive/, () => truncateSync(join(local, 'big.bin'), 10));
    const { sandbox } = setup(() => undefined, {}, outer);
    expect(await failure((await sandbox()).files.uploadDir(local, 'up'))).toMatchObject({
      status: 0,
      code: 'file_interrupted',
      message: 'big.bin changed while it was being read',
    });
  });

  it('a download that breaks off leaves the file that was there, and no part of the new one', async () => {
    const local = tempDir('down');
    writeFileSync(join(local, 'kept.txt'), 'the old content');
    let sent = false;
    const broken = () =>
      new Response(
        new ReadableStream({
          pull(c) {
            if (sent) return c.error(new TypeError('connection reset'));
            sent = true;
            c.enqueue(new TextEncoder().encode('half of the n'));
          },
        }),
      );
    const { sandbox } = setup((req, path) =>
      path.startsWith('A:/_quarnvale/files/content') ? broken() : undefined,
    );
    expect(
      await failure((await sandbox()).files.download('kept.txt', join(local, 'kept.txt'))),
    ).toMatchObject({
      code: 'file_interrupted',
      message: `The transfer of ${join(local, 'kept.txt')} broke off (connection reset)`,
    });
    expect(readFileSync(join(local, 'kept.txt'), 'utf8')).toBe('the old content');
    expect(readdirSync(local)).toEqual(['kept.txt']);
  });
});

describe('process output', () => {
  // Pieces one timer tick apart, so a prompt consumer keeps up with them.
  const paced = (frames: unknown[]) => () => {
    const pieces = frames.map((f) => lines(f));
    let i = 0;
    return new Response(
      new ReadableStream({
        async pull(c) {
          await new Promise((r) => setTimeout(r, 2));
          if (i < pieces.length) c.enqueue(new TextEncoder().encode(pieces[i++]));
          else c.close();
        },
      }),
    );
  };
  const chunk = 'z'.repeat(400_000);
  const longLine = [out('stdout', chunk), out('stdout', chunk), out('stdout', chunk), exit()];

  it.each([
    {
      name: "a process's lines",
      call: async (s: Sandbox) => (await s.spawn('x')).lines(),
      message: 'Output line exceeds the bounded line buffer; use stream()',
    },
    {
      name: "a streamed command's lines",
      call: async (s: Sandbox) => (await s.stream('x')).lines(),
      message: 'Output line exceeds the bounded line buffer',
    },
  ])('$name refuse an unfinished line over the capture budget', async ({ call, message }) => {
    const { sandbox } = setup(processes([paced(longLine)]));
    const read = async () => {
      for await (const l of await call(await sandbox())) void l;
    };
    expect(await failure(read())).toMatchObject({ status: 0, code: 'line_too_long', message });
  });

  it('a streamed command whose consumer falls behind gets stream_overflow; the result stays whole', async () => {
    const many = Array.from({ length: 1030 }, () => out('stdout', 'ab'));
    const { sandbox } = setup(processes([() => ndjson(...many, exit())]));
    const stream = await (await sandbox()).stream('x');
    expect((await stream.result()).stdout).toBe('ab'.repeat(1030));
    const read = async () => {
      for await (const p of stream) void p;
    };
    expect(await failure(read())).toMatchObject({
      status: 0,
      code: 'stream_overflow',
      message: 'Command output consumer fell behind; result remains available',
    });
  });

  it('input that cannot be delivered fails with stdin_failed naming the process', async () => {
    const { sandbox } = setup(
      processes([() => ndjson(exit())], (req, path) =>
        path.endsWith('/stdin') ? json({ error: { message: 'pipe closed' } }, 409) : undefined,
      ),
    );
    expect(await failure((await sandbox()).spawn('cat', { stdin: 'x' }))).toMatchObject({
      status: 0,
      code: 'stdin_failed',
      message: 'Input delivery failed; inspect the process before deciding whether to stop it',
      details: { processId: 'p1', cause: 'pipe closed' },
    });
  });
});

describe('sandbox logs', () => {
  const logs = async (...records: unknown[]) => {
    const { sandbox, routes } = setup((req, path) =>
      path.startsWith('A:/_quarnvale/logs') ? ndjson(...records) : undefined,
    );
    const got: unknown[] = [];
    try {
      for await (const l of (await sandbox()).logs({ follow: true, tail: 10, since: 't0' }))
        got.push(l);
    } catch (error) {
      got.push(error);
    }
    return { got, route: routes().at(-1) };
  };

  it('decodes replay lines and byte chunks, names the entrypoint, and marks gaps', async () => {
    const { got, route } = await logs(
      { process: 'web', ts: 't1', stream: 'stdout', line: 'ready' },
      { ts: 't2', stream: 'stderr', bytes: b64('par') },
      { ts: 't3', stream: 'stderr', bytes: b64('tial\nrest') },
      { stream: 'gap' },
      { process: 'web', ts: 't4', stream: 'end' },
    );
    expect(route).toBe('GET A:/_quarnvale/logs?follow=true&tail=10&since=t0');
    expect(got).toEqual([
      { process: 'web', ts: 't1', stream: 'stdout', line: 'ready' },
      { process: 'entrypoint', ts: 't3', stream: 'stderr', line: 'partial' },
      { event: 'gap', reason: 'Agent log history or subscriber output was truncated' },
      { event: 'end', process: 'web', ts: 't4' },
    ]);
  });

  it('fails on a record of an unknown stream', async () => {
    const { got } = await logs({ stream: 'stdlog', line: 'x' });
    expect(got).toEqual([new QuarnvaleError(0, 'agent_protocol', 'Unknown log stream')]);
  });
});

describe('waiting, repositories and templates', () => {
  it('waitUntil stops at a failed sandbox', async () => {
    const { sandbox } = setup(() => undefined, { state: 'failed' });
    expect(await failure((await sandbox()).waitUntil('running'))).toMatchObject({
      status: 0,
      code: 'sandbox_failed',
      message: 'Sandbox entered failed state',
    });
  });

  it.each([
    {
      name: 'run',
      call: (c: QuarnvaleClient) => c.run('alpine', 'true'),
      details: undefined,
      deleted: true,
    },
    {
      name: 'a repository sandbox',
      call: (c: QuarnvaleClient) => c.sandbox({ repo: 'http://h/r.git', isolation: 'process' }),
      details: { sandboxId: 'sb' },
      deleted: false,
    },
    {
      name: 'a template build',
      call: (c: QuarnvaleClient) => c.template('t', { run: ['make'] }),
      details: undefined,
      deleted: true,
    },
  ])(
    '$name waits for a sandbox created "creating" and stops when it fails, before any agent request',
    async ({ call, details, deleted }) => {
      const { client, routes } = setup((req, path) => {
        if (path === '/v1/sandboxes' && req.method === 'POST')
          return json({ id: 'sb', state: 'creating', workdir: '/w' });
        if (path === '/v1/sandboxes/sb' && req.method === 'GET')
          return json({ id: 'sb', state: 'failed', workdir: '/w' });
        if (path === '/v1/sandboxes/sb' && req.method === 'DELETE') return json({ deleted: true });
        return undefined;
      });
      const error = await failure(call(client));
      expect(error).toMatchObject({
        status: 0,
        code: 'sandbox_failed',
        message: 'Sandbox entered failed state',
      });
      if (details) expect(error.details).toMatchObject(details);
      expect(routes().filter((r) => r.includes('A:'))).toEqual([]);
      expect(routes().includes('GET /v1/sandboxes/sb')).toBe(true);
      expect(routes().includes('DELETE /v1/sandboxes/sb')).toBe(deleted);
    },
  );

  // The first refresh answers something that is no view of the sandbox: the
  // run or build fails and removes the sandbox its creation named, no other.
  it.each([
    { name: 'run', call: (c: QuarnvaleClient) => c.run('alpine', 'true') },
    { name: 'a template build', call: (c: QuarnvaleClient) => c.template('t', { run: ['make'] }) },
  ])(
    '$name deletes the sandbox its creation answered when a refresh answer is no view',
    async ({ call }) => {
      for (const answer of [
        null,
        'x',
        {},
        { state: 'running' },
        { id: 'other', state: 'running' },
      ]) {
        const { client, routes } = setup((req, path) => {
          if (path === '/v1/sandboxes' && req.method === 'POST')
            return json({ id: 'sb', state: 'creating', workdir: '/w' });
          if (path === '/v1/sandboxes/sb' && req.method === 'GET') return json(answer);
          if (req.method === 'DELETE') return json({ deleted: true });
          return undefined;
        });
        expect(await failure(call(client)), JSON.stringify(answer)).toBeInstanceOf(TypeError);
        expect(routes().filter((r) => r.startsWith('DELETE'))).toEqual(['DELETE /v1/sandboxes/sb']);
        expect(routes().filter((r) => r.includes('A:'))).toEqual([]);
      }
    },
  );

  it('a template whose version is recorded keeps its build sandbox even when the answer cannot be read', async () => {
    const { client, routes } = setup(
      processes([() => ndjson(exit())], (req, path) => {
        if (path === '/v1/sandboxes/sb/snapshots') return json({ id: 'sn1' });
        if (path === '/v1/sandboxes/sb/stop')
          return json({ sandbox: { id: 'sb', state: 'stopped' } });
        if (path === '/v1/templates/t/versions') return json({ recorded: true });
        return undefined;
      }),
    );
    expect(await failure(client.template('t', { run: ['make'] }))).toBeInstanceOf(TypeError);
    expect(routes().filter((r) => r.startsWith('DELETE'))).toEqual([]);
  });

  it.each([
    {
      name: 'the project default container',
      input: {},
      project: { isolation: 'container', repoImage: 'img/git' },
      body: { image: 'img/git' },
      asked: true,
    },
    {
      name: 'the project default wasm',
      input: {},
      project: { isolation: 'wasm' },
      body: { packages: ['git'] },
      asked: true,
    },
    {
      name: 'an explicit container',
      input: { isolation: 'container' },
      project: { isolation: 'wasm', repoImage: 'img/git' },
      body: { isolation: 'container', image: 'img/git' },
      asked: true,
    },
    {
      name: 'an explicit wasm',
      input: { isolation: 'wasm', packages: ['curl'] },
      project: {},
      body: { isolation: 'wasm', packages: ['curl', 'git'] },
      asked: false,
    },
    {
      name: 'an image of its own',
      input: { image: 'mine' },
      project: {},
      body: { image: 'mine' },
      asked: false,
    },
  ])('a repository sandbox with $name', async ({ input, project, body, asked }) => {
    const { client, seen, routes } = setup(
      processes([() => ndjson(exit())], (req, path) =>
        path === '/v1/project' ? json({ defaults: project }) : undefined,
      ),
    );
    await client.sandbox({
      repo: 'https://git.example.test/r.git',
      branch: 'dev',
      idempotencyKey: 'i',
      ...input,
    });
    expect(routes().includes('GET /v1/project')).toBe(asked);
    const sent = JSON.parse(seen.find((r) => r.url === 'http://s/v1/sandboxes')!.body!);
    expect(sent).toMatchObject(body);
    expect(sent).not.toHaveProperty('repo');
    const clone = JSON.parse(seen.find((r) => r.url.endsWith('/_quarnvale/processes'))!.body!);
    expect(clone.command[2]).toContain(
      "'clone' '--branch' 'dev' '--' 'https://git.example.test/r.git' 'repo'",
    );
  });

  it.each([
    {
      name: 'a git failure keeps its code',
      input: { token: 't' },
      error: {
        code: 'git_failed',
        message: 'git clone failed: denied',
        details: { sandboxId: 'sb', cause: { raw: expect.objectContaining({ code: 128 }) } },
      },
    },
    {
      name: 'any other failure is repo_failed',
      input: { token: 'two\nlines' },
      error: {
        code: 'repo_failed',
        message: 'A git token is one line of text',
        details: { sandboxId: 'sb' },
      },
    },
  ])('a repository that cannot be cloned: $name', async ({ input, error }) => {
    const { client } = setup(
      processes([() => ndjson(out('stderr', 'denied'), exit({ code: 128 }))]),
    );
    expect(
      await failure(client.sandbox({ repo: 'http://h/r.git', isolation: 'process', ...input })),
    ).toMatchObject({ status: 0, ...error });
  });

  // The preparation of a new sandbox fails after the sandbox exists: run and
  // a template build remove what they made, a plain creation leaves it.
  const badRepo = { repo: 'http://h/missing.git', isolation: 'process' };
  const preview = { templatePreview: { check: 'curl -f localhost:3000', port: 3000 } };
  it.each([
    {
      name: 'run whose repository cannot be cloned',
      call: (c: QuarnvaleClient) => c.run('alpine', 'true', badRepo),
      view: {},
      code: 'git_failed',
      deleted: true,
    },
    {
      name: 'run whose template preview fails',
      call: (c: QuarnvaleClient) => c.run('alpine', 'true', { template: 'web' }),
      view: preview,
      code: 'template_not_ready',
      deleted: true,
    },
    {
      name: 'a template built from a repository that cannot be cloned',
      call: (c: QuarnvaleClient) => c.template('t', { from: badRepo }),
      view: {},
      code: 'git_failed',
      deleted: true,
    },
    {
      name: 'a template built from one whose preview fails',
      call: (c: QuarnvaleClient) => c.template('t', { from: { template: 'web' } }),
      view: preview,
      code: 'template_not_ready',
      deleted: true,
    },
    {
      name: 'a creation whose repository cannot be cloned',
      call: (c: QuarnvaleClient) => c.sandbox(badRepo),
      view: {},
      code: 'git_failed',
      deleted: false,
    },
  ])('$name', async ({ call, view, code, deleted }) => {
    const { client, routes } = setup(
      processes(
        [() => ndjson(out('stderr', 'fatal: no such repository'), exit({ code: 128 }))],
        (req, path) =>
          req.method === 'DELETE' && path === '/v1/sandboxes/sb'
            ? json({ deleted: true })
            : undefined,
      ),
      view,
    );
    expect(await failure(call(client))).toMatchObject({ code, details: { sandboxId: 'sb' } });
    expect(routes().filter((r) => r.startsWith('DELETE'))).toEqual(
      deleted ? ['DELETE /v1/sandboxes/sb'] : [],
    );
  });

  it.each([
    {
      name: 'a timeout',
      result: { code: null, timedOut: true, durationMs: 1234 },
      how: 'timed out after 1234 ms',
    },
    { name: 'a signal', result: { code: null, killed: true }, how: 'ended by a signal' },
    { name: 'an exit code', result: { code: 2 }, how: 'exit 2' },
  ])(
    'a template step ended by $name fails the build and deletes its sandbox',
    async ({ result, how }) => {
      const { client, seen, routes } = setup(
        processes([() => ndjson(out('stderr', 'why'), exit(result))], (req, path) =>
          req.method === 'DELETE' && path === '/v1/sandboxes/sb'
            ? json({ deleted: true })
            : undefined,
        ),
      );
      expect(await failure(client.template('t', { run: ['make'] }))).toMatchObject({
        status: 0,
        code: 'template_failed',
        message: `Template command failed (${how}): why`,
      });
      expect(
        JSON.parse(seen.find((r) => r.url.endsWith('/_quarnvale/processes'))!.body!),
      ).toMatchObject({ command: 'make', timeout: 600 });
      expect(routes().at(-1)).toBe('DELETE /v1/sandboxes/sb');
    },
  );
});

describe('git failures', () => {
  const REF = 'A git ref does not start with "-"';
  const REMOTE = 'A git remote name does not start with "-"';
  const FORCED = 'A git branch to push or pull does not start with "+"';
  const NOT_A_BRANCH = 'A git branch is a branch name, not a refspec or revision';
  it.each([
    { name: 'checkout', call: (s: Sandbox) => s.git.checkout('-q'), message: REF },
    { name: 'branch', call: (s: Sandbox) => s.git.branch('-D'), message: REF },
    {
      name: 'clone branch',
      call: (s: Sandbox) => s.git.clone('http://h/r.git', { branch: '--upload-pack=x' }),
      message: REF,
    },
    { name: 'push branch', call: (s: Sandbox) => s.git.push({ branch: '-f' }), message: REF },
    { name: 'pull branch', call: (s: Sandbox) => s.git.pull({ branch: '--rebase' }), message: REF },
    {
      name: 'push branch forcing the update',
      call: (s: Sandbox) => s.git.push({ branch: '+main' }),
      message: FORCED,
    },
    {
      name: 'pull branch forcing the update',
      call: (s: Sandbox) => s.git.pull({ branch: '+main:main' }),
      message: FORCED,
    },
    {
      name: 'push remote',
      call: (s: Sandbox) => s.git.push({ remote: '--force' }),
      message: REMOTE,
    },
    { name: 'pull remote', call: (s: Sandbox) => s.git.pull({ remote: '-q' }), message: REMOTE },
    {
      name: 'push deleting a remote branch',
      call: (s: Sandbox) => s.git.push({ branch: ':x' }),
      message: NOT_A_BRANCH,
    },
    {
      name: 'push deleting a remote tag',
      call: (s: Sandbox) => s.git.push({ branch: ':refs/tags/t1' }),
      message: NOT_A_BRANCH,
    },
    {
      name: 'push to another remote branch',
      call: (s: Sandbox) => s.git.push({ branch: 'main:release' }),
      message: NOT_A_BRANCH,
    },
    {
      name: 'push of every branch by pattern',
      call: (s: Sandbox) => s.git.push({ branch: 'refs/heads/*' }),
      message: NOT_A_BRANCH,
    },
    {
      name: 'pull into a local branch',
      call: (s: Sandbox) => s.git.pull({ branch: 'main:main' }),
      message: NOT_A_BRANCH,
    },
    {
      name: 'pull of a revision',
      call: (s: Sandbox) => s.git.pull({ branch: 'main~1' }),
      message: NOT_A_BRANCH,
    },
    {
      name: 'push of the previous branch',
      call: (s: Sandbox) => s.git.push({ branch: '@{-1}' }),
      message: NOT_A_BRANCH,
    },
    {
      name: 'clone branch with a colon',
      call: (s: Sandbox) => s.git.clone('http://h/r.git', { branch: 'a:b' }),
      message: NOT_A_BRANCH,
    },
    {
      name: 'branch with a space',
      call: (s: Sandbox) => s.git.branch('a b'),
      message: NOT_A_BRANCH,
    },
    {
      name: 'branch with two dots',
      call: (s: Sandbox) => s.git.branch('a..b'),
      message: NOT_A_BRANCH,
    },
  ])(
    '$name refuses what git would read as an option, a forced update or a refspec',
    async ({ call, message }) => {
      const { sandbox, routes } = setup(processes([() => ndjson(exit())]));
      const error = await failure(call(await sandbox()));
      expect(error).toBeInstanceOf(TypeError);
      expect(error.message).toBe(message);
      expect(routes().filter((r) => r.includes('/_quarnvale/processes'))).toEqual([]);
    },
  );

  it.each(['main', 'feature/x-1', 'v1.0', 'HEAD', 'refs/tags/t1', 'a+b', 'über'])(
    '%s is a branch name that push, pull and clone pass on',
    async (branch) => {
      const { sandbox, seen } = setup(
        processes([() => ndjson(exit()), () => ndjson(exit()), () => ndjson(exit())]),
      );
      const s = await sandbox();
      await s.git.push({ branch });
      await s.git.pull({ branch });
      await s.git.clone('http://h/r.git', { branch });
      const scripts = seen
        .filter((r) => r.url.endsWith('/_quarnvale/processes'))
        .map((r) => JSON.parse(r.body!).command[2] as string);
      expect(scripts.map((t) => t.includes(`'${branch}'`))).toEqual([true, true, true]);
    },
  );

  it.each([
    {
      name: 'stdout over the capture budget',
      frames: [out('stdout', 'M a\n'), exit({ stdoutTruncated: true })],
      error: {
        code: 'git_output_truncated',
        message: 'Git stdout exceeded the capture budget; parsed output is incomplete',
      },
    },
    {
      name: 'a non-zero exit, with the token redacted',
      frames: [out('stderr', 'fatal: bad tok-123 here'), exit({ code: 1 })],
      error: { code: 'git_failed', message: 'git status failed: fatal: bad *** here' },
    },
  ])('$name', async ({ frames, error }) => {
    const { sandbox } = setup(processes([() => ndjson(...frames)]));
    expect(await failure((await sandbox()).git.status({ token: 'tok-123' }))).toMatchObject({
      status: 0,
      ...error,
    });
  });

  const wasm = { isolation: 'wasm' };
  const listening = {
    type: 'output',
    stream: 'stdout',
    bytes: b64('{"type":"listening","port":4000}\n'),
  };

  it('the bridge is started with its request limit, input and the git timeout', async () => {
    const { sandbox, seen } = setup(
      processes([() => ndjson(listening, exit()), () => ndjson(exit())]),
      wasm,
    );
    await (await sandbox()).git.clone('https://git.example.test/r.git');
    const starts = seen
      .filter((r) => r.url.endsWith('/_quarnvale/processes'))
      .map((r) => JSON.parse(r.body!));
    expect(starts[0]).toMatchObject({
      command: ['python3', '-c', expect.any(String), String(sdkLimits.guestFrameBytes)],
      stdin: true,
      timeout: 300,
    });
    expect(starts[1].command[2]).toContain(
      "'-c' 'url.http://127.0.0.1:4000/.insteadOf=https://git.example.test/'",
    );
  });

  it.each([
    {
      name: 'cannot be started',
      outputs: [() => ndjson(exit())],
      extra: ((req, path) =>
        path === 'A:/_quarnvale/processes'
          ? json({ error: { code: 'spawn_failed', message: 'no python3' } }, 400)
          : undefined) as Route,
      message: 'Git HTTP bridge failed to start',
    },
    {
      name: 'exits before listening',
      outputs: [() => ndjson(out('stderr', 'python3: not found'), exit({ code: 127 }))],
      message: 'Git HTTP bridge exited before listening',
    },
    {
      name: 'loses output before listening',
      outputs: [() => ndjson({ type: 'gap' }, exit())],
      message: 'Git HTTP bridge output exceeded its budget',
    },
    {
      name: 'loses output while git runs',
      outputs: [
        () => ndjson(listening, { type: 'gap' }, exit()),
        () => ndjson(out('stderr', 'fatal: unable to access'), exit({ code: 128 })),
      ],
      message: 'Git HTTP bridge output exceeded its budget',
    },
  ])('a bridge that $name fails with git_proxy_failed', async ({ outputs, extra, message }) => {
    const { sandbox } = setup(processes(outputs, extra), wasm);
    expect(
      await failure((await sandbox()).git.clone('https://git.example.test/r.git')),
    ).toMatchObject({ status: 0, code: 'git_proxy_failed', message });
  });

  it('the bridge relays requests to the remote host alone, answering in frames on its input', async () => {
    const requests = [
      { type: 'request', id: 1, method: 'GET', path: '@evil.test/steal', headers: [], body: '' },
      {
        type: 'request',
        id: 2,
        method: 'POST',
        path: '/r.git/git-upload-pack',
        headers: [
          ['Content-Type', 'x-git'],
          ['Host', '127.0.0.1:4000'],
          ['Authorization', 'Basic eA=='],
        ],
        body: b64('want'),
      },
    ];
    const bridgeOut = {
      type: 'output',
      stream: 'stdout',
      bytes: b64(lines({ type: 'listening', port: 4000 }, ...requests)),
    };
    const { sandbox, seen } = setup(
      processes([() => ndjson(bridgeOut, exit()), () => ndjson(exit())], (req) =>
        req.url.startsWith('https://')
          ? new Response('pack', { status: 200, headers: { 'x-kept': '1' } })
          : undefined,
      ),
      wasm,
    );
    await (await sandbox()).git.clone('https://git.example.test/r.git');
    const outward = seen.filter((r) => r.url.startsWith('https://'));
    expect(outward.map((r) => `${r.method} ${r.url} ${r.body}`)).toEqual([
      'POST https://git.example.test/r.git/git-upload-pack want',
    ]);
    expect(outward[0].headers).toMatchObject({
      'content-type': 'x-git',
      authorization: 'Basic eA==',
    });
    expect(outward[0].headers).not.toHaveProperty('host');
    const input = seen
      .filter((r) => r.url.endsWith('/p1/stdin') && r.method === 'POST')
      .map((r) => JSON.parse(r.body!));
    expect(input.find((f) => f.id === 1)).toMatchObject({ type: 'error' });
    expect(input.filter((f) => f.id === 2)).toEqual([
      { type: 'head', id: 2, status: 200, headers: expect.arrayContaining([['x-kept', '1']]) },
      { type: 'data', id: 2, bytes: b64('pack') },
      { type: 'end', id: 2 },
    ]);
  });

  it('an HTTP remote, or a sandbox that is not wasm, needs no bridge', async () => {
    for (const [view, url] of [
      [wasm, 'http://git.example.test/r.git'],
      [{ isolation: 'container' }, 'https://git.example.test/r.git'],
    ] as const) {
      const { sandbox, seen } = setup(processes([() => ndjson(exit())]), view);
      await (await sandbox()).git.clone(url);
      expect(seen.filter((r) => r.url.endsWith('/_quarnvale/processes'))).toHaveLength(1);
    }
  });
});
