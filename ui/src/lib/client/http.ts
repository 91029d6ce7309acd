import { QuarnvaleError } from './errors';
import { sdkLimits } from './limits';
import { tracedCall } from './tracing';

export type FetchFn = (input: RequestInfo | URL, init?: RequestInit) => Promise<Response>;

export interface ClientOptions {
  url: string;
  key: string;
  fetch?: FetchFn;
}

interface ErrorBody {
  error?: { code?: unknown; message?: unknown; details?: unknown };
}

async function errorBody(response: Response): Promise<ErrorBody> {
  try {
    const value = await response.json();
    return value && typeof value === 'object' ? (value as ErrorBody) : {};
  } catch {
    return {};
  }
}

/** Turns an answer outside 200-299 into a QuarnvaleError; passes others through. */
export async function checkResponse(
  response: Response,
  defaultCode: string,
  traceId: string,
): Promise<Response> {
  if (response.ok) return response;
  const err = (await errorBody(response)).error ?? {};
  throw new QuarnvaleError(
    response.status,
    typeof err.code === 'string' ? err.code : defaultCode,
    typeof err.message === 'string' ? err.message : response.statusText,
    err.details,
    traceId,
  );
}

export class HttpApi {
  declare readonly options: ClientOptions;
  readonly baseUrl: string;
  readonly fetch: FetchFn;

  constructor(options: ClientOptions) {
    // Kept out of enumeration and serialisation: it holds the key.
    Object.defineProperty(this, 'options', { value: options, enumerable: false });
    this.baseUrl = options.url.endsWith('/') ? options.url.slice(0, -1) : options.url;
    this.fetch = options.fetch ?? ((input, init) => globalThis.fetch(input, init));
  }

  raw(
    path: string,
    method = 'GET',
    body?: unknown,
    idempotencyKey?: string,
    signal?: AbortSignal,
  ): Promise<Response> {
    const headers: Record<string, string> = {};
    if (body) headers['content-type'] = 'application/json';
    if (idempotencyKey) headers['Idempotency-Key'] = idempotencyKey;
    return this.send(path, method, {
      headers,
      body: body ? JSON.stringify(body) : undefined,
      signal,
    });
  }

  send(
    path: string,
    method = 'GET',
    init: { headers?: Record<string, string>; body?: BodyInit; signal?: AbortSignal } = {},
  ): Promise<Response> {
    return tracedCall(method, async (trace, traceId) => {
      const headers = mergeHeaders(
        { authorization: `Bearer ${this.options.key}` },
        init.headers ?? {},
        trace,
      );
      const requestInit: RequestInit = { method, headers, redirect: 'manual' };
      if (init.body !== undefined) requestInit.body = init.body;
      if (init.signal) requestInit.signal = init.signal;
      const response = await this.fetch(this.baseUrl + path, requestInit);
      return checkResponse(response, 'http_error', traceId);
    });
  }

  transfer(path: string, method: string, body?: BodyInit, signal?: AbortSignal): Promise<Response> {
    return tracedCall(method, async (trace, traceId) => {
      const headers = mergeHeaders({ authorization: `Bearer ${this.options.key}` }, trace);
      const init: RequestInit & { duplex?: string } = {
        method,
        headers,
        redirect: 'manual',
        signal,
      };
      if (body !== undefined) {
        init.body = body;
        if (typeof ReadableStream !== 'undefined' && body instanceof ReadableStream)
          init.duplex = 'half';
      }
      return checkResponse(await this.fetch(this.baseUrl + path, init), 'http_error', traceId);
    });
  }

  async request<T = unknown>(
    path: string,
    method = 'GET',
    body?: unknown,
    idempotencyKey?: string,
    signal?: AbortSignal,
  ): Promise<T> {
    const response = await this.raw(path, method, body, idempotencyKey, signal);
    return JSON.parse(await response.text()) as T;
  }
}

/**
 * The list an answer holds in `member`. An answer without it fails with a
 * TypeError, as reading through a missing member does, rather than handing
 * the caller undefined in place of a list.
 */
export function listMember<T>(answer: unknown, member: string): T[] {
  return answerMember(answer, member, Array.isArray, `${member} list`) as T[];
}

/** The text an answer holds in `member`, checked as a list is. */
export function textMember(answer: unknown, member: string): string {
  return answerMember(answer, member, (v) => typeof v === 'string', member) as string;
}

/** The record (a JSON object) an answer holds in `member`, checked as a list is. */
export function recordMember<T>(answer: unknown, member: string): T {
  const isRecord = (v: unknown) => v !== null && typeof v === 'object' && !Array.isArray(v);
  return answerMember(answer, member, isRecord, `${member} record`) as T;
}

function answerMember(
  answer: unknown,
  member: string,
  fits: (value: unknown) => boolean,
  what: string,
): unknown {
  const value =
    answer !== null && typeof answer === 'object'
      ? (answer as Record<string, unknown>)[member]
      : undefined;
  if (!fits(value)) throw new TypeError(`The answer holds no ${what}`);
  return value;
}

/** Later records win over earlier ones for the same header name (any case). */
export function mergeHeaders(...records: Record<string, string>[]): Record<string, string> {
  const out: Record<string, string> = {};
  const names = new Map<string, string>();
  for (const record of records) {
    for (const [name, value] of Object.entries(record)) {
      const lower = name.toLowerCase();
      const earlier = names.get(lower);
      if (earlier !== undefined) delete out[earlier];
      names.set(lower, name);
      out[name] = value;
    }
  }
  return out;
}

const LINE_BUDGET_MESSAGE = 'Agent event exceeded its line budget';

/**
 * The JSON values of a line-delimited JSON body, one per non-blank line. An
 * abort of `signal` cancels the body at once, so a read waiting on a quiet
 * stream ends even when the fetch function ignores the signal. The body is
 * cancelled whenever the sequence stops, even when it is dropped before its
 * first step.
 */
export function readNdjson<T = unknown>(
  response: Response,
  limit?: number,
  signal?: AbortSignal,
): AsyncGenerator<T> {
  const lines = ndjsonLines<T>(response.body?.getReader(), limit, signal);
  // Run up to the opening mark, so that a return before the first real step
  // still passes through the clean-up; nothing is read yet.
  void lines.next();
  return lines;
}

async function* ndjsonLines<T>(
  reader: ReadableStreamDefaultReader<Uint8Array> | undefined,
  limit: number | undefined,
  signal: AbortSignal | undefined,
): AsyncGenerator<T> {
  if (!reader) return;
  const decoder = new TextDecoder();
  let buffer = '';
  const overflow = () => new QuarnvaleError(0, 'output_overflow', LINE_BUDGET_MESSAGE);
  // Not waited for: the consumer is done whether or not the far end confirms.
  const cancel = () => void reader.cancel().catch(() => {});
  signal?.addEventListener('abort', cancel);
  try {
    yield undefined as T;
    for (;;) {
      if (signal?.aborted) throw signal.reason;
      const { done, value } = await reader.read();
      if (signal?.aborted) throw signal.reason;
      buffer += done ? decoder.decode() : decoder.decode(value, { stream: true });
      let nl: number;
      while ((nl = buffer.indexOf('\n')) >= 0) {
        if (limit !== undefined && nl > limit) throw overflow();
        const line = buffer.slice(0, nl);
        buffer = buffer.slice(nl + 1);
        if (line.trim()) yield JSON.parse(line) as T;
      }
      if (limit !== undefined && buffer.length > limit) throw overflow();
      if (done) break;
    }
    if (buffer.trim()) yield JSON.parse(buffer) as T;
  } finally {
    signal?.removeEventListener('abort', cancel);
    cancel();
    reader.releaseLock();
  }
}

/**
 * The answer's head, but no later than the abort of `signal`: the abort
 * rejects with its reason at once, even when the fetch function ignores the
 * signal, and a head that comes after it has its body cancelled, so that the
 * far end stops sending what nobody reads.
 */
export function headUntilAbort(head: Promise<Response>, signal?: AbortSignal): Promise<Response> {
  if (!signal) return head;
  return new Promise((resolve, reject) => {
    const onAbort = () => reject(signal.reason);
    signal.addEventListener('abort', onAbort, { once: true });
    head.then(
      (response) => {
        signal.removeEventListener('abort', onAbort);
        if (!signal.aborted) return resolve(response);
        response.body?.cancel().catch(() => {});
        reject(signal.reason);
      },
      (error) => {
        signal.removeEventListener('abort', onAbort);
        reject(error);
      },
    );
    if (signal.aborted) onAbort();
  });
}

/**
 * Every line-delimited JSON stream of the library is made here: the answer
 * that `open` asks for, its records shaped by `shape` into what the caller
 * gets. Nothing is sent until the first value is
 * asked for. The abort of `signal` ends the sequence at once wherever it is:
 * waiting for the head, for a read, or between values already decoded, which
 * are not handed over. The body is cancelled whenever nobody reads it any
 * more: at the abort, when the consumer stops, on a failure, and when the head
 * comes only after the abort.
 */
export function ndjsonStream<T, U = T>(
  open: () => Promise<Response>,
  options: { signal?: AbortSignal; limit?: number } = {},
  shape: (records: AsyncGenerator<T>) => AsyncGenerator<U> = (records) =>
    records as unknown as AsyncGenerator<U>,
): AsyncGenerator<U> {
  const { signal, limit } = options;
  const records = (async function* () {
    yield* readNdjson<T>(await headUntilAbort(open(), signal), limit, signal);
  })();
  return endAtAbort(shape(records), signal);
}

/**
 * Ends a stream at its signal's abort, with the abort's reason: whatever its
 * source still holds from before is not handed over, and the source is closed.
 * A step still waiting on the source loses the race to the abort.
 */
export async function* endAtAbort<T>(
  source: AsyncIterable<T>,
  signal?: AbortSignal,
): AsyncGenerator<T> {
  if (!signal) {
    yield* source;
    return;
  }
  const it = source[Symbol.asyncIterator]();
  let onAbort = () => {};
  const aborted = new Promise<never>((_, reject) => (onAbort = () => reject(signal.reason)));
  aborted.catch(() => {});
  signal.addEventListener('abort', onAbort);
  let waiting = false;
  try {
    for (;;) {
      if (signal.aborted) throw signal.reason;
      const step = it.next();
      step.catch(() => {});
      waiting = true;
      const next = await Promise.race([step, aborted]);
      waiting = false;
      if (next.done) return;
      if (signal.aborted) throw signal.reason;
      yield next.value;
    }
  } finally {
    signal.removeEventListener('abort', onAbort);
    // A source still in its step takes the return only after that step; the
    // source's own abort handling ends the step, so it is not waited for.
    const closed = it.return?.();
    if (waiting) closed?.catch(() => {});
    else await closed;
  }
}

const DURATION = /^(\d+(?:\.\d+)?|\.\d+)([smhd])$/;
const DURATION_MESSAGE = 'Duration is positive seconds or a number followed by s, m, h or d';

export function parseDuration(value: number | string): number {
  let seconds: number;
  if (typeof value === 'number') {
    seconds = value;
  } else {
    const m = typeof value === 'string' ? DURATION.exec(value) : null;
    if (!m) throw new TypeError(DURATION_MESSAGE);
    seconds = Number(m[1]) * (sdkLimits.units[m[2]] ?? NaN);
  }
  if (!Number.isFinite(seconds) || !(seconds > 0)) throw new TypeError(DURATION_MESSAGE);
  return seconds;
}
