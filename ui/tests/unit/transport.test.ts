import { beforeEach, describe, expect, it, vi } from 'vitest';
import { flush, installBridge, type FakeChannel } from './fake-bridge';
import { desktopFetch, NoAnswerError, type ApiRequest } from '../../src/lib/transport';
import { QuarnvaleClient } from '../../src/lib/client';

const b64 = (s: string) => Buffer.from(s).toString('base64');

let bridge: ReturnType<typeof installBridge>;
beforeEach(() => {
  bridge = installBridge();
});

function lastFetch() {
  const call = bridge.last('api_fetch');
  return {
    request: call.args.request as ApiRequest,
    channel: call.args.onEvent as FakeChannel,
    call,
  };
}

async function started(input: RequestInfo | URL, init?: RequestInit) {
  const promise = desktopFetch(input, init);
  promise.catch(() => {});
  await vi.waitFor(() => expect(bridge.of('api_fetch').length).toBeGreaterThan(0));
  return { promise, ...lastFetch() };
}

describe('request building', () => {
  const url = 'http://127.0.0.1:7070/v1/sandboxes';
  const cases: {
    name: string;
    input: () => RequestInfo | URL;
    init?: RequestInit;
    want: Partial<ApiRequest>;
  }[] = [
    { name: 'plain GET', input: () => url, want: { method: 'GET', url, headers: [], body: null } },
    { name: 'URL object', input: () => new URL(url), want: { url } },
    {
      name: 'method upper-cased',
      input: () => url,
      init: { method: 'post', body: 'x' },
      want: { method: 'POST', body: b64('x') },
    },
    {
      name: 'empty body is empty text',
      input: () => url,
      init: { method: 'POST', body: '' },
      want: { body: '' },
    },
    {
      name: 'names lower-cased, sorted, repeats joined',
      input: () => url,
      init: {
        headers: [
          ['X-B', '1'],
          ['Content-Type', 'application/json'],
          ['x-b', '2'],
        ],
      },
      want: {
        headers: [
          ['content-type', 'application/json'],
          ['x-b', '1, 2'],
        ],
      },
    },
    {
      name: 'GET request object: body never read',
      input: () => new Request(url, { headers: { authorization: 'Bearer k' } }),
      want: { method: 'GET', body: null, headers: [['authorization', 'Bearer k']] },
    },
    {
      name: 'request object body read whole',
      input: () => new Request(url, { method: 'PUT', body: 'hello' }),
      want: { method: 'PUT', body: b64('hello') },
    },
    {
      name: 'init headers replace the request headers',
      input: () => new Request(url, { headers: { a: '1' } }),
      init: { headers: { b: '2' } },
      want: { headers: [['b', '2']] },
    },
    {
      name: 'bytes over one slice',
      input: () => url,
      init: { method: 'POST', body: new Uint8Array(20000).map((_, i) => i % 251) },
      want: { body: Buffer.from(new Uint8Array(20000).map((_, i) => i % 251)).toString('base64') },
    },
  ];
  it.each(cases)('$name', async ({ input, init, want }) => {
    const { request } = await started(input(), init);
    expect(request).toMatchObject(want);
  });

  it('numbers requests from 1 in a fresh page', async () => {
    vi.resetModules();
    const { desktopFetch: fresh } = await import('../../src/lib/transport');
    fresh('http://h/a').catch(() => {});
    fresh('http://h/b').catch(() => {});
    await vi.waitFor(() => expect(bridge.of('api_fetch').length).toBe(2));
    expect(bridge.of('api_fetch').map((c) => (c.args.request as ApiRequest).id)).toEqual([1, 2]);
  });

  it('passes the channel object itself as onEvent', async () => {
    const { call } = await started('http://h/x');
    expect(JSON.stringify(call.args)).toMatch(/"onEvent":"__CHANNEL__:\d+"/);
  });
});

type Outcome =
  { text: string | null; status?: number } | { rejects: string } | { bodyFails: string };

describe('answer events', () => {
  const cases: { name: string; method?: string; events: unknown[]; want: Outcome }[] = [
    {
      name: 'head, two chunks, end',
      events: [
        { kind: 'head', status: 200, headers: [['content-type', 'text/plain']] },
        { kind: 'chunk', data: b64('he') },
        { kind: 'chunk', data: b64('llo') },
        { kind: 'end' },
      ],
      want: { text: 'hello', status: 200 },
    },
    {
      name: '204 has no body even with chunks',
      events: [
        { kind: 'head', status: 204, headers: [] },
        { kind: 'chunk', data: b64('x') },
        { kind: 'end' },
      ],
      want: { text: null, status: 204 },
    },
    {
      name: '205 has no body',
      events: [
        { kind: 'head', status: 205, headers: [] },
        { kind: 'chunk', data: b64('x') },
        { kind: 'end' },
      ],
      want: { text: null, status: 205 },
    },
    {
      name: '304 has no body',
      events: [{ kind: 'head', status: 304, headers: [] }, { kind: 'end' }],
      want: { text: null, status: 304 },
    },
    {
      name: 'HEAD has no body',
      method: 'HEAD',
      events: [
        { kind: 'head', status: 200, headers: [] },
        { kind: 'chunk', data: b64('x') },
        { kind: 'end' },
      ],
      want: { text: null, status: 200 },
    },
    {
      name: 'error before head rejects',
      events: [{ kind: 'error', message: 'refused: OtherHost' }],
      want: { rejects: 'refused: OtherHost' },
    },
    { name: 'error without message', events: [{ kind: 'error' }], want: { rejects: '' } },
    {
      name: 'error after head fails the body',
      events: [
        { kind: 'head', status: 200, headers: [] },
        { kind: 'chunk', data: b64('pa') },
        { kind: 'error', message: 'connection reset' },
      ],
      want: { bodyFails: 'connection reset' },
    },
    {
      name: 'status 101 settles as failure',
      events: [{ kind: 'head', status: 101, headers: [] }],
      want: { rejects: 'unusable answer (status 101)' },
    },
    {
      name: 'status 103 settles as failure',
      events: [{ kind: 'head', status: 103, headers: [] }],
      want: { rejects: 'unusable answer (status 103)' },
    },
    {
      name: 'status 600 settles as failure',
      events: [{ kind: 'head', status: 600, headers: [] }],
      want: { rejects: 'unusable answer (status 600)' },
    },
    {
      name: 'bad header name settles as failure',
      events: [{ kind: 'head', status: 200, headers: [['bad name', 'x']] }],
      want: { rejects: 'unusable answer (status 200)' },
    },
    {
      name: 'end before head',
      events: [{ kind: 'end' }],
      want: { rejects: 'the answer ended before its head' },
    },
  ];
  it.each(cases)('$name', async ({ method, events, want }) => {
    const { promise, channel } = await started('http://h/x', { method });
    for (const e of events) channel.send(e);
    if ('rejects' in want) {
      const error = await promise.then(
        () => null,
        (e: unknown) => e,
      );
      expect(error).toBeInstanceOf(TypeError);
      expect((error as Error).message.startsWith(want.rejects)).toBe(true);
      if (want.rejects === '') expect((error as Error).message).toBe('');
      return;
    }
    const response = await promise;
    if ('bodyFails' in want) {
      await expect(response.text()).rejects.toThrow(want.bodyFails);
      return;
    }
    expect(response.status).toBe(want.status);
    expect(response.body === null ? null : await response.text()).toBe(want.text);
  });

  it('a 101 answer stops the transfer', async () => {
    const { promise, channel, request } = await started('http://h/x');
    channel.send({ kind: 'head', status: 101, headers: [] });
    await promise.catch(() => {});
    expect(bridge.of('api_abort').map((c) => c.args)).toEqual([{ id: request.id }]);
  });

  it('settles with the command failure when no message ever comes', async () => {
    const { promise, call } = await started('http://h/x');
    call.reject('quarnvale is not running yet');
    await expect(promise).rejects.toThrow('quarnvale is not running yet');
  });

  it('ignores the command answer once the head arrived', async () => {
    const { promise, channel, call } = await started('http://h/x');
    channel.send({ kind: 'head', status: 200, headers: [] });
    channel.send({ kind: 'chunk', data: b64('ok') });
    channel.send({ kind: 'end' });
    call.resolve(null);
    expect(await (await promise).text()).toBe('ok');
  });
});

describe('abort', () => {
  it('cancelling the body sends exactly one api_abort', async () => {
    const { promise, channel, request } = await started('http://h/x');
    channel.send({ kind: 'head', status: 200, headers: [] });
    const response = await promise;
    await response.body!.cancel();
    await flush();
    expect(bridge.of('api_abort').map((c) => c.args)).toEqual([{ id: request.id }]);
  });

  it('an aborted signal sends one, and a later cancel no second', async () => {
    const ctl = new AbortController();
    const { promise, channel, request } = await started('http://h/x', { signal: ctl.signal });
    channel.send({ kind: 'head', status: 200, headers: [] });
    const response = await promise;
    ctl.abort();
    await response.body!.cancel().catch(() => {});
    ctl.abort();
    await flush();
    expect(bridge.of('api_abort').map((c) => c.args)).toEqual([{ id: request.id }]);
  });

  it('an abort before the head rejects instead of hanging', async () => {
    const ctl = new AbortController();
    const { promise } = await started('http://h/x', { signal: ctl.signal });
    ctl.abort();
    await expect(promise).rejects.toMatchObject({ name: 'AbortError' });
    expect(bridge.of('api_abort')).toHaveLength(1);
  });

  it('a finished answer sends no abort', async () => {
    const ctl = new AbortController();
    const { promise, channel } = await started('http://h/x', { signal: ctl.signal });
    channel.send({ kind: 'head', status: 200, headers: [] });
    channel.send({ kind: 'end' });
    await (await promise).text();
    ctl.abort();
    await flush();
    expect(bridge.of('api_abort')).toHaveLength(0);
  });
});

describe('a request that nothing answers', () => {
  it.each([
    {
      name: 'the server cannot be reached',
      message: 'error sending request for url (http://h/v1/sandboxes)',
      silent: true,
    },
    { name: 'the answer broke off', message: 'error decoding response body', silent: true },
    { name: 'the proxy refused it', message: 'refused: OtherHost', silent: false },
    {
      name: 'the body did not decode',
      message: 'body: Invalid symbol 33, offset 0.',
      silent: false,
    },
  ])('$name', async ({ message, silent }) => {
    const { promise, channel } = await started('http://h/v1/sandboxes');
    channel.send({ kind: 'error', message });
    const error = await promise.catch((e: unknown) => e);
    expect(error).toBeInstanceOf(TypeError);
    expect(error instanceof NoAnswerError).toBe(silent);
    expect((error as Error).message).toBe(message);
  });

  it('a rejected command (no server connected) is no silence of a server', async () => {
    const { promise, call } = await started('http://h/v1/sandboxes');
    call.reject('quarnvale is not running yet');
    const error = await promise.catch((e: unknown) => e);
    expect(error).toBeInstanceOf(TypeError);
    expect(error).not.toBeInstanceOf(NoAnswerError);
  });
});

describe('a server stream through the transport', () => {
  const view = { id: 'sb-1', name: 'box', state: 'running' };
  const record = (at: number) => ({ kind: 'chunk', data: b64(JSON.stringify({ at }) + '\n') });

  /** A sandbox over the transport; its metrics stream's channel is driven by the test. */
  async function metrics() {
    bridge = installBridge((cmd, args) => {
      const request = args.request as ApiRequest | undefined;
      if (cmd !== 'api_fetch' || !request?.url.endsWith('/v1/sandboxes/sb-1')) return undefined;
      const channel = args.onEvent as FakeChannel;
      queueMicrotask(() => {
        channel.send({ kind: 'head', status: 200, headers: [] });
        channel.send({ kind: 'chunk', data: b64(JSON.stringify(view)) });
        channel.send({ kind: 'end' });
      });
      return null;
    });
    const sandbox = await new QuarnvaleClient({
      url: 'http://s',
      key: 'k',
      fetch: desktopFetch,
    }).sandbox('sb-1', { wake: false });
    const controller = new AbortController();
    const seq = sandbox.top({ signal: controller.signal });
    const first = seq.next();
    first.catch(() => {});
    await vi.waitFor(() => expect(bridge.of('api_fetch')).toHaveLength(2));
    const { request, channel } = lastFetch();
    const aborts = () => bridge.of('api_abort').filter((c) => c.args.id === request.id).length;
    return { seq, first, controller, channel, aborts };
  }

  // After api_abort the proxy sends nothing more on the channel: every way a
  // stream stops settles without another message, and the proxy is told once.
  it('aborted before its head, it ends at the abort', async () => {
    const { first, controller, aborts } = await metrics();
    controller.abort(new Error('left the tab'));
    await expect(first).rejects.toThrow('left the tab');
    expect(aborts()).toBe(1);
  });

  it('aborted while a read waits, it ends at the abort', async () => {
    const { seq, first, controller, channel, aborts } = await metrics();
    channel.send({ kind: 'head', status: 200, headers: [] });
    channel.send(record(1));
    expect(await first).toEqual({ done: false, value: { at: 1 } });
    const waiting = seq.next();
    controller.abort(new Error('left the tab'));
    await expect(waiting).rejects.toThrow('left the tab');
    expect(aborts()).toBe(1);
  });

  it('left by its consumer, it tells the proxy once', async () => {
    const { seq, first, channel, aborts } = await metrics();
    channel.send({ kind: 'head', status: 200, headers: [] });
    channel.send(record(1));
    channel.send(record(2));
    await first;
    expect(await seq.return(undefined)).toEqual({ done: true, value: undefined });
    await flush();
    expect(aborts()).toBe(1);
  });

  it('aborted after its end, it tells the proxy nothing', async () => {
    const { seq, first, controller, channel, aborts } = await metrics();
    channel.send({ kind: 'head', status: 200, headers: [] });
    channel.send(record(1));
    channel.send({ kind: 'end' });
    await first;
    expect((await seq.next()).done).toBe(true);
    controller.abort();
    await flush();
    expect(aborts()).toBe(0);
  });
});
