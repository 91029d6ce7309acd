import { describe, expect, it } from 'vitest';
import { fakeFetch, json, streamOf } from './fake-fetch';
import { flush, installBridge, type FakeChannel } from './fake-bridge';
import { HttpApi, parseDuration, readNdjson, QuarnvaleError } from '../../src/lib/client';
import { desktopFetch } from '../../src/lib/transport';

const TRACEPARENT = /^00-([0-9a-f]{32})-([0-9a-f]{16})-01$/;

describe('server requests', () => {
  it.each(['http://s:1', 'http://s:1/'])('base %s gives one URL', async (url) => {
    const f = fakeFetch(() => json({ sandboxes: [] }));
    await new HttpApi({ url, key: 'k', fetch: f.fetch }).request('/v1/sandboxes');
    expect(f.seen[0].url).toBe('http://s:1/v1/sandboxes');
  });

  it('drops only one trailing slash', () => {
    expect(new HttpApi({ url: 'http://s//', key: 'k' }).baseUrl).toBe('http://s/');
  });

  it.each([
    {
      name: 'POST without a body',
      body: undefined,
      key: undefined,
      want: { body: null, type: undefined, idem: undefined },
    },
    {
      name: 'POST with a body',
      body: { a: 1 },
      key: undefined,
      want: { body: '{"a":1}', type: 'application/json', idem: undefined },
    },
    {
      name: 'idempotency key',
      body: undefined,
      key: 'k-1',
      want: { body: null, type: undefined, idem: 'k-1' },
    },
  ])('$name', async ({ body, key, want }) => {
    const f = fakeFetch(() => json({}));
    await new HttpApi({ url: 'http://s', key: 'secret', fetch: f.fetch }).request(
      '/v1/x',
      'POST',
      body,
      key,
    );
    const seen = f.seen[0];
    expect(seen.body).toBe(want.body);
    expect(seen.headers['content-type']).toBe(want.type);
    expect(seen.headers['idempotency-key']).toBe(want.idem);
    expect(seen.headers.authorization).toBe('Bearer secret');
    expect(seen.headers.traceparent).toMatch(TRACEPARENT);
    expect(seen.headers.tracestate).toBeUndefined();
  });

  it('sends a fresh trace per request and never follows redirects', async () => {
    const inits: RequestInit[] = [];
    const f = fakeFetch(() => json({}));
    const api = new HttpApi({
      url: 'http://s',
      key: 'k',
      fetch: (i, init) => (inits.push(init!), f.fetch(i, init)),
    });
    await api.request('/v1/a');
    await api.request('/v1/b');
    const [a, b] = f.seen.map((s) => TRACEPARENT.exec(s.headers.traceparent)!);
    expect(a[1]).not.toBe(b[1]);
    expect(inits.every((i) => i.redirect === 'manual')).toBe(true);
  });

  it('keeps the key out of listing and serialising', () => {
    const api = new HttpApi({ url: 'http://s', key: 'very-secret' });
    expect(Object.keys(api)).not.toContain('options');
    expect(JSON.stringify(api)).not.toContain('very-secret');
    expect(api.options.key).toBe('very-secret');
  });

  const failures = [
    {
      name: '409 with an error body',
      response: () =>
        json({ error: { code: 'conflict', message: 'busy', details: { n: 1 } } }, 409),
      want: { status: 409, code: 'conflict', message: 'busy', details: { n: 1 } },
    },
    {
      name: '500 with a body that is not JSON',
      response: () => new Response('oops', { status: 500, statusText: 'Internal Server Error' }),
      want: {
        status: 500,
        code: 'http_error',
        message: 'Internal Server Error',
        details: undefined,
      },
    },
    {
      name: '302 is not followed',
      response: () => new Response(null, { status: 302, statusText: 'Found' }),
      want: { status: 302, code: 'http_error', message: 'Found' },
    },
    {
      name: 'error body without code',
      response: () => json({ error: { message: 'nope' } }, 400),
      want: { status: 400, code: 'http_error', message: 'nope' },
    },
  ];
  it.each(failures)('$name', async ({ response, want }) => {
    const f = fakeFetch(response);
    const error: any = await new HttpApi({ url: 'http://s', key: 'k', fetch: f.fetch })
      .request('/v1/x')
      .catch((e: any) => e);
    expect(error).toBeInstanceOf(QuarnvaleError);
    expect(error).toMatchObject({ name: 'QuarnvaleError', ...want });
    expect(error.traceId).toBe(TRACEPARENT.exec(f.seen[0].headers.traceparent)![1]);
  });

  it('passes a fetch failure through unchanged, with a hidden trace id', async () => {
    const thrown = new TypeError('refused: OtherHost');
    const api = new HttpApi({
      url: 'http://s',
      key: 'k',
      fetch: async () => Promise.reject(thrown),
    });
    const error: any = await api.request('/v1/x').catch((e: any) => e);
    expect(error).toBe(thrown);
    expect(error.traceId).toMatch(/^[0-9a-f]{32}$/);
    expect(Object.keys(error)).not.toContain('traceId');
  });

  it('a server 204 to request fails with a JSON syntax error', async () => {
    const f = fakeFetch(() => new Response(null, { status: 204 }));
    await expect(
      new HttpApi({ url: 'http://s', key: 'k', fetch: f.fetch }).request('/v1/x'),
    ).rejects.toBeInstanceOf(SyntaxError);
  });

  it('through the desktop transport a 500 has an empty message', async () => {
    const bridge = installBridge();
    const api = new HttpApi({ url: 'http://s', key: 'k', fetch: desktopFetch });
    const pending = api.request('/v1/x').catch((e: any) => e);
    await flush();
    const ch = bridge.last('api_fetch').args.onEvent as FakeChannel;
    ch.send({ kind: 'head', status: 500, headers: [] });
    ch.send({ kind: 'chunk', data: btoa('not json') });
    ch.send({ kind: 'end' });
    expect(await pending).toMatchObject({ status: 500, code: 'http_error', message: '' });
  });
});

describe('line-delimited JSON', () => {
  const collect = async (pieces: (string | Uint8Array)[], limit?: number) => {
    const out: unknown[] = [];
    for await (const v of readNdjson(new Response(streamOf(pieces)), limit)) out.push(v);
    return out;
  };
  const euro = new TextEncoder().encode('{"s":"€"}\n');

  it.each([
    {
      name: 'blank lines skipped, last line needs no feed',
      pieces: ['{"a":1}\n\n   \n{"b":2}'],
      want: [{ a: 1 }, { b: 2 }],
    },
    {
      name: 'lines split across chunks',
      pieces: ['{"a":', '1}\n{"b"', ':2}\n'],
      want: [{ a: 1 }, { b: 2 }],
    },
    {
      name: 'a character split between chunks',
      pieces: [euro.slice(0, 7), euro.slice(7)],
      want: [{ s: '€' }],
    },
    { name: 'carriage returns are harmless', pieces: ['{"a":1}\r\n'], want: [{ a: 1 }] },
    { name: 'empty body', pieces: [], want: [] },
  ])('$name', async ({ pieces, want }) => {
    expect(await collect(pieces)).toEqual(want);
  });

  it('a body-less answer yields nothing', async () => {
    const out: unknown[] = [];
    for await (const v of readNdjson(new Response(null, { status: 204 }))) out.push(v);
    expect(out).toEqual([]);
  });

  it.each([
    { pieces: ['{"a":"0123456789"}\n'], name: 'a complete line' },
    { pieces: ['{"a":"0123456789'], name: 'an unfinished rest' },
  ])('over the line limit: $name', async ({ pieces }) => {
    await expect(collect(pieces, 8)).rejects.toMatchObject({
      code: 'output_overflow',
      message: 'Agent event exceeded its line budget',
      status: 0,
    });
  });

  it('a line that is not JSON ends with a syntax error', async () => {
    await expect(collect(['{"a":1}\nnope\n'])).rejects.toBeInstanceOf(SyntaxError);
  });

  it.each([
    {
      name: 'after the first value',
      leave: async (lines: AsyncGenerator<unknown>) => {
        for await (const _ of lines) break;
      },
    },
    {
      name: 'before its first step',
      leave: async (lines: AsyncGenerator<unknown>) => void (await lines.return(undefined)),
    },
  ])('leaving $name cancels the body', async ({ leave }) => {
    let cancelled = 0;
    const body = streamOf(['{"a":1}\n', '{"b":2}\n', '{"c":3}\n'], () => cancelled++);
    await leave(readNdjson(new Response(body)));
    expect(cancelled).toBe(1);
  });
});

describe('durations', () => {
  it.each([
    [30, 30],
    ['1.5m', 90],
    ['2h', 7200],
    ['1d', 86400],
    ['45s', 45],
  ])('%s is %s seconds', (input, want) => {
    expect(parseDuration(input)).toBe(want);
  });
  it.each(['0s', '5 s', '1w', -1, 0, '', 'm', Infinity])('%s is refused', (input) => {
    expect(() => parseDuration(input as string)).toThrow(
      new TypeError('Duration is positive seconds or a number followed by s, m, h or d'),
    );
  });
});
