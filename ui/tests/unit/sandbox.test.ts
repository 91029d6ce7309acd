import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeFetch, json, type Seen } from './fake-fetch';
import { QuarnvaleClient, QuarnvaleError, type Sandbox } from '../../src/lib/client';

const AGENT = 'http://agent.local:9000/';
const view = (over: Record<string, unknown> = {}) => ({
  id: 'sb-1',
  name: 'box-1a2b',
  state: 'running',
  workdir: '/work',
  ...over,
});
const line = (v: unknown) => JSON.stringify(v) + '\n';
const b64 = (s: string) => Buffer.from(s).toString('base64');

// Token requests get a token unless the route answers them itself.
function client(routeFirst: (req: Seen) => Response | undefined, expiresIn = 3600) {
  const route = (req: Seen) => {
    if (
      /^http:\/\/s\/v1\/sandboxes\/[^/]+\/token$/.test(req.url) &&
      req.method === 'POST' &&
      !tokenRouted
    ) {
      return json({
        url: AGENT,
        token: 'tok',
        expiresAt: Date.now() / 1000 + expiresIn,
        maxExecSeconds: 120,
      });
    }
    return routeFirst(req);
  };
  const f = fakeFetch((req) => {
    const answer = route(req);
    if (answer) return answer;
    return json({ error: { code: 'unrouted', message: `${req.method} ${req.url}` } }, 404);
  });
  return { c: new QuarnvaleClient({ url: 'http://s', key: 'k', fetch: f.fetch }), seen: f.seen };
}
let tokenRouted = false;
const routes = (seen: Seen[]) =>
  seen.map((s) => `${s.method} ${s.url.replace('http://s', '').replace(AGENT.slice(0, -1), 'A:')}`);

afterEach(() => {
  vi.useRealTimers();
  tokenRouted = false;
});

describe('getting and creating', () => {
  it.each([
    {
      name: 'a sleeping sandbox, wake false',
      options: { wake: false },
      want: ['GET /v1/sandboxes/sb-1'],
    },
    {
      name: 'a sleeping sandbox, default',
      options: {},
      want: ['GET /v1/sandboxes/sb-1', 'POST /v1/sandboxes/sb-1/wake'],
    },
  ])('$name', async ({ options, want }) => {
    const { c, seen } = client((req) =>
      req.method === 'GET'
        ? json(view({ state: 'sleeping' }))
        : json({ sandbox: view({ state: 'running' }) }),
    );
    await c.sandbox('sb-1', options);
    expect(routes(seen)).toEqual(want);
  });

  it('encodes ids in every route', async () => {
    const { c, seen } = client((req) =>
      req.method === 'GET' ? json(view({ id: 'a/b c' })) : json({ sandbox: view({ id: 'a/b c' }) }),
    );
    const s = await c.sandbox('a/b c', { wake: false });
    await s.stop();
    expect(routes(seen)).toEqual([
      'GET /v1/sandboxes/a%2Fb%20c',
      'POST /v1/sandboxes/a%2Fb%20c/stop',
    ]);
  });

  it.each([
    {
      name: 'name alone',
      input: { name: 'box-1a2b', idempotencyKey: 'idem-1' },
      body: { name: 'box-1a2b' },
    },
    {
      name: 'name then template',
      input: { template: 'web', name: 'box-1a2b', idempotencyKey: 'idem-1' },
      body: { template: 'web', name: 'box-1a2b' },
    },
  ])('creation with $name', async ({ input, body }) => {
    const { c, seen } = client(() => json(view()));
    await c.sandbox(input);
    expect(seen[0]).toMatchObject({ method: 'POST', url: 'http://s/v1/sandboxes' });
    expect(JSON.parse(seen[0].body!)).toEqual(body);
    expect(Object.keys(JSON.parse(seen[0].body!))).toEqual(Object.keys(body));
    expect(seen[0].headers['idempotency-key']).toBe('idem-1');
  });

  it('an object with only a name is a lookup', async () => {
    const { c, seen } = client(() => json({ sandboxes: [] }));
    await expect(c.sandbox({ name: 'nope', wake: false })).rejects.toMatchObject({
      status: 404,
      code: 'not_found',
      message: 'No sandbox with that name',
    });
    expect(routes(seen)).toEqual(['GET /v1/sandboxes?name=nope']);
  });

  it('lists in the answer order and serialises to the record', async () => {
    const { c } = client(() =>
      json({ sandboxes: [view({ id: 'a' }), view({ id: 'b', extra: 1 })] }),
    );
    const list = await c.sandboxes();
    expect(list.map((s) => s.id)).toEqual(['a', 'b']);
    expect(JSON.parse(JSON.stringify(list[1]))).toEqual(view({ id: 'b', extra: 1 }));
  });

  // Each list is read from one member of its answer; an answer without that
  // member fails the call as a TypeError rather than giving undefined.
  it.each([
    { name: 'sandboxes', call: (c: QuarnvaleClient) => c.sandboxes() },
    { name: 'templates', call: (c: QuarnvaleClient) => c.templates() },
    { name: 'webhooks', call: (c: QuarnvaleClient) => c.webhooks() },
    {
      name: 'webhook deadletters',
      call: async (c: QuarnvaleClient) => (await c.webhook({ url: 'http://h/' })).deadletters(),
    },
    {
      name: 'snapshots',
      call: async (c: QuarnvaleClient) => (await c.sandbox('sb-1', { wake: false })).snapshots(),
    },
    {
      name: 'processes',
      call: async (c: QuarnvaleClient) => (await c.sandbox('sb-1', { wake: false })).processes(),
    },
    {
      name: 'kernels',
      call: async (c: QuarnvaleClient) => (await c.sandbox('sb-1', { wake: false })).kernels(),
    },
    {
      name: 'mounts',
      call: async (c: QuarnvaleClient) => (await c.sandbox('sb-1', { wake: false })).mounts(),
    },
    {
      name: 'file list',
      call: async (c: QuarnvaleClient) => (await c.sandbox('sb-1', { wake: false })).files.list(),
    },
    {
      name: 'file find',
      call: async (c: QuarnvaleClient) =>
        (await c.sandbox('sb-1', { wake: false })).files.find('*.ts'),
    },
    {
      name: 'file grep',
      call: async (c: QuarnvaleClient) =>
        (await c.sandbox('sb-1', { wake: false })).files.grep('x'),
    },
  ])('$name: an answer without its list fails with a TypeError', async ({ call }) => {
    for (const answer of [{}, { other: [] }, null]) {
      const { c } = client((req) => {
        const path = new URL(req.url).pathname;
        if (path === '/v1/sandboxes/sb-1') return json(view());
        if (path === '/v1/webhooks' && req.method === 'POST')
          return json({ id: 'w1', secret: 's' });
        if (path.endsWith('/health'))
          return json({ apiVersion: 2, kernelsVersion: 1, toolsVersion: 1 });
        return json(answer);
      });
      await expect(call(c)).rejects.toBeInstanceOf(TypeError);
    }
  });

  // The same for a single member: the operation fails and the object keeps its
  // view. A view or a record that names no id (or another sandbox) is no view:
  // taken, it would send the next request to /v1/sandboxes/undefined.
  const notAView = [{}, null, 'x', [], { id: 7 }, { id: '' }, { state: 'running' }];
  it.each([
    {
      name: 'endpoints',
      call: (s: Sandbox) => s.endpoints(),
      answers: [{}, { endpoints: null }, null],
    },
    { name: 'expose', call: (s: Sandbox) => s.expose(3000), answers: [{}, { url: 7 }, null] },
    {
      name: 'a lifecycle action',
      call: (s: Sandbox) => s.stop(),
      answers: [
        {},
        { sandbox: null },
        { sandbox: 'stopped' },
        null,
        { sandbox: { state: 'stopped' } },
        { sandbox: view({ id: 'other' }) },
      ],
    },
    {
      name: 'refresh',
      call: (s: Sandbox) => s.refresh(),
      answers: [...notAView, view({ id: 'other' })],
    },
    { name: 'waitUntil', call: (s: Sandbox) => s.waitUntil('stopped'), answers: notAView },
    {
      name: 'network',
      call: (s: Sandbox) => s.network('none'),
      answers: [...notAView, view({ id: 'other' })],
    },
    { name: 'lifetime', call: (s: Sandbox) => s.lifetime({ ttl: 60 }), answers: notAView },
    { name: 'setTtl', call: (s: Sandbox) => s.setTtl('1h'), answers: notAView },
    { name: 'snapshot', call: (s: Sandbox) => s.snapshot(), answers: notAView },
    {
      name: 'snapshots',
      call: (s: Sandbox) => s.snapshots(),
      answers: [{ snapshots: [{}] }, { snapshots: [null] }, { snapshots: [{ id: 1 }] }],
    },
    { name: 'process', call: (s: Sandbox) => s.process('p1'), answers: notAView },
    { name: 'process start', call: (s: Sandbox) => s.spawn('true'), answers: notAView },
    { name: 'kernel', call: (s: Sandbox) => s.python(), answers: notAView },
    {
      name: 'kernel restart',
      call: async (s: Sandbox) => (await s.python()).restart(),
      answers: notAView,
      first: { id: 'k1' },
    },
    { name: 'shell', call: (s: Sandbox) => s.shell(), answers: notAView },
    { name: 'ssh registration', call: (s: Sandbox) => s.ssh(), answers: notAView },
    {
      name: 'signed file URL',
      call: (s: Sandbox) => s.files.url('a'),
      answers: [{}, { url: 7 }, null],
    },
    {
      name: 'token',
      call: (s: Sandbox) => s.token(),
      answers: [
        {},
        null,
        { url: AGENT },
        { token: 'tok' },
        { url: AGENT, token: 'tok', expiresAt: 'soon' },
        { url: AGENT, token: 'tok', maxExecSeconds: '60' },
      ],
      tokens: true,
    },
  ])(
    '$name: an answer without its member fails with a TypeError',
    async ({ call, answers, first, tokens }) => {
      for (const answer of answers) {
        tokenRouted = !!tokens;
        let opened = false;
        let answered = !first;
        const { c } = client((req) => {
          if (req.url === 'http://s/v1/sandboxes/sb-1' && !opened)
            return ((opened = true), json(view()));
          if (req.url.endsWith('/health'))
            return json({ apiVersion: 2, kernelsVersion: 1, toolsVersion: 1 });
          if (!answered) return ((answered = true), json(first));
          return json(answer);
        });
        const s = await c.sandbox('sb-1', { wake: false });
        const error = await call(s).catch((e) => e);
        expect(error, JSON.stringify(answer)).toBeInstanceOf(TypeError);
        expect(s.view).toEqual(view());
        expect(s.id).toBe('sb-1');
      }
    },
  );

  it.each([
    {
      name: 'get',
      call: (c: QuarnvaleClient) => c.sandbox('sb-1', { wake: false }),
      answers: notAView,
    },
    {
      name: 'creation',
      call: (c: QuarnvaleClient) => c.sandbox({ name: 'box', idempotencyKey: 'i' }),
      answers: notAView,
    },
    {
      name: 'list',
      call: (c: QuarnvaleClient) => c.sandboxes(),
      answers: notAView.map((v) => ({ sandboxes: [view(), v] })),
    },
    {
      name: 'lookup',
      call: (c: QuarnvaleClient) => c.sandbox({ name: 'box' }),
      answers: notAView.map((v) => ({ sandboxes: [v] })),
    },
    {
      name: 'fork',
      call: async (c: QuarnvaleClient) =>
        (await c.sandbox('sb-1', { wake: false })).snapshot().then((x) => x.fork()),
      answers: notAView,
      first: [view(), { id: 'sn1' }],
    },
    {
      name: 'webhook',
      call: (c: QuarnvaleClient) => c.webhook({ url: 'http://h/' }),
      answers: [{}, null, 'x', { id: 7, secret: 's' }],
    },
    { name: 'project', call: (c: QuarnvaleClient) => c.project(), answers: [null, 'x', [], 7] },
  ])(
    '$name: an answer that is no record with its id fails with a TypeError',
    async ({ call, answers, first = [] }) => {
      for (const answer of answers) {
        const earlier = [...first];
        const { c, seen } = client(() => json(earlier.length ? earlier.shift() : answer));
        const error = await call(c).catch((e) => e);
        expect(error, JSON.stringify(answer)).toBeInstanceOf(TypeError);
        expect(routes(seen).filter((r) => r.includes('undefined'))).toEqual([]);
      }
    },
  );

  it('a template whose readiness check exits 3 is not ready, and the sandbox stays', async () => {
    const { c, seen } = client((req) => {
      if (req.url === 'http://s/v1/sandboxes')
        return json(view({ templatePreview: { check: 'curl -f localhost:3000', port: 3000 } }));
      if (req.url.endsWith('/_quarnvale/processes') && req.method === 'POST')
        return json({ id: 'p1', pid: 7 });
      if (req.url.endsWith('/_quarnvale/processes/p1/output')) {
        return new Response(
          line({
            type: 'exit',
            result: { code: 3, timedOut: false, killed: false, durationMs: 5 },
          }),
        );
      }
      return undefined;
    });
    const error = await c.sandbox({ name: 'box', template: 'web' }).catch((e) => e);
    expect(error).toMatchObject({
      code: 'template_not_ready',
      message: 'The template readiness check failed',
      details: { sandboxId: 'sb-1', code: 3, timedOut: false },
    });
    expect(seen.some((s) => s.method === 'DELETE')).toBe(false);
    const start = seen.find((s) => s.url.endsWith('/_quarnvale/processes'))!;
    expect(JSON.parse(start.body!)).toMatchObject({
      cwd: '/work',
      command: 'curl -f localhost:3000',
      timeout: 120,
    });
  });
});

describe('sandbox token', () => {
  it('two exposes at once share one token request; near expiry a new one is fetched', async () => {
    const { c, seen } = client(
      (req) =>
        req.url.endsWith('/ports')
          ? json({ url: 'http://preview' })
          : req.method === 'GET'
            ? json(view())
            : undefined,
      35,
    );
    const s = await c.sandbox('sb-1', { wake: false });
    await Promise.all([s.expose(3000), s.expose(3001)]);
    expect(routes(seen).filter((r) => r.endsWith('/token'))).toHaveLength(1);
    vi.useFakeTimers({ now: Date.now() + 10_000, toFake: ['Date'] });
    await s.expose(3002);
    expect(routes(seen).filter((r) => r.endsWith('/token'))).toHaveLength(2);
  });

  it('a token request in flight when stop is called is not cached', async () => {
    let releaseToken!: () => void;
    const gate = new Promise<void>((r) => (releaseToken = r));
    let tokens = 0;
    tokenRouted = true;
    const { c, seen } = client((req) => {
      if (req.url.endsWith('/token')) {
        tokens++;
        const answer = json({
          url: AGENT,
          token: `tok${tokens}`,
          expiresAt: Date.now() / 1000 + 3600,
        });
        return tokens === 1 ? (gate.then(() => answer) as unknown as Response) : answer;
      }
      if (req.url.endsWith('/stop')) return json({ sandbox: view({ state: 'stopped' }) });
      if (req.url.endsWith('/ports')) return json({ url: 'http://p' });
      return json(view());
    });
    const s = await c.sandbox('sb-1', { wake: false });
    const first = s.expose(1);
    await s.stop();
    releaseToken();
    await first;
    await s.expose(2);
    expect(tokens).toBe(2);
    const ports = seen.filter((x) => x.url.endsWith('/ports'));
    expect(ports.map((p) => p.headers.authorization)).toEqual(['Bearer tok1', 'Bearer tok2']);
  });

  it('agent requests: lower-case caller headers, agent bearer, 204 gives nothing', async () => {
    const { c, seen } = client((req) =>
      req.url.includes('/ports/') ? new Response(null, { status: 204 }) : json(view()),
    );
    const s = await c.sandbox('sb-1', { wake: false });
    expect(await s.unexpose(3000)).toBeUndefined();
    const agentReq = seen.at(-1)!;
    expect(agentReq.url).toBe('http://agent.local:9000/_quarnvale/ports/3000');
    expect(agentReq.headers.authorization).toBe('Bearer tok');
  });

  it('an agent failure without a code is agent_error', async () => {
    const { c } = client((req) =>
      req.url.endsWith('/ports')
        ? new Response('x', { status: 502, statusText: 'Bad Gateway' })
        : json(view()),
    );
    const s = await c.sandbox('sb-1', { wake: false });
    await expect(s.expose(1)).rejects.toMatchObject({
      status: 502,
      code: 'agent_error',
      message: 'Bad Gateway',
    });
  });
});

describe('streams and commands', () => {
  it.each([
    {
      name: 'top',
      call: (s: any) => s.top({ follow: true }),
      want: 'GET /v1/sandboxes/sb-1/metrics/stream?follow=true',
    },
    {
      name: 'events',
      call: (s: any) => s.events({ follow: true, since: '2024-01-01T00:00:00Z' }),
      want: 'GET /v1/sandboxes/sb-1/events?stream=true&follow=true&since=2024-01-01T00%3A00%3A00Z',
    },
    {
      name: 'events by since text',
      call: (s: any) => s.events('x'),
      want: 'GET /v1/sandboxes/sb-1/events?stream=true&follow=false&since=x',
    },
  ])('$name sends nothing until asked, then streams records', async ({ call, want }) => {
    const { c, seen } = client((req) =>
      req.url.includes('stream') ? new Response(line({ at: 1 }) + line({ at: 2 })) : json(view()),
    );
    const s = await c.sandbox('sb-1', { wake: false });
    const seq = call(s);
    expect(seen).toHaveLength(1);
    const got: unknown[] = [];
    for await (const r of seq) got.push(r);
    expect(routes(seen).at(-1)).toBe(want);
    expect(got).toEqual([{ at: 1 }, { at: 2 }]);
  });

  const logLine = (line: string) => ({ process: 'web', stream: 'stdout', line });
  const stdout = (text: string) => ({ type: 'output', stream: 'stdout', bytes: b64(text) });
  type Open = (
    s: any,
    signal: AbortSignal,
  ) => AsyncIterator<unknown> | Promise<AsyncIterator<unknown>>;
  const open: Record<string, Open> = {
    top: (s, signal) => s.top({ signal }),
    events: (s, signal) => s.events({ follow: true, signal }),
    logs: (s, signal) => s.logs({ follow: true, signal }),
    'process output': async (s, signal) => (await s.process('p1')).events(signal, true),
    'process pieces': async (s, signal) => (await s.process('p1')).pieces(signal, true),
    'kernel events': async (s, signal) =>
      (await s.python()).stream('x', { signal })[Symbol.asyncIterator](),
  };
  /**
   * A client whose streams answer with `chunk` and then stay open; the fake
   * fetch ignores the signal. With `head` held, each answer's head waits until
   * the test resolves it. `asked` counts stream requests sent, `pulls` reads
   * that found the body empty and wait for more.
   */
  async function streaming(chunk: string, head?: Promise<unknown>) {
    const state = { cancelled: 0, asked: 0, pulls: 0 };
    const body = () =>
      new Response(
        new ReadableStream(
          {
            start: (c) => {
              if (chunk) c.enqueue(new TextEncoder().encode(chunk));
            },
            pull: () => void state.pulls++,
            cancel: () => void state.cancelled++,
          },
          { highWaterMark: 0 },
        ),
      );
    const { c } = client((req) => {
      const path = new URL(req.url).pathname;
      if (/\/(metrics\/stream|events|logs|output|execute|files\/content)$/.test(path)) {
        state.asked++;
        return head ? (head.then(body) as unknown as Response) : body();
      }
      if (path.endsWith('/health'))
        return json({ apiVersion: 2, kernelsVersion: 1, toolsVersion: 1 });
      if (path.endsWith('/processes/p1')) return json({ id: 'p1' });
      if (path.endsWith('/kernels')) return json({ id: 'k1' });
      return json(view());
    });
    return { s: await c.sandbox('sb-1', { wake: false }), state };
  }

  // Three records arrive in one piece, so the reader holds two of them when
  // the consumer aborts after the first.
  it.each([
    { name: 'top', records: [{ at: 1 }, { at: 2 }, { at: 3 }], first: { at: 1 }, open: open.top },
    {
      name: 'events',
      records: [{ id: 1 }, { id: 2 }, { id: 3 }],
      first: { id: 1 },
      open: open.events,
    },
    {
      name: 'logs',
      records: [logLine('a'), logLine('b'), logLine('c')],
      first: { line: 'a' },
      open: open.logs,
    },
    {
      name: 'a multi-line log record',
      records: [{ process: 'web', stream: 'stdout', bytes: b64('a\nb\nc\n') }],
      first: { line: 'a' },
      open: open.logs,
    },
    {
      name: 'process output',
      records: [stdout('a'), stdout('b'), stdout('c')],
      first: stdout('a'),
      open: open['process output'],
    },
    {
      name: 'kernel events',
      records: [
        { type: 'stream', name: 'stdout', text: 'a' },
        { type: 'stream', name: 'stdout', text: 'b' },
        { type: 'done' },
      ],
      first: { type: 'stream', text: 'a' },
      open: open['kernel events'],
    },
  ])(
    '$name hands over nothing it had buffered once its signal aborts',
    async ({ records, first, open }) => {
      const { s, state } = await streaming(records.map(line).join(''));
      const controller = new AbortController();
      const seq = await open(s, controller.signal);
      expect((await seq.next()).value).toMatchObject(first);
      controller.abort(new Error('left the tab'));
      await expect(seq.next()).rejects.toThrow('left the tab');
      expect(state.cancelled).toBe(1);
    },
  );

  // A quiet follow stream: the read that waits for the next record must end
  // at the abort itself, not when a record happens to come.
  it.each([
    { name: 'top', record: { at: 1 } },
    { name: 'events', record: { id: 1 } },
    { name: 'logs', record: logLine('a') },
    { name: 'process output', record: stdout('a') },
    { name: 'kernel events', record: { type: 'stream', name: 'stdout', text: 'a' } },
  ])(
    '$name waiting for a record that never comes ends at the abort and releases the body',
    async ({ name, record }) => {
      const { s, state } = await streaming(line(record));
      const controller = new AbortController();
      const seq = await open[name](s, controller.signal);
      await seq.next();
      const waiting = seq.next();
      controller.abort(new Error('left the tab'));
      await expect(waiting).rejects.toThrow('left the tab');
      await vi.waitFor(() => expect(state.cancelled).toBe(1));
    },
  );

  const gate = () => {
    let open!: () => void;
    const head = new Promise<void>((r) => (open = r));
    return { head, open };
  };
  const streamNames = [
    'top',
    'events',
    'logs',
    'process output',
    'process pieces',
    'kernel events',
  ];

  // The fetch ignores the signal. Before the head: the head comes only after
  // the abort, or never. While the first read waits: the head came, the body
  // has sent nothing yet. Either way the consumer's step ends at the abort, and
  // the body is cancelled (a late one as it arrives) so the server stops sending.
  const moments = [
    {
      moment: 'before its head comes',
      held: true,
      reached: (st: { asked: number }) => st.asked === 1,
    },
    {
      moment: 'while its first read waits',
      held: false,
      reached: (st: { pulls: number }) => st.pulls === 1,
    },
  ];
  it.each(streamNames.flatMap((name) => moments.map((m) => ({ name, ...m }))))(
    '$name aborted $moment ends at once and cancels the body',
    async ({ name, held, reached }) => {
      const { head, open: answer } = gate();
      const { s, state } = await streaming('', held ? head : undefined);
      const controller = new AbortController();
      const seq = await open[name](s, controller.signal);
      const waiting = seq.next();
      await vi.waitFor(() => expect(reached(state)).toBe(true));
      controller.abort(new Error('left the tab'));
      await expect(waiting).rejects.toThrow('left the tab');
      answer();
      await vi.waitFor(() => expect(state.cancelled).toBe(1));
      expect(await seq.next()).toEqual({ done: true, value: undefined });
    },
  );

  // A file read hands out the body itself: its head and its reads end at the abort alike.
  it('a file read aborted before its head ends at once and cancels the late body', async () => {
    const { head, open: answer } = gate();
    const { s, state } = await streaming('data', head);
    const controller = new AbortController();
    const reading = s.files.readStream('f', controller.signal);
    await vi.waitFor(() => expect(state.asked).toBe(1));
    controller.abort(new Error('left the tab'));
    await expect(reading).rejects.toThrow('left the tab');
    answer();
    await vi.waitFor(() => expect(state.cancelled).toBe(1));
  });

  it('a file read aborted while a read waits fails that read and cancels the body', async () => {
    const { s, state } = await streaming('data');
    const controller = new AbortController();
    const reader = (await s.files.readStream('f', controller.signal)).getReader();
    expect(new TextDecoder().decode((await reader.read()).value)).toBe('data');
    const waiting = reader.read();
    await vi.waitFor(() => expect(state.pulls).toBe(1));
    controller.abort(new Error('left the tab'));
    await expect(waiting).rejects.toThrow('left the tab');
    await vi.waitFor(() => expect(state.cancelled).toBe(1));
  });

  it.each(streamNames)('%s left before its first step sends nothing', async (name) => {
    const { s, state } = await streaming(line({ at: 1 }));
    const controller = new AbortController();
    const seq = await open[name](s, controller.signal);
    expect(await seq.return?.(undefined)).toEqual({ done: true, value: undefined });
    expect(state.asked).toBe(0);
  });

  const runWith = async (frames: unknown[]) => {
    const { c } = client((req) => {
      if (req.url.endsWith('/_quarnvale/processes')) return json({ id: 'p1' });
      if (req.url.endsWith('/output')) return new Response(frames.map(line).join(''));
      return json(view());
    });
    const s = await c.sandbox('sb-1', { wake: false });
    return s.run('echo hi');
  };

  it('collects output and the exit into a result', async () => {
    const euro = Buffer.from('€');
    const result = await runWith([
      { type: 'output', stream: 'stdout', bytes: b64('hi ') },
      { type: 'output', stream: 'stdout', bytes: euro.subarray(0, 1).toString('base64') },
      { type: 'output', stream: 'stdout', bytes: euro.subarray(1).toString('base64') },
      { type: 'output', stream: 'stderr', bytes: b64('warn') },
      { type: 'exit', result: { code: 0, timedOut: false, killed: false, durationMs: 12 } },
    ]);
    expect(result).toEqual({
      stdout: 'hi €',
      stderr: 'warn',
      code: 0,
      timedOut: false,
      killed: false,
      durationMs: 12,
      stdoutTruncated: false,
      stderrTruncated: false,
    });
  });

  it.each([
    {
      name: 'no exit frame',
      frames: [{ type: 'output', stream: 'stdout', bytes: b64('x') }],
      code: 'exec_interrupted',
      message: 'Command ended without an exit result; its outcome is unknown',
    },
    {
      name: 'unknown output stream',
      frames: [{ type: 'output', stream: 'stdlog', bytes: '' }],
      code: 'agent_protocol',
      message: 'Unknown output stream',
    },
  ])('fails on $name', async ({ frames, code, message }) => {
    await expect(runWith(frames)).rejects.toEqual(new QuarnvaleError(0, code, message));
    await expect(runWith(frames)).rejects.toMatchObject({ code, message });
  });
});
