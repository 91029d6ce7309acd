import { withId } from './answers';
import { QuarnvaleError } from './errors';
import {
  emptyResult,
  foldPiece,
  outputDecoder,
  type CommandResult,
  type OutputPiece,
} from './frames';
import { ndjsonStream, parseDuration } from './http';
import { sdkLimits } from './limits';
import { openTerminal, type TerminalOptions, type TerminalSocket } from './terminal';
import type { AgentClient } from './agent';

export interface StartOptions {
  timeout?: number | string;
  idempotencyKey?: string;
  stdin?: boolean | string | Uint8Array;
  cwd?: string;
  [option: string]: unknown;
}

export interface ProcessRecord {
  id: string;
  pid?: number;
  [member: string]: unknown;
}

const enc = (s: string) => encodeURIComponent(s);

function wholeSeconds(timeout: number | string): number {
  const seconds = parseDuration(timeout);
  if (!Number.isInteger(seconds))
    throw new TypeError('Process timeout is a whole number of seconds');
  return seconds;
}

/** Starts a command in the sandbox and delivers a string or byte input. */
export async function startProcess(
  agent: AgentClient,
  command: string | string[],
  options: StartOptions = {},
): Promise<Process> {
  const { timeout, idempotencyKey, stdin, ...rest } = options;
  const seconds = timeout === undefined ? undefined : wholeSeconds(timeout);
  const body: Record<string, unknown> = { ...rest, command };
  if (stdin !== undefined) body.stdin = stdin !== false;
  if (seconds !== undefined) body.timeout = seconds;
  const answer = await agent.request(
    '/_quarnvale/processes',
    'POST',
    body,
    idempotencyKey ?? crypto.randomUUID(),
  );
  const record = withId<ProcessRecord>(answer, 'process record');
  const process = new Process(agent, record);
  if (typeof stdin === 'string' || stdin instanceof Uint8Array) {
    try {
      const bytes = typeof stdin === 'string' ? new TextEncoder().encode(stdin) : stdin;
      for (let i = 0; i < bytes.length; i += sdkLimits.stdinBytes)
        await process.stdin.write(bytes.subarray(i, i + sdkLimits.stdinBytes));
      await process.stdin.close();
    } catch (error) {
      throw new QuarnvaleError(
        0,
        'stdin_failed',
        'Input delivery failed; inspect the process before deciding whether to stop it',
        {
          processId: record.id,
          cause: error instanceof Error ? error.message : String(error),
        },
      );
    }
  }
  return process;
}

export class Process {
  readonly agent: AgentClient;
  readonly record: ProcessRecord;
  readonly stdin: {
    write: (data: string | Uint8Array) => Promise<void>;
    close: () => Promise<void>;
  };

  constructor(agent: AgentClient, record: ProcessRecord) {
    this.agent = agent;
    this.record = record;
    const path = `/_quarnvale/processes/${enc(record.id)}/stdin`;
    this.stdin = {
      write: async (data) => {
        const bytes = typeof data === 'string' ? new TextEncoder().encode(data) : data;
        await agent.raw(path, { method: 'POST', body: bytes as Uint8Array<ArrayBuffer> });
      },
      close: async () => {
        await agent.raw(path, { method: 'DELETE' });
      },
    };
  }

  get id(): string {
    return this.record.id;
  }

  #path(rest = ''): string {
    return `/_quarnvale/processes/${enc(this.record.id)}${rest}`;
  }

  wait(): Promise<unknown> {
    return this.agent.request(this.#path('/wait'));
  }
  signal(signal: string): Promise<unknown> {
    return this.agent.request(this.#path('/signal'), 'POST', { signal });
  }
  kill(): Promise<unknown> {
    return this.signal('KILL');
  }
  resize(cols: number, rows: number): Promise<unknown> {
    return this.agent.request(this.#path('/resize'), 'POST', { cols, rows });
  }
  terminal(options: TerminalOptions = {}): Promise<TerminalSocket> {
    return openTerminal(this.agent, this.#path('/ws'), options);
  }

  #output(signal?: AbortSignal, follow?: boolean): () => Promise<Response> {
    const query = follow === undefined ? '' : `?follow=${follow}`;
    return () => this.agent.raw(this.#path(`/output${query}`), { signal });
  }

  /** The raw output frames; `follow` false ends with the output so far. */
  events(signal?: AbortSignal, follow?: boolean): AsyncGenerator<unknown> {
    return ndjsonStream(this.#output(signal, follow), { signal });
  }

  /** Decoded output pieces, ending with the exit piece. */
  pieces(signal?: AbortSignal, follow?: boolean): AsyncGenerator<OutputPiece> {
    const decode = outputDecoder();
    return ndjsonStream(this.#output(signal, follow), { signal }, async function* (frames) {
      for await (const frame of frames) yield* decode(frame as never);
    });
  }

  /**
   * The output as text per stream, each kept within the capture budget. By
   * default only what the process has written so far, without waiting for
   * its exit; `follow` waits for the exit. `exited` tells whether it came.
   */
  async logs(
    options: { follow?: boolean; signal?: AbortSignal } = {},
  ): Promise<CommandResult & { exited: boolean }> {
    const result = emptyResult();
    let exited = false;
    for await (const piece of this.pieces(options.signal, options.follow ?? false)) {
      if (foldPiece(result, piece, sdkLimits.captureBytes)) exited = true;
    }
    return { ...result, exited };
  }

  async *stream(): AsyncGenerator<{ stream: 'stdout' | 'stderr'; data: string }> {
    for await (const piece of this.pieces())
      if (piece.kind === 'data' && piece.data) yield { stream: piece.stream, data: piece.data };
  }

  lines(): AsyncGenerator<{ stream: 'stdout' | 'stderr'; line: string }> {
    return splitLines(this.stream(), 'Output line exceeds the bounded line buffer; use stream()');
  }

  /** Collects the output into a result; fails when no exit frame arrives. */
  async result(): Promise<CommandResult> {
    const result = emptyResult();
    let exited = false;
    for await (const piece of this.pieces())
      if (foldPiece(result, piece, sdkLimits.captureBytes)) exited = true;
    if (!exited)
      throw new QuarnvaleError(
        0,
        'exec_interrupted',
        'Command ended without an exit result; its outcome is unknown',
      );
    return result;
  }

  #ready(
    kind: string,
    extra: Record<string, unknown>,
    timeout: number | string = sdkLimits.runTimeoutSeconds,
  ): Promise<unknown> {
    return this.agent.require('version').then(() =>
      this.agent.request(this.#path('/ready'), 'POST', {
        kind,
        ...extra,
        timeout: parseDuration(timeout),
      }),
    );
  }
  waitForPort(
    port: number,
    options: { timeout?: number | string; [k: string]: unknown } = {},
  ): Promise<unknown> {
    const { timeout, ...rest } = options;
    return this.#ready('port', { port, ...rest }, timeout);
  }
  waitForLog(
    pattern: RegExp | string,
    options: { timeout?: number | string } = {},
  ): Promise<unknown> {
    // The agent takes the pattern's source alone, so a flag would be lost silently.
    if (pattern instanceof RegExp && pattern.flags)
      throw new TypeError('A log pattern is a regular expression without flags');
    return this.#ready(
      'log',
      { pattern: typeof pattern === 'string' ? pattern : pattern.source },
      options.timeout,
    );
  }
  waitForExit(options: { timeout?: number | string } = {}): Promise<unknown> {
    return this.#ready('exit', {}, options.timeout);
  }
}

/** A streamed command: pieces go to one consumer while the result is collected. */
export class CommandStream {
  readonly #process: Process;
  readonly #done: Promise<CommandResult>;
  #queue: OutputPiece[] = [];
  #queuedChars = 0;
  #overflow = false;
  #finished = false;
  #wake: (() => void) | null = null;
  #consumed = false;
  #failure: unknown = null;

  constructor(process: Process) {
    this.#process = process;
    this.#done = this.#collect();
    this.#done.catch(() => {});
  }

  async #collect(): Promise<CommandResult> {
    const result = emptyResult();
    let exited = false;
    try {
      for await (const piece of this.#process.pieces()) {
        if (foldPiece(result, piece, sdkLimits.captureBytes)) exited = true;
        if (piece.kind === 'data' && piece.data) this.#push(piece);
      }
      if (!exited)
        throw new QuarnvaleError(
          0,
          'exec_interrupted',
          'Command ended without an exit result; its outcome is unknown',
        );
      return result;
    } catch (e) {
      this.#failure = e;
      throw e;
    } finally {
      this.#finished = true;
      this.#wakeUp();
    }
  }

  #push(piece: OutputPiece & { kind: 'data' }): void {
    if (this.#overflow) return;
    if (
      this.#queuedChars + piece.data.length > sdkLimits.captureBytes ||
      this.#queue.length >= 1024
    ) {
      this.#queue = [];
      this.#queuedChars = 0;
      this.#overflow = true;
    } else {
      this.#queue.push(piece);
      this.#queuedChars += piece.data.length;
    }
    this.#wakeUp();
  }

  #wakeUp(): void {
    const w = this.#wake;
    this.#wake = null;
    w?.();
  }

  get process(): Process {
    return this.#process;
  }

  result(): Promise<CommandResult> {
    return this.#done;
  }

  async *[Symbol.asyncIterator](): AsyncGenerator<{ stream: 'stdout' | 'stderr'; data: string }> {
    if (this.#consumed)
      throw new Error('A command stream has one consumer; use result() for its result');
    this.#consumed = true;
    for (;;) {
      if (this.#overflow)
        throw new QuarnvaleError(
          0,
          'stream_overflow',
          'Command output consumer fell behind; result remains available',
        );
      const piece = this.#queue.shift();
      if (piece && piece.kind === 'data') {
        this.#queuedChars -= piece.data.length;
        yield { stream: piece.stream, data: piece.data };
        continue;
      }
      if (this.#finished) {
        if (this.#failure) throw this.#failure;
        return;
      }
      await new Promise<void>((r) => (this.#wake = r));
    }
  }

  lines(): AsyncGenerator<{ stream: 'stdout' | 'stderr'; line: string }> {
    return splitLines(this, 'Output line exceeds the bounded line buffer');
  }
}

/** Output pieces cut into lines per stream; an unfinished line may not outgrow the capture budget. */
async function* splitLines(
  pieces: AsyncIterable<{ stream: 'stdout' | 'stderr'; data: string }>,
  tooLong: string,
): AsyncGenerator<{ stream: 'stdout' | 'stderr'; line: string }> {
  const buffers = { stdout: '', stderr: '' };
  for await (const piece of pieces) {
    buffers[piece.stream] += piece.data;
    let nl: number;
    while ((nl = buffers[piece.stream].indexOf('\n')) >= 0) {
      yield { stream: piece.stream, line: buffers[piece.stream].slice(0, nl) };
      buffers[piece.stream] = buffers[piece.stream].slice(nl + 1);
    }
    if (buffers[piece.stream].length > sdkLimits.captureBytes)
      throw new QuarnvaleError(0, 'line_too_long', tooLong);
  }
  for (const stream of ['stdout', 'stderr'] as const)
    if (buffers[stream]) yield { stream, line: buffers[stream] };
}
