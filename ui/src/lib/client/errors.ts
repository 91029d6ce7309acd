/** Every failure the client library detects itself reaches its caller as this. */
export class QuarnvaleError extends Error {
  override name = 'QuarnvaleError';
  status: number;
  code: string;
  details: unknown;
  traceId: string | undefined;

  constructor(status: number, code: string, message: string, details?: unknown, traceId?: string) {
    super(message);
    this.status = status;
    this.code = code;
    this.details = details;
    this.traceId = traceId;
  }
}

/** Rethrows a failure of a sandbox's preparation with the sandbox named. */
export function wrapPreparation(
  error: unknown,
  sandboxId: string,
  code: string,
  fallback: string,
): QuarnvaleError {
  if (error instanceof QuarnvaleError) {
    return new QuarnvaleError(
      error.status,
      error.code,
      error.message,
      { sandboxId, cause: error.details },
      error.traceId,
    );
  }
  const message = error instanceof Error && error.message ? error.message : fallback;
  return new QuarnvaleError(0, code, message, { sandboxId });
}

/** `what` is refused because of `why`: the message names both. */
export const refused = (what: string, why: string) =>
  new QuarnvaleError(0, 'unsupported', `Refused ${what}: ${why}`);
