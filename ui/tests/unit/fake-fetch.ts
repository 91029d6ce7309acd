// A fetch function that answers from a routing function and records requests.
import type { QuarnvaleError } from '../../src/lib/client';
export interface Seen {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: string | null;
}

export type Route = (req: Seen) => Response | Promise<Response>;

export function fakeFetch(route: Route) {
  const seen: Seen[] = [];
  const fetch = async (input: RequestInfo | URL, init: RequestInit = {}) => {
    const headers: Record<string, string> = {};
    new Headers(init.headers).forEach((v, k) => (headers[k] = v));
    const body =
      init.body === undefined || init.body === null ? null : await new Response(init.body).text();
    const req = { url: String(input), method: init.method ?? 'GET', headers, body };
    seen.push(req);
    return route(req);
  };
  return { fetch, seen };
}

export const json = (value: unknown, status = 200) =>
  new Response(JSON.stringify(value), { status, headers: { 'content-type': 'application/json' } });

/** A body that delivers the given pieces one read at a time. */
export function streamOf(
  pieces: (string | Uint8Array)[],
  onCancel?: () => void,
): ReadableStream<Uint8Array> {
  const enc = new TextEncoder();
  let i = 0;
  return new ReadableStream({
    pull(c) {
      if (i < pieces.length) {
        const p = pieces[i++];
        c.enqueue(typeof p === 'string' ? enc.encode(p) : p);
      } else c.close();
    },
    cancel() {
      onCancel?.();
    },
  });
}

/** The error a call fails with; a call that succeeds fails the test. */
export async function failure(promise: Promise<unknown>): Promise<QuarnvaleError> {
  const error = await promise.then(
    () => null,
    (e: unknown) => e,
  );
  if (!(error instanceof Error)) throw new Error('expected a failure');
  return error as QuarnvaleError;
}
