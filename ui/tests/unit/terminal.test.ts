import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { fakeFetch, json } from './fake-fetch';
import { FakeSocket, fakeSockets } from './fake-socket';
import { QuarnvaleClient, type TerminalSocket } from '../../src/lib/client';

beforeEach(() => fakeSockets.install());
afterEach(() => fakeSockets.restore());

async function sandbox(agentUrl = 'http://agent.local:9000/') {
  const f = fakeFetch((req) =>
    req.url.endsWith('/token')
      ? json({ url: agentUrl, token: 'tok-1', expiresAt: Date.now() / 1000 + 3600 })
      : json({ id: 'sb', state: 'running' }),
  );
  return new QuarnvaleClient({ url: 'http://s', key: 'k', fetch: f.fetch }).sandbox('sb', {
    wake: false,
  });
}

const sentFrames = (i = 0) => FakeSocket.made[i].sent.map((s) => JSON.parse(s));

async function drain(t: TerminalSocket) {
  const got: unknown[] = [];
  try {
    for await (const f of t.events()) got.push(f);
    return { got };
  } catch (error) {
    return { got, error };
  }
}

describe('opening', () => {
  it.each([
    { agent: 'http://agent.local:9000/', url: 'ws://agent.local:9000/_quarnvale/terminal' },
    { agent: 'https://agent.example/', url: 'wss://agent.example/_quarnvale/terminal' },
  ])('$agent gives $url', async ({ agent, url }) => {
    await (await sandbox(agent)).terminal();
    expect(FakeSocket.made[0].url).toBe(url);
    expect(FakeSocket.made[0].protocols).toEqual(['quarnvale', 'quarnvale-token.tok-1']);
    expect(FakeSocket.made[0].binaryType).toBe('arraybuffer');
  });

  it.each([
    { options: { cols: 120, rows: 40 }, want: [{ type: 'resize', cols: 120, rows: 40 }] },
    { options: { cols: 100 }, want: [{ type: 'resize', cols: 100, rows: 24 }] },
    { options: {}, want: [] },
  ])('opening with $options sends $want', async ({ options, want }) => {
    await (await sandbox()).terminal(options);
    expect(sentFrames()).toEqual(want);
  });

  it('a socket that fails to connect fails the opening', async () => {
    FakeSocket.failNext = true;
    await expect((await sandbox()).terminal()).rejects.toMatchObject({
      status: 0,
      code: 'agent_socket',
      message: 'Agent websocket failed',
    });
  });
});

describe('frames', () => {
  it('encodes input, size and signals with type first', async () => {
    const t = await (await sandbox()).terminal();
    t.stdin.write('é');
    t.stdin.write(new Uint8Array([0, 255]));
    t.resize(90, 30);
    t.signal('INT');
    expect(FakeSocket.made[0].sent).toEqual([
      '{"type":"stdin","bytes":"w6k="}',
      '{"type":"stdin","bytes":"AP8="}',
      '{"type":"resize","cols":90,"rows":30}',
      '{"type":"signal","signal":"INT"}',
    ]);
  });

  it('delivers every frame before an ordinary close, then ends', async () => {
    const t = await (await sandbox()).terminal();
    const ws = FakeSocket.made[0];
    ws.receive(JSON.stringify({ type: 'output', stream: 'stdout', bytes: btoa('a') }));
    ws.receive('null');
    ws.receive(JSON.stringify({ type: 'exit', result: { code: 0 } }));
    ws.close();
    expect(await drain(t)).toEqual({
      got: [
        { type: 'output', stream: 'stdout', bytes: 'YQ==' },
        { type: 'exit', result: { code: 0 } },
      ],
    });
  });

  it('decodes output pieces for stream()', async () => {
    const t = await (await sandbox()).terminal();
    const ws = FakeSocket.made[0];
    const euro = Buffer.from('€');
    ws.receive(
      JSON.stringify({
        type: 'output',
        stream: 'stdout',
        bytes: euro.subarray(0, 2).toString('base64'),
      }),
    );
    ws.receive(
      JSON.stringify({
        type: 'output',
        stream: 'stdout',
        bytes: euro.subarray(2).toString('base64'),
      }),
    );
    ws.close();
    const pieces = [];
    for await (const p of t.stream()) pieces.push(p);
    expect(pieces).toEqual([{ stream: 'stdout', data: '€' }]);
  });

  it.each([
    {
      name: 'a binary frame',
      feed: (ws: FakeSocket) => ws.receive(new ArrayBuffer(2)),
      code: 'agent_protocol',
      message: 'Invalid terminal frame',
    },
    {
      name: 'text that is not JSON',
      feed: (ws: FakeSocket) => ws.receive('{oops'),
      code: 'agent_protocol',
      message: 'Invalid terminal frame',
    },
    {
      name: '129 unread frames',
      feed: (ws: FakeSocket) => {
        for (let i = 0; i < 129; i++) ws.receive(JSON.stringify({ type: 'output', n: i }));
      },
      code: 'agent_backpressure',
      message: 'Terminal consumer fell behind',
    },
  ])('$name closes the socket and fails the consumer', async ({ feed, code, message }) => {
    const t = await (await sandbox()).terminal();
    feed(FakeSocket.made[0]);
    expect(FakeSocket.made[0].closed).toBe(true);
    const { got, error } = await drain(t);
    expect(got).toEqual([]);
    expect(error).toMatchObject({ status: 0, code, message });
  });

  it('128 unread frames are still fine', async () => {
    const t = await (await sandbox()).terminal();
    for (let i = 0; i < 128; i++) FakeSocket.made[0].receive(JSON.stringify({ n: i }));
    FakeSocket.made[0].close();
    const { got, error } = await drain(t);
    expect(error).toBeUndefined();
    expect(got).toHaveLength(128);
  });
});

describe('closing', () => {
  const output = (text: string) =>
    JSON.stringify({ type: 'output', stream: 'stdout', bytes: btoa(text) });
  type Reader = (t: TerminalSocket) => AsyncIterator<unknown>;
  const readers: Record<string, Reader> = {
    events: (t) => t.events(),
    stream: (t) => t.stream(),
  };

  // The peer never answers the close frame: whatever waits ends at close()
  // itself, not when (or if) the socket reports its close.
  it.each(Object.keys(readers))('%s waiting for a frame ends at close()', async (name) => {
    const t = await (await sandbox()).terminal();
    const ws = FakeSocket.made[0];
    ws.silent = true;
    const seq = readers[name](t);
    ws.receive(output('a'));
    expect((await seq.next()).done).toBe(false);
    const waiting = seq.next();
    t.close();
    expect(await waiting).toEqual({ done: true, value: undefined });
    expect(ws.closed).toBe(true);
  });

  it('frames received before close() are delivered, later ones are not, then the sequence ends', async () => {
    const t = await (await sandbox()).terminal();
    const ws = FakeSocket.made[0];
    ws.silent = true;
    ws.receive(output('a'));
    t.close();
    ws.receive(output('b'));
    expect(await drain(t)).toEqual({ got: [JSON.parse(output('a'))] });
  });

  it('a terminal closed before anyone reads it gives an empty sequence', async () => {
    const t = await (await sandbox()).terminal();
    FakeSocket.made[0].silent = true;
    t.close();
    expect(await drain(t)).toEqual({ got: [] });
  });
});
