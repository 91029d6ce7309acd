// Streams over real connections end when their consumer is done with them,
// whatever the far end does: a stream aborted before its head reaches the
// server as a closed connection once the head comes, and a terminal closed
// on a peer that never answers the close frame ends its reader at once.
import { createHash } from 'node:crypto';
import { createServer, type Socket } from 'node:net';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { startStandin, type Standin } from '../e2e/harness';
import { QuarnvaleClient, type Sandbox } from '../../src/lib/client';

// Real processes on a loaded machine: generous time for each case.
vi.setConfig({ testTimeout: 60_000 });

describe('a stream aborted before its head, with a fetch that ignores the signal', () => {
  let standin: Standin;
  let sandbox: Sandbox;
  // The head of each stream answer is held until the test lets it through.
  let opened: () => void = () => {};
  let held = Promise.resolve();
  const streamPath = /\/(metrics\/stream|events|output)(\?|$)/;

  beforeAll(async () => {
    standin = await startStandin({ QUARNVALE_STANDIN_HEARTBEAT: '0.2' });
    const fetch = async (input: RequestInfo | URL, init: RequestInit = {}) => {
      const { signal: _ignored, ...rest } = init;
      const answer = globalThis.fetch(input, rest);
      if (streamPath.test(new URL(String(input)).pathname + new URL(String(input)).search))
        await held;
      return answer;
    };
    const client = new QuarnvaleClient({ url: standin.url, key: standin.key, fetch });
    sandbox = await client.sandbox({ name: 'abort-early', idempotencyKey: crypto.randomUUID() });
  }, 60_000);
  afterAll(async () => {
    await standin?.stop();
  });

  type Entry = { event: string; path: string; seq: number; request?: number };
  const entries = () => standin.entries() as unknown as Entry[];

  it.each([
    {
      name: 'top',
      part: '/metrics/stream',
      open: (s: Sandbox, signal: AbortSignal) => s.top({ signal }),
    },
    {
      name: 'events',
      part: '/events?',
      open: (s: Sandbox, signal: AbortSignal) => s.events({ follow: true, signal }),
    },
    {
      name: 'process output',
      part: '/output',
      open: async (s: Sandbox, signal: AbortSignal) =>
        (await s.spawn('sleep 30')).events(signal, true),
    },
    {
      name: 'process pieces',
      part: '/output',
      open: async (s: Sandbox, signal: AbortSignal) =>
        (await s.spawn('sleep 30')).pieces(signal, true),
    },
  ])(
    '$name ends at the abort, and the server sees the stream closed once the head comes',
    async ({ part, open }) => {
      held = new Promise<void>((r) => (opened = r));
      const before = entries().filter((e) => e.event === 'request' && e.path.includes(part)).length;
      const controller = new AbortController();
      const seq = await open(sandbox, controller.signal);
      const waiting = seq.next();
      waiting.catch(() => {});
      await vi.waitFor(
        () =>
          expect(
            entries().filter((e) => e.event === 'request' && e.path.includes(part)).length,
          ).toBe(before + 1),
        { timeout: 20_000 },
      );
      const request = entries()
        .filter((e) => e.event === 'request' && e.path.includes(part))
        .at(-1)!;
      controller.abort(new Error('left the tab'));
      await expect(waiting).rejects.toThrow('left the tab');
      opened();
      await vi.waitFor(
        () =>
          expect(entries().some((e) => e.event === 'closed' && e.request === request.seq)).toBe(
            true,
          ),
        { timeout: 20_000 },
      );
    },
  );
});

/**
 * A WebSocket server that completes the opening handshake, takes the
 * subprotocol offered first and then never writes again: it does not answer
 * the close frame.
 */
async function silentPeer(): Promise<{
  url: string;
  closeFrames: () => number;
  stop: () => Promise<void>;
}> {
  const sockets: Socket[] = [];
  let closeFrames = 0;
  const server = createServer((socket) => {
    sockets.push(socket);
    let head = '';
    socket.on('data', (data) => {
      if (head === null) {
        // A client frame: its first byte's low bits are the opcode, 8 a close.
        if ((data[0] & 0x0f) === 8) closeFrames++;
        return;
      }
      head += data.toString('latin1');
      if (!head.includes('\r\n\r\n')) return;
      const key = /sec-websocket-key:\s*(\S+)/i.exec(head)![1];
      const protocol = /sec-websocket-protocol:\s*([^,\r]+)/i.exec(head)?.[1].trim();
      const accept = createHash('sha1')
        .update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11')
        .digest('base64');
      socket.write(
        'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
          `Sec-WebSocket-Accept: ${accept}\r\n` +
          (protocol ? `Sec-WebSocket-Protocol: ${protocol}\r\n` : '') +
          '\r\n',
      );
      head = null as unknown as string;
    });
    socket.on('error', () => {});
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  const port = (server.address() as { port: number }).port;
  return {
    url: `http://127.0.0.1:${port}/`,
    closeFrames: () => closeFrames,
    stop: async () => {
      for (const s of sockets) s.destroy();
      await new Promise<void>((r) => server.close(() => r()));
    },
  };
}

describe('a terminal closed on a peer that never answers the close frame', () => {
  it.each([
    { name: 'events', read: (t: Awaited<ReturnType<Sandbox['terminal']>>) => t.events() },
    { name: 'stream', read: (t: Awaited<ReturnType<Sandbox['terminal']>>) => t.stream() },
  ])('$name ends at close()', async ({ read }) => {
    const peer = await silentPeer();
    try {
      const fetch = async (input: RequestInfo | URL) =>
        String(input).endsWith('/token')
          ? Response.json({ url: peer.url, token: 'tok', expiresAt: Date.now() / 1000 + 3600 })
          : Response.json({ id: 'sb', state: 'running' });
      const sandbox = await new QuarnvaleClient({ url: 'http://s', key: 'k', fetch }).sandbox(
        'sb',
        { wake: false },
      );
      const terminal = await sandbox.terminal();
      const waiting = read(terminal).next();
      terminal.close();
      expect(await waiting).toEqual({ done: true, value: undefined });
      await vi.waitFor(() => expect(peer.closeFrames()).toBe(1));
    } finally {
      await peer.stop();
    }
  });
});
