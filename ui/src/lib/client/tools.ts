import { base64ToBytes } from '../base64';
import { withId } from './answers';
import { QuarnvaleError } from './errors';
import { listMember, ndjsonStream } from './http';
import { sdkLimits } from './limits';
import type { AgentClient } from './agent';
import type { Sandbox } from './sandbox';

const enc = (s: string) => encodeURIComponent(s);

async function bytes(response: Response): Promise<Uint8Array> {
  return new Uint8Array(await response.arrayBuffer());
}

type Body = Record<string, unknown>;

/** An operation that also carries the operations that belong to it. */
function withOperations<F extends (...args: never[]) => unknown, M extends object>(
  operation: F,
  operations: M,
): F & M {
  return Object.assign(operation, operations);
}

async function toolRequest<T = unknown>(
  agent: AgentClient,
  path: string,
  method = 'POST',
  body?: unknown,
): Promise<T> {
  await agent.require('tools');
  return agent.request<T>(path, method, body);
}

async function toolBytes(agent: AgentClient, path: string, body?: unknown): Promise<Uint8Array> {
  await agent.require('tools');
  const init =
    body === undefined
      ? { method: 'POST' }
      : {
          method: 'POST',
          headers: { 'content-type': 'application/json' },
          body: JSON.stringify(body),
        };
  return bytes(await agent.raw(path, init));
}

/** `desktop(options)` starts the desktop; its members drive it. */
export function desktopTool(agent: AgentClient) {
  const post = (path: string, body: Body) =>
    toolRequest(agent, `/_quarnvale/desktop${path}`, 'POST', body);
  return withOperations((options: Body = {}) => post('', options), {
    screenshot: () => toolBytes(agent, '/_quarnvale/desktop/screenshot'),
    click: (x: number, y: number) => post('/click', { x, y }),
    move: (x: number, y: number) => post('/move', { x, y }),
    type: (text: string) => post('/type', { text }),
    key: (combo: string) => post('/key', { combo }),
    scroll: (dx: number, dy: number) => post('/scroll', { dx, dy }),
  });
}

/** `browser(options)` starts the browser; `screenshot(url)` answers the picture's bytes. */
export function browserTool(agent: AgentClient) {
  return withOperations(
    (options: Body = {}) => toolRequest(agent, '/_quarnvale/browser', 'POST', options),
    {
      screenshot: (url: string) => toolBytes(agent, '/_quarnvale/browser/screenshot', { url }),
    },
  );
}

/** `mounts()` lists the sandbox's mounts. */
export function mountsTool(agent: AgentClient) {
  return async (): Promise<unknown[]> =>
    listMember(await toolRequest(agent, '/_quarnvale/mounts', 'GET'), 'mounts');
}

export interface SshLease {
  id: string;
  transport?: string;
  socketUrl?: string;
  key?: string;
  [member: string]: unknown;
}

/** `ssh()` registers a key with the agent and leases access from the server. */
export function sshTool(sandbox: Sandbox) {
  const agent = sandbox.agent;
  const connection = async (lease: SshLease) => {
    // Only a lease that names its socket can be reached over one, whatever transport it claims.
    if (typeof lease.socketUrl !== 'string' || lease.socketUrl === '') {
      throw new QuarnvaleError(
        0,
        'unsupported',
        'This SSH lease does not advertise WebSocket transport',
      );
    }
    return agent.connection(`/_quarnvale/ssh/${enc(lease.id)}/connect`);
  };
  const open = async (): Promise<SshLease> => {
    await agent.require('tools');
    const reg = withId<{ id: string; key?: string }>(
      await agent.request('/_quarnvale/ssh', 'POST'),
      'SSH registration',
    );
    try {
      const lease = await sandbox.http.request<SshLease>(`${sandbox.path}/ssh`, 'POST', {
        id: reg.id,
      });
      if (lease.transport !== 'tcp' && lease.transport !== 'websocket') {
        throw new QuarnvaleError(
          0,
          'unsupported',
          'SSH registration did not return a supported transport',
        );
      }
      return { ...lease, id: typeof lease.id === 'string' ? lease.id : reg.id, key: reg.key };
    } catch (error) {
      await agent.request(`/_quarnvale/ssh/${enc(reg.id)}`, 'DELETE').catch(() => {});
      throw error;
    }
  };
  return withOperations(open, {
    revoke: () => sandbox.http.request(`${sandbox.path}/ssh`, 'DELETE'),
    connection,
    connect: async (lease: SshLease): Promise<WebSocket> => {
      await connection(lease);
      return agent.socket(`/_quarnvale/ssh/${enc(lease.id)}/connect`);
    },
  });
}

export class Shell {
  #agent: AgentClient;
  readonly view: { id: string; [member: string]: unknown };
  constructor(agent: AgentClient, view: { id: string }) {
    this.#agent = agent;
    this.view = view;
  }
  run(command: string, options: { timeout?: number } = {}): Promise<unknown> {
    return this.#agent.request(`/_quarnvale/shells/${enc(this.view.id)}/run`, 'POST', {
      command,
      timeout: options.timeout ?? sdkLimits.runTimeoutSeconds,
    });
  }
  close(): Promise<unknown> {
    return this.#agent.request(`/_quarnvale/shells/${enc(this.view.id)}`, 'DELETE');
  }
}

export interface KernelResult {
  text?: unknown;
  html?: unknown;
  json?: unknown;
  svg?: unknown;
  png?: Uint8Array;
}

export interface KernelRun {
  stdout: string;
  stderr: string;
  results: KernelResult[];
  error: unknown;
  executionCount: number | null;
  status: string | null;
}

type KernelEvent = Record<string, unknown>;

const isObject = (v: unknown): v is Record<string, unknown> =>
  !!v && typeof v === 'object' && !Array.isArray(v);

// The members each event type must carry to be read at all.
const KERNEL_SHAPES: Record<string, (e: KernelEvent) => boolean> = {
  stream: (e) => (e.name === 'stdout' || e.name === 'stderr') && typeof e.text === 'string',
  result: (e) => isObject(e.data),
  display: (e) => isObject(e.data),
  error: () => true,
  done: () => true,
};

const BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;

function pngBytes(value: unknown): Uint8Array | undefined {
  if (value === undefined) return undefined;
  const text = typeof value === 'string' ? value.replace(/\s+/g, '') : null;
  if (text === null || text.length % 4 !== 0 || !BASE64.test(text))
    throw new QuarnvaleError(0, 'agent_protocol', 'Invalid kernel PNG');
  return base64ToBytes(text);
}

/** Kernel events as the protocol allows them: known shapes, ending with done. */
async function* checkedKernelEvents(
  events: AsyncIterable<KernelEvent>,
): AsyncGenerator<KernelEvent> {
  let done = false;
  for await (const event of events) {
    if (done) throw new QuarnvaleError(0, 'agent_protocol', 'Kernel sent data after done');
    const type = isObject(event) ? String(event.type) : '';
    if (!Object.hasOwn(KERNEL_SHAPES, type) || !KERNEL_SHAPES[type](event)) {
      throw new QuarnvaleError(0, 'agent_protocol', 'Invalid kernel event');
    }
    if (event.type === 'done') done = true;
    yield event;
  }
  if (!done)
    throw new QuarnvaleError(
      0,
      'kernel_interrupted',
      'Kernel stream ended without completion; inspect the kernel before retrying',
    );
}

/** The events of one execution; they can be read once. */
export class KernelStream implements AsyncIterable<KernelEvent> {
  #source: (() => AsyncGenerator<KernelEvent>) | null;
  constructor(source: () => AsyncGenerator<KernelEvent>) {
    this.#source = source;
  }
  [Symbol.asyncIterator](): AsyncGenerator<KernelEvent> {
    const source = this.#source;
    this.#source = null;
    if (source) return source();
    return (async function* consumed(): AsyncGenerator<KernelEvent> {
      throw new QuarnvaleError(0, 'stream_consumed', 'Kernel streams have one consumer');
    })();
  }
}

export class Kernel {
  #agent: AgentClient;
  view: { id: string; [member: string]: unknown };
  constructor(agent: AgentClient, view: { id: string }) {
    this.#agent = agent;
    this.view = view;
  }
  get #path(): string {
    return `/_quarnvale/kernels/${enc(this.view.id)}`;
  }

  /** Executes code; nothing is sent until the stream is read. */
  stream(code: string, options: { timeout?: number; signal?: AbortSignal } = {}): KernelStream {
    return new KernelStream(() => this.#events(code, options));
  }

  #events(
    code: string,
    options: { timeout?: number; signal?: AbortSignal },
  ): AsyncGenerator<KernelEvent> {
    const open = () =>
      this.#agent.raw(`${this.#path}/execute`, {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ code, timeout: options.timeout ?? sdkLimits.runTimeoutSeconds }),
        signal: options.signal,
      });
    return ndjsonStream(
      open,
      { signal: options.signal, limit: sdkLimits.captureBytes * 2 },
      checkedKernelEvents,
    );
  }
  /** Collects one execution: output text, results by MIME type, error and status. */
  async run(code: string, options: { timeout?: number } = {}): Promise<KernelRun> {
    const out: KernelRun = {
      stdout: '',
      stderr: '',
      results: [],
      error: null,
      executionCount: null,
      status: null,
    };
    let size = 0;
    for await (const event of this.stream(code, options)) {
      size += JSON.stringify(event).length;
      if (size > sdkLimits.captureBytes * 2)
        throw new QuarnvaleError(0, 'output_overflow', 'Kernel result exceeded capture budget');
      if (event.type === 'stream') {
        out[event.name as 'stdout' | 'stderr'] += event.text as string;
      } else if (event.type === 'result' || event.type === 'display') {
        const data = event.data as Record<string, unknown>;
        out.results.push({
          text: data['text/plain'],
          html: data['text/html'],
          json: data['application/json'],
          svg: data['image/svg+xml'],
          png: pngBytes(data['image/png']),
        });
      } else if (event.type === 'error') {
        out.error = event;
      } else if (event.type === 'done') {
        out.executionCount = typeof event.executionCount === 'number' ? event.executionCount : null;
        out.status = typeof event.status === 'string' ? event.status : null;
      }
    }
    return out;
  }

  complete(code: string): Promise<unknown> {
    return this.#agent.request(`${this.#path}/complete`, 'POST', { code });
  }
  interrupt(): Promise<unknown> {
    return this.#agent.request(`${this.#path}/interrupt`, 'POST');
  }
  async restart(): Promise<this> {
    this.view = withId(await this.#agent.request(`${this.#path}/restart`, 'POST'), 'kernel record');
    return this;
  }
  close(): Promise<unknown> {
    return this.#agent.request(this.#path, 'DELETE');
  }
}
