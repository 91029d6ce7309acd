import { isRecord } from './answers';
import { QuarnvaleError } from './errors';
import { checkResponse, mergeHeaders, type HttpApi } from './http';
import { sdkLimits } from './limits';
import { tracedCall } from './tracing';

export interface SandboxToken {
  url: string;
  token: string;
  expiresAt?: number;
  maxExecSeconds?: number;
}

export interface SocketAddress {
  url: string;
  protocols: [string, string];
}

interface Health {
  apiVersion?: number;
  kernelsVersion?: number;
  toolsVersion?: number;
}

type Check = 'version' | 'kernels' | 'tools';

const CHECKS: Record<Check, { pass: (h: Health) => boolean; message: string }> = {
  version: {
    pass: (h) => (h.apiVersion ?? 1) >= sdkLimits.agentVersion,
    message: 'This operation requires agent API version 2',
  },
  kernels: {
    pass: (h) => (h.kernelsVersion ?? 0) >= 1,
    message: 'This agent does not provide language kernels',
  },
  tools: {
    pass: (h) => (h.toolsVersion ?? 0) >= 1,
    message: 'This agent does not provide native tools',
  },
};

export interface AgentInit {
  method?: string;
  headers?: Record<string, string>;
  body?: BodyInit;
  signal?: AbortSignal;
}

/** The token answer, checked: every request to the agent is built from it. */
function sandboxToken(answer: unknown): SandboxToken {
  const optionalNumber = (v: unknown) => v === undefined || typeof v === 'number';
  if (
    !isRecord(answer) ||
    typeof answer.url !== 'string' ||
    typeof answer.token !== 'string' ||
    !optionalNumber(answer.expiresAt) ||
    !optionalNumber(answer.maxExecSeconds)
  ) {
    throw new TypeError('The answer holds no sandbox token');
  }
  return answer as unknown as SandboxToken;
}

function trimSlash(url: string): string {
  return url.endsWith('/') ? url.slice(0, -1) : url;
}

/** Requests to one sandbox's own agent, authorised by the sandbox token. */
export class AgentClient {
  #api: HttpApi;
  #id: string;
  #cached: SandboxToken | null = null;
  #inFlight: Promise<SandboxToken> | null = null;
  #generation = 0;
  #checks: Partial<Record<Check, Promise<void>>> = {};

  constructor(api: HttpApi, id: string) {
    this.#api = api;
    this.#id = id;
  }

  get api(): HttpApi {
    return this.#api;
  }

  token(): Promise<SandboxToken> {
    const cached = this.#cached;
    const now = Date.now() / sdkLimits.secondMs;
    if (
      cached &&
      typeof cached.expiresAt === 'number' &&
      cached.expiresAt > now + sdkLimits.tokenRenewBeforeSeconds
    ) {
      return Promise.resolve(cached);
    }
    if (!this.#inFlight) {
      const generation = this.#generation;
      const request = this.#api
        .request(`/v1/sandboxes/${encodeURIComponent(this.#id)}/token`, 'POST')
        .then(sandboxToken);
      const shared = request.then(
        (token) => {
          if (this.#generation === generation) {
            this.#cached = token;
            this.#inFlight = null;
          }
          return token;
        },
        (error: unknown) => {
          if (this.#generation === generation) this.#inFlight = null;
          throw error;
        },
      );
      this.#inFlight = shared;
      return shared;
    }
    return this.#inFlight;
  }

  drop(): void {
    this.#cached = null;
    this.#inFlight = null;
    this.#checks = {};
    this.#generation++;
  }

  async raw(path: string, init: AgentInit = {}): Promise<Response> {
    const token = await this.token();
    const method = init.method ?? 'GET';
    return tracedCall(method, async (trace, traceId) => {
      const lower: Record<string, string> = {};
      for (const [k, v] of Object.entries(init.headers ?? {})) lower[k.toLowerCase()] = v;
      const headers = mergeHeaders(lower, { authorization: `Bearer ${token.token}` }, trace);
      const request: RequestInit & { duplex?: string } = {
        method,
        headers,
        redirect: 'manual',
        signal: init.signal,
      };
      if (init.body !== undefined) {
        request.body = init.body;
        if (typeof ReadableStream !== 'undefined' && init.body instanceof ReadableStream)
          request.duplex = 'half';
      }
      const response = await this.#api.fetch(trimSlash(token.url) + path, request);
      return checkResponse(response, 'agent_error', traceId);
    });
  }

  async request<T = unknown>(
    path: string,
    method = 'GET',
    body?: unknown,
    idempotencyKey?: string,
    signal?: AbortSignal,
  ): Promise<T> {
    const headers: Record<string, string> = {};
    const init: AgentInit = { method, headers, signal };
    if (body !== undefined) {
      headers['content-type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    if (idempotencyKey) headers['idempotency-key'] = idempotencyKey;
    const response = await this.raw(path, init);
    if (response.status === 204) return undefined as T;
    return JSON.parse(await response.text()) as T;
  }

  async connection(path: string): Promise<SocketAddress> {
    const token = await this.token();
    const url = trimSlash(token.url.replace(/^http:/, 'ws:').replace(/^https:/, 'wss:')) + path;
    return { url, protocols: ['quarnvale', `quarnvale-token.${token.token}`] };
  }

  /** Opens a socket to the agent; `prepare` sees it before it opens. */
  async socket(path: string, prepare?: (ws: WebSocket) => void): Promise<WebSocket> {
    const address = await this.connection(path);
    const ws = new WebSocket(address.url, address.protocols);
    ws.binaryType = 'arraybuffer';
    prepare?.(ws);
    await new Promise<void>((resolve, reject) => {
      const opened = () => {
        ws.removeEventListener('error', failed);
        resolve();
      };
      const failed = () => {
        ws.removeEventListener('open', opened);
        reject(new QuarnvaleError(0, 'agent_socket', 'Agent websocket failed'));
      };
      ws.addEventListener('open', opened, { once: true });
      ws.addEventListener('error', failed, { once: true });
    });
    return ws;
  }

  /** Health checks: a passed check is kept until the token is dropped. */
  require(check: Check): Promise<void> {
    const existing = this.#checks[check];
    if (existing) return existing;
    const checks = this.#checks;
    const pending = this.request<Health>('/_quarnvale/health').then((health) => {
      if (!CHECKS[check].pass(health ?? {}))
        throw new QuarnvaleError(0, 'unsupported', CHECKS[check].message);
    });
    checks[check] = pending;
    pending.catch(() => {
      if (checks[check] === pending) delete checks[check];
    });
    return pending;
  }

  async mcpUrl(): Promise<string> {
    const token = await this.token();
    return `${trimSlash(token.url)}/_quarnvale/mcp?token=${encodeURIComponent(token.token)}`;
  }

  async baseUrl(): Promise<string> {
    return trimSlash((await this.token()).url);
  }
}
