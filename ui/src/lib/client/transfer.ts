// Bytes carried between this machine and a sandbox: local files read in
// bounded pieces, request bodies sent a piece at a time, answers written to
// files as they arrive, and a transfer that broke off named as such.
import type { FileHandle } from 'node:fs/promises';
import { QuarnvaleError } from './errors';
import { withPath, writeAll } from './local-paths';

/** The most bytes read from a local file at a time. */
const PIECE = 1 << 20;

export type Progress = (done: number, total: number | null) => void;

export const changed = (what: string) =>
  new QuarnvaleError(0, 'file_interrupted', `${what} changed while it was being read`);

/**
 * A transfer that broke off (the peer closed the connection, a body ended
 * early) fails in the fetch as a bare TypeError ("terminated", "fetch
 * failed"): it becomes the library's own error, naming what was carried and
 * keeping the reason given below it.
 */
export function brokeOff(error: unknown, what: string): unknown {
  if (!(error instanceof TypeError) || error instanceof QuarnvaleError) return error;
  const cause = (error as { cause?: unknown }).cause;
  const reason =
    cause instanceof Error && cause.message ? `${error.message}: ${cause.message}` : error.message;
  return new QuarnvaleError(
    0,
    'file_interrupted',
    `The transfer of ${what} broke off (${reason})`,
    { cause: error },
  );
}

/** The answer to a transfer's request: a request that fails to be made (no connection) fails as the transfer's break. */
export const asked = <T>(request: Promise<T>, what: string): Promise<T> =>
  request.catch((error: unknown) => Promise.reject(brokeOff(error, what)));

/**
 * A body's pieces as they arrive. One that breaks off fails naming `what`;
 * a caller that stops early (or fails) cancels the rest of the body.
 */
export async function* arriving<T>(body: ReadableStream<T>, what: string): AsyncGenerator<T> {
  const reader = body.getReader();
  try {
    for (;;) {
      const { done, value } = await reader
        .read()
        .catch((error: unknown) => Promise.reject(brokeOff(error, what)));
      if (done) return;
      yield value;
    }
  } finally {
    await reader.cancel().catch(() => {});
    reader.releaseLock();
  }
}

/** Exactly `size` bytes of a file, in pieces of at most PIECE. */
export async function* fileBytes(
  handle: FileHandle,
  size: number,
  what: string,
): AsyncGenerator<Uint8Array> {
  // A read of an open file fails without a path (EIO): the error names the file.
  const read = (into: Uint8Array, at: number) =>
    handle
      .read(into, 0, into.length, at)
      .catch((error: unknown) => Promise.reject(withPath(error, what)));
  for (let done = 0; done < size;) {
    const piece = new Uint8Array(Math.min(PIECE, size - done));
    const { bytesRead } = await read(piece, done);
    if (bytesRead === 0) throw changed(what);
    done += bytesRead;
    yield piece.subarray(0, bytesRead);
  }
  // A file that grew since its size was taken would go out cut short.
  if ((await read(new Uint8Array(1), size)).bytesRead !== 0) throw changed(what);
}

/**
 * Sends `pieces` as a request body, one piece per read. A failure of the
 * pieces reaches the caller as itself, not as the fetch's wrapping of it.
 */
export async function sendPieces<T>(
  send: (body: ReadableStream<Uint8Array>) => Promise<T>,
  pieces: AsyncGenerator<Uint8Array>,
  what: string,
): Promise<T> {
  let failure: unknown = null;
  const body = new ReadableStream<Uint8Array>(
    {
      async pull(controller) {
        try {
          const { done, value } = await pieces.next();
          if (done) controller.close();
          else controller.enqueue(value);
        } catch (error) {
          failure = error;
          controller.error(error);
        }
      },
      async cancel() {
        await pieces.return(undefined);
      },
    },
    { highWaterMark: 0 },
  );
  try {
    return await send(body);
  } catch (error) {
    throw failure ?? brokeOff(error, what);
  } finally {
    await pieces.return(undefined);
  }
}

/** The bytes several bodies together may bring, and the failure of one that brings more. */
export interface Budget {
  left: number;
  exceeded: () => Error;
}

/**
 * Writes a body to a file as it arrives; a failure cancels the body. `budget`
 * shrinks as the body arrives.
 */
export async function drain(
  body: ReadableStream<Uint8Array>,
  handle: FileHandle,
  what: string,
  onProgress?: Progress,
  budget?: Budget,
): Promise<number> {
  let done = 0;
  for await (const value of arriving(body, what)) {
    if (budget && (budget.left -= value.length) < 0) throw budget.exceeded();
    await writeAll(handle, value);
    done += value.length;
    onProgress?.(done, null);
  }
  return done;
}
