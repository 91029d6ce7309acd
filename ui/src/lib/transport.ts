// desktopFetch: a fetch function whose requests travel through the
// application's proxy (api_fetch) and whose answers stream back on a channel.
import { channel, invoke } from './bridge';
import { base64ToBytes, bytesToBase64 } from './base64';

export interface ApiRequest {
  id: number;
  method: string;
  url: string;
  headers: [string, string][];
  body: string | null;
}

export type ApiEvent =
  | { kind: 'head'; status: number; headers: [string, string][] }
  | { kind: 'chunk'; data: string }
  | { kind: 'end' }
  | { kind: 'error'; message?: string };

let counter = 0;

/**
 * The request got no answer at all, or its answer broke off: nothing (any
 * more) answers at that address. Still a TypeError, as fetch's own failures are.
 */
export class NoAnswerError extends TypeError {}

// Statuses the Response constructor accepts, and those it accepts only without a body.
const NULL_BODY = new Set([101, 103, 204, 205, 304]);

async function readBody(body: BodyInit): Promise<Uint8Array> {
  return new Uint8Array(await new Response(body).arrayBuffer());
}

export async function desktopFetch(
  input: RequestInfo | URL,
  init?: RequestInit,
): Promise<Response> {
  const base = typeof Request !== 'undefined' && input instanceof Request ? input : null;
  const url = base ? base.url : String(input);
  const method = (init?.method ?? base?.method ?? 'GET').toUpperCase();
  const headers: [string, string][] = [...new Headers(init?.headers ?? base?.headers ?? undefined)];

  let bytes: Uint8Array | null = null;
  if (init?.body !== undefined && init.body !== null) {
    bytes = await readBody(init.body);
  } else if (base && method !== 'GET' && base.body !== null) {
    bytes = new Uint8Array(await base.arrayBuffer());
  }
  const signal = init?.signal ?? null;
  if (signal?.aborted) throw signal.reason;

  const id = ++counter;
  let headSeen = false;
  let bodyless = false;
  let settled = false;
  let finished = false;
  let abortSent = false;
  let controller!: ReadableStreamDefaultController<Uint8Array>;
  let resolve!: (r: Response) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<Response>((res, rej) => {
    resolve = res;
    reject = rej;
  });

  const abort = () => {
    if (abortSent || finished) return;
    abortSent = true;
    invoke('api_abort', { id }).catch(() => {});
  };

  const body = new ReadableStream<Uint8Array>({
    start(c) {
      controller = c;
    },
    cancel() {
      abort();
      finished = true;
    },
  });

  const fail = (error: unknown) => {
    if (finished) return;
    finished = true;
    if (!headSeen) {
      settled = true;
      reject(error);
    } else {
      try {
        controller.error(error);
      } catch {
        /* already closed */
      }
    }
  };

  const onEvent = (ev: ApiEvent) => {
    if (finished) return;
    switch (ev?.kind) {
      case 'head': {
        if (headSeen) return;
        const status = Number(ev.status);
        let response: Response;
        try {
          const noBody = method === 'HEAD' || NULL_BODY.has(status);
          bodyless = noBody;
          response = new Response(noBody ? null : body, { status, headers: ev.headers ?? [] });
        } catch (e) {
          // A status the platform cannot represent: settle as a failure
          // rather than leave the caller waiting, and stop the transfer.
          abort();
          fail(
            new TypeError(
              `unusable answer (status ${ev.status}): ${e instanceof Error ? e.message : String(e)}`,
            ),
          );
          return;
        }
        headSeen = true;
        settled = true;
        resolve(response);
        return;
      }
      case 'chunk':
        if (!headSeen || bodyless) return;
        try {
          controller.enqueue(base64ToBytes(ev.data));
        } catch {
          /* the consumer already cancelled */
        }
        return;
      case 'end':
        if (!headSeen) {
          fail(new NoAnswerError('the answer ended before its head'));
          return;
        }
        finished = true;
        try {
          controller.close();
        } catch {
          /* cancelled */
        }
        return;
      default: {
        // The proxy's own refusals say so; every other failure is the server's silence.
        const message = (ev as { message?: string })?.message ?? '';
        const refused = message.startsWith('refused: ') || message.startsWith('body: ');
        fail(refused ? new TypeError(message) : new NoAnswerError(message));
      }
    }
  };

  if (signal) {
    signal.addEventListener(
      'abort',
      () => {
        abort();
        fail(signal.reason);
      },
      { once: true },
    );
  }

  const request: ApiRequest = {
    id,
    method,
    url,
    headers,
    body: bytes ? bytesToBase64(bytes) : null,
  };
  invoke('api_fetch', { request, onEvent: channel<ApiEvent>(onEvent) }).catch((e: unknown) => {
    // The command fails without any message only when no server is
    // connected; settle instead of leaving the request pending.
    if (!settled && !finished)
      fail(new TypeError(typeof e === 'string' ? e : e instanceof Error ? e.message : String(e)));
  });
  return promise;
}
