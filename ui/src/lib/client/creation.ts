import { parseDuration } from './http';
import { sdkLimits } from './limits';

export interface CreateOptions {
  name?: string;
  template?: string;
  image?: string;
  entrypoint?: string[];
  snapshot?: string;
  isolation?: string;
  packages?: string[];
  idle?: number | string;
  ttl?: number | string;
  idempotencyKey?: string;
  repo?: string;
  branch?: string;
  token?: string;
  wake?: boolean;
  start?: boolean;
  [member: string]: unknown;
}

// Members that steer the client and never reach the server as they are.
const REMOVED = new Set(['idle', 'ttl', 'idempotencyKey', 'repo', 'branch', 'token', 'wake']);

/** The body of a sandbox creation (also of a fork from a snapshot). */
export function creationBody(input: CreateOptions): Record<string, unknown> {
  const body: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(input)) if (!REMOVED.has(k)) body[k] = v;
  if (input.idle !== undefined) body.idle = parseDuration(input.idle);
  if (input.ttl !== undefined) body.ttl = parseDuration(input.ttl);
  if (typeof body.image === 'string' && body.entrypoint === undefined)
    body.entrypoint = [...sdkLimits.entrypoint];
  return body;
}
