import { bytesToBase64 } from '../base64';
import { QuarnvaleError } from './errors';
import { outputDecoder } from './frames';
import type { AgentClient } from './agent';

const QUEUE_LIMIT = 128;

export interface TerminalOptions {
  cols?: number;
  rows?: number;
}

function toBytes(data: string | Uint8Array | ArrayBuffer): Uint8Array {
  if (typeof data === 'string') return new TextEncoder().encode(data);
  return data instanceof Uint8Array ? data : new Uint8Array(data);
}

/** One socket to a shell (or process) in a sandbox; one consumer reads it. */
export class TerminalSocket {
  readonly socket: WebSocket;
  pending: unknown[] = [];
  wake: (() => void) | null = null;
  ended = false;
  failure: QuarnvaleError | null = null;
  readonly stdin: { write: (data: string | Uint8Array | ArrayBuffer) => void };

  constructor(socket: WebSocket) {
    this.socket = socket;
    socket.binaryType = 'arraybuffer';
    this.stdin = {
      write: (data) => this.#send({ type: 'stdin', bytes: bytesToBase64(toBytes(data)) }),
    };
    socket.addEventListener('message', (event: MessageEvent) => this.#receive(event.data));
    socket.addEventListener('close', () => {
      this.ended = true;
      this.#wake();
    });
  }

  #send(frame: Record<string, unknown>): void {
    this.socket.send(JSON.stringify(frame));
  }

  #wake(): void {
    const wake = this.wake;
    this.wake = null;
    wake?.();
  }

  #giveUp(failure: QuarnvaleError): void {
    this.failure ??= failure;
    try {
      this.socket.close();
    } catch {
      /* already closing */
    }
    this.ended = true;
  }

  #receive(data: unknown): void {
    if (this.ended) return;
    let value: unknown;
    try {
      if (typeof data !== 'string') throw new Error('binary frame');
      value = JSON.parse(data);
      this.pending.push(value);
    } catch {
      this.#giveUp(new QuarnvaleError(0, 'agent_protocol', 'Invalid terminal frame'));
    }
    if (this.pending.length > QUEUE_LIMIT) {
      this.#giveUp(new QuarnvaleError(0, 'agent_backpressure', 'Terminal consumer fell behind'));
    }
    this.#wake();
  }

  resize(cols: number, rows: number): void {
    this.#send({ type: 'resize', cols, rows });
  }

  signal(signal: string): void {
    this.#send({ type: 'signal', signal });
  }

  /**
   * Closes the socket and ends the consumer at once, with what was received
   * before: the peer may answer the close frame late or never.
   */
  close(): void {
    this.socket.close();
    this.ended = true;
    this.#wake();
  }

  async *events(): AsyncGenerator<Record<string, unknown>> {
    while (!this.ended || this.pending.length > 0) {
      if (this.failure) throw this.failure;
      if (this.pending.length > 0) {
        const frame = this.pending.shift();
        if (frame) yield frame as Record<string, unknown>;
        continue;
      }
      await new Promise<void>((resolve) => (this.wake = resolve));
    }
    if (this.failure) throw this.failure;
  }

  async *stream(): AsyncGenerator<{ stream: 'stdout' | 'stderr'; data: string }> {
    const decode = outputDecoder();
    for await (const frame of this.events()) {
      for (const piece of decode(frame)) {
        if (piece.kind === 'data' && piece.data) yield { stream: piece.stream, data: piece.data };
      }
    }
  }
}

/** Opens a terminal socket on `path` of the sandbox's agent. */
export async function openTerminal(
  agent: AgentClient,
  path: string,
  options: TerminalOptions = {},
): Promise<TerminalSocket> {
  let terminal: TerminalSocket | null = null;
  await agent.socket(path, (ws) => {
    terminal = new TerminalSocket(ws);
  });
  if (!terminal) throw new QuarnvaleError(0, 'agent_socket', 'Terminal did not open');
  const opened = terminal as TerminalSocket;
  if (options.cols !== undefined || options.rows !== undefined)
    opened.resize(options.cols ?? 80, options.rows ?? 24);
  return opened;
}
