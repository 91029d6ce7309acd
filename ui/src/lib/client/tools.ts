import { QuarnvaleError } from './errors';
import { readNdjson } from './http';
import { sdkLimits } from './limits';
import type { AgentClient } from './agent';
import type { Sandbox } from './sandbox';

const enc = (s: string) => encodeURIComponent(s);

async function bytes(response: Response): Promise<Uint8Array> {
  return new Uint8Array(await response.arrayBuffer());
}

export class Desktop {
  #agent: AgentClient;
  constructor(agent: AgentClient) {
    this.#agent = agent;
  }
  async #post(path: string, body?: unknown): Promise<unknown> {
    await this.#agent.require('tools');
    return this.#agent.request(`/_quarnvale/desktop${path}`, 'POST', body);
  }
  start(options: Record<string, unknown> = {}): Promise<unknown> {
    return this.#post('', options);
  }
  async screenshot(): Promise<Uint8Array> {
    await this.#agent.require('tools');
    return bytes(await this.#agent.raw('/_quarnvale/desktop/screenshot', { method: 'POST' }));
  }
  click(x: number, y: number): Promise<unknown> {
    return this.#post('/click', { x, y });
  }
  move(x: number, y: number): Promise<unknown> {
    return this.#post('/move', { x, y });
  }
  type(text: string): Promise<unknown> {
    return this.#post('/type', { text });
  }
  key(combo: string): Promise<unknown> {
    return this.#post('/key', { combo });
  }
  scroll(dx: number, dy: number): Promise<unknown> {
    return this.#post('/scroll', { dx, dy });
  }
}

export class Browser {
  #agent: AgentClient;
  constructor(agent: AgentClient) {
    this.#agent = agent;
  }
  async start(options: Record<string, unknown> = {}): Promise<unknown> {
    await this.#agent.require('tools');
    return this.#agent.request('/_quarnvale/browser', 'POST', options);
  }
  async screenshot(url: string): Promise<Uint8Array> {
    await this.#agent.require('tools');
    const response = await this.#agent.raw('/_quarnvale/browser/screenshot', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ url }),
    });
    return bytes(response);
  }
}

export class Mounts {
  #agent: AgentClient;
  constructor(agent: AgentClient) {
    this.#agent = agent;
  }
  async list(): Promise<unknown[]> {
    await this.#agent.require('tools');
    return (await this.#agent.request<{ mounts: unknown[] }>('/_quarnvale/mounts')).mounts;
  }
}

interface SshLease {
  id: string;
  transport?: string;
  socketUrl?: string;
  [member: string]: unknown;
}

export class Ssh {
  #sandbox: Sandbox;
  constructor(sandbox: Sandbox) {
    this.#sandbox = sandbox;
  }
  async open(): Promise<SshLease & { key?: string }> {
    const agent = this.#sandbox.agent;
    await agent.require('tools');
    const reg = await agent.request<{ id: string; key?: string }>('/_quarnvale/ssh', 'POST');
    try {
      const lease = await this.#sandbox.http.request<SshLease>(`${this.#sandbox.path}/ssh`, 'POST', { id: reg.id });
      if (lease.transport !== 'tcp' && lease.transport !== 'websocket') {
        throw new QuarnvaleError(0, 'unsupported', 'SSH registration did not return a supported transport');
      }
      return { ...lease, key: reg.key };
    } catch (error) {
      await agent.request(`/_quarnvale/ssh/${enc(reg.id)}`, 'DELETE').catch(() => {});
      throw error;
    }
  }
  revoke(): Promise<unknown> {
    return this.#sandbox.http.request(`${this.#sandbox.path}/ssh`, 'DELETE');
  }
  async connection(lease: SshLease): Promise<{ url: string; protocols: [string, string] }> {
    if (!lease.socketUrl && lease.transport !== 'websocket') {
      throw new QuarnvaleError(0, 'unsupported', 'This SSH lease does not advertise WebSocket transport');
    }
    return this.#sandbox.agent.connection(`/_quarnvale/ssh/${enc(lease.id)}/connect`);
  }
  async connect(lease: SshLease): Promise<WebSocket> {
    await this.connection(lease);
    return this.#sandbox.agent.socket(`/_quarnvale/ssh/${enc(lease.id)}/connect`);
  }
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

export interface KernelRun {
  stdout: string;
  stderr: string;
  results: Record<string, unknown>[];
  error: unknown;
  executionCount: number | null;
  status: string | null;
}

const KERNEL_TYPES = new Set(['stream', 'result', 'display', 'error', 'done']);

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

  async *stream(code: string, options: { timeout?: number; signal?: AbortSignal } = {}): AsyncGenerator<Record<string, unknown>> {
    const response = await this.#agent.raw(`${this.#path}/execute`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ code, timeout: options.timeout ?? sdkLimits.runTimeoutSeconds }),
      signal: options.signal,
    });
    let done = false;
    for await (const event of readNdjson<Record<string, unknown>>(response, sdkLimits.captureBytes * 2)) {
      if (done) throw new QuarnvaleError(0, 'agent_protocol', 'Kernel sent data after done');
      if (!event || typeof event !== 'object' || !KERNEL_TYPES.has(String(event.type))) {
        throw new QuarnvaleError(0, 'agent_protocol', 'Invalid kernel event');
      }
      if (event.type === 'done') done = true;
      yield event;
    }
    if (!done) throw new QuarnvaleError(0, 'kernel_interrupted', 'Kernel stream ended without completion; inspect the kernel before retrying');
  }

  async run(code: string, options: { timeout?: number } = {}): Promise<KernelRun> {
    const out: KernelRun = { stdout: '', stderr: '', results: [], error: null, executionCount: null, status: null };
    let size = 0;
    for await (const event of this.stream(code, options)) {
      size += JSON.stringify(event).length;
      if (size > sdkLimits.captureBytes * 2) throw new QuarnvaleError(0, 'output_overflow', 'Kernel result exceeded capture budget');
      if (event.type === 'stream') {
        const key = event.name === 'stderr' ? 'stderr' : 'stdout';
        out[key] += String(event.text ?? '');
      } else if (event.type === 'result' || event.type === 'display') {
        const data = (event.data ?? {}) as Record<string, unknown>;
        const png = data['image/png'];
        if (png !== undefined && (typeof png !== 'string' || !/^[A-Za-z0-9+/]*={0,2}$/.test(png))) {
          throw new QuarnvaleError(0, 'agent_protocol', 'Invalid kernel PNG');
        }
        out.results.push({
          text: data['text/plain'],
          html: data['text/html'],
          json: data['application/json'],
          svg: data['image/svg+xml'],
          png,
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
    this.view = await this.#agent.request(`${this.#path}/restart`, 'POST');
    return this;
  }
  close(): Promise<unknown> {
    return this.#agent.request(this.#path, 'DELETE');
  }
}
