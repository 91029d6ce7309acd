import { AgentClient, type SandboxToken } from './agent';
import { withId } from './answers';
import { QuarnvaleError, wrapPreparation } from './errors';
import {
  listMember,
  ndjsonStream,
  parseDuration,
  recordMember,
  textMember,
  type HttpApi,
} from './http';
import { sdkLimits } from './limits';
import { CommandStream, Process, startProcess, type StartOptions } from './process';
import { openTerminal, type TerminalOptions, type TerminalSocket } from './terminal';
import type { CommandResult } from './frames';
import { browserTool, desktopTool, Kernel, mountsTool, Shell, sshTool } from './tools';
import { Files } from './files';
import { creationBody, type CreateOptions } from './creation';
import { Git } from './git';
import { readLogs, type LogOptions } from './logs';

export interface SandboxView {
  id: string;
  name?: string;
  state?: string;
  isolation?: string;
  guarantees?: Record<string, boolean>;
  units?: unknown;
  workdir?: string;
  createdAt?: string;
  node?: string;
  endpoints?: unknown[];
  templatePreview?: { check?: string | string[]; port?: number };
  [member: string]: unknown;
}

export interface Endpoint {
  port: number;
  url: string;
}

export interface StreamOptions {
  follow?: boolean;
  since?: string;
  signal?: AbortSignal;
}

const enc = (s: string) => encodeURIComponent(s);

/**
 * The answer as a sandbox view: a record with its id. `id`, when given, is the
 * sandbox the answer must describe; an answer about another one is no view of it.
 */
export function sandboxView(answer: unknown, id?: string): SandboxView {
  const view = withId<SandboxView>(answer, 'sandbox record');
  if (id !== undefined && view.id !== id)
    throw new TypeError('The answer describes another sandbox');
  return view;
}

function query(members: [string, string | undefined][]): string {
  const parts = members
    .filter(([, v]) => v !== undefined)
    .map(([k, v]) => `${k}=${enc(v as string)}`);
  return parts.length ? `?${parts.join('&')}` : '';
}

/** One sandbox record and the operations on it. */
export class Sandbox {
  view: SandboxView;
  previewUrl: string | undefined;
  declare readonly http: HttpApi;
  declare readonly agent: AgentClient;
  readonly desktop: ReturnType<typeof desktopTool>;
  readonly browser: ReturnType<typeof browserTool>;
  readonly ssh: ReturnType<typeof sshTool>;
  readonly mounts: ReturnType<typeof mountsTool>;
  readonly files: Files;
  readonly git: Git;

  constructor(http: HttpApi, view: SandboxView) {
    Object.defineProperty(this, 'http', { value: http, enumerable: false });
    Object.defineProperty(this, 'agent', {
      value: new AgentClient(http, view.id),
      enumerable: false,
    });
    this.view = view;
    this.desktop = desktopTool(this.agent);
    this.browser = browserTool(this.agent);
    this.ssh = sshTool(this);
    this.mounts = mountsTool(this.agent);
    this.files = new Files(this);
    this.git = new Git(this);
  }

  get id(): string {
    return this.view.id;
  }
  get state(): string | undefined {
    return this.view.state;
  }
  get isolation(): string | undefined {
    return this.view.isolation;
  }
  get guarantees(): Record<string, boolean> | undefined {
    return this.view.guarantees;
  }
  get units(): unknown {
    return this.view.units;
  }

  toJSON(): SandboxView {
    return this.view;
  }

  get path(): string {
    return `/v1/sandboxes/${enc(this.id)}`;
  }

  async #action(name: string): Promise<this> {
    this.agent.drop();
    const answer = await this.http.request(`${this.path}/${name}`, 'POST');
    this.view = sandboxView(recordMember(answer, 'sandbox'), this.id);
    return this;
  }

  start(): Promise<this> {
    return this.#action('start');
  }
  stop(): Promise<this> {
    return this.#action('stop');
  }
  sleep(): Promise<this> {
    return this.#action('sleep');
  }
  wake(): Promise<this> {
    return this.#action('wake');
  }
  rest(): Promise<this> {
    return this.#action('rest');
  }

  async delete(): Promise<unknown> {
    this.agent.drop();
    return this.http.request(this.path, 'DELETE');
  }

  async snapshot(): Promise<Snapshot> {
    const record = withId(
      await this.http.request(`${this.path}/snapshots`, 'POST'),
      'snapshot record',
    );
    return new Snapshot(this.http, record, this.id);
  }

  async snapshots(): Promise<Snapshot[]> {
    const answer = await this.http.request(`${this.path}/snapshots`);
    return listMember(answer, 'snapshots').map(
      (r) => new Snapshot(this.http, withId(r, 'snapshot record'), this.id),
    );
  }

  async endpoints(): Promise<Endpoint[]> {
    return listMember<Endpoint>(await this.http.request(`${this.path}/endpoints`), 'endpoints');
  }

  async expose(port: number): Promise<string> {
    return textMember(await this.agent.request('/_quarnvale/ports', 'POST', { port }), 'url');
  }

  unexpose(port: number): Promise<unknown> {
    return this.agent.request(`/_quarnvale/ports/${enc(String(port))}`, 'DELETE');
  }

  async ports(): Promise<unknown> {
    return this.agent.request('/_quarnvale/ports');
  }

  #ndjson<T>(path: string, signal?: AbortSignal): AsyncGenerator<T> {
    return ndjsonStream<T>(() => this.http.raw(path, 'GET', undefined, undefined, signal), {
      signal,
    });
  }

  top(options: StreamOptions = {}): AsyncGenerator<unknown> {
    const q = query([
      ['follow', String(options.follow ?? true)],
      ['since', options.since],
    ]);
    return this.#ndjson(`${this.path}/metrics/stream${q}`, options.signal);
  }

  events(options: StreamOptions | string = {}): AsyncGenerator<unknown> {
    const o = typeof options === 'string' ? { since: options } : options;
    const q = query([
      ['stream', 'true'],
      ['follow', String(o.follow ?? false)],
      ['since', o.since],
    ]);
    return this.#ndjson(`${this.path}/events${q}`, o.signal);
  }

  terminal(options: TerminalOptions = {}): Promise<TerminalSocket> {
    return openTerminal(this.agent, '/_quarnvale/terminal', options);
  }

  // Further operations, none of which the desktop's screens call.

  async refresh(): Promise<this> {
    this.agent.drop();
    this.view = sandboxView(await this.http.request(this.path), this.id);
    return this;
  }

  async waitUntil(state: string, options: { timeout?: number | string } = {}): Promise<this> {
    const deadline =
      Date.now() +
      parseDuration(options.timeout ?? sdkLimits.runTimeoutSeconds) * sdkLimits.secondMs;
    for (;;) {
      await this.refresh();
      if (this.state === state) return this;
      if (this.state === 'failed')
        throw new QuarnvaleError(0, 'sandbox_failed', 'Sandbox entered failed state');
      if (Date.now() >= deadline)
        throw new QuarnvaleError(0, 'wait_timeout', `Sandbox did not reach ${state}`);
      await new Promise((r) => setTimeout(r, sdkLimits.secondMs / 10));
    }
  }

  async network(network: unknown): Promise<this> {
    this.agent.drop();
    this.view = sandboxView(
      await this.http.request(`${this.path}/network`, 'POST', { network }),
      this.id,
    );
    return this;
  }

  async lifetime(body: Record<string, unknown>): Promise<this> {
    this.view = sandboxView(
      await this.http.request(`${this.path}/lifetime`, 'POST', body),
      this.id,
    );
    return this;
  }
  keepAlive(keepAlive: boolean): Promise<this> {
    return this.lifetime({ keepAlive });
  }
  setTtl(ttl: number | string): Promise<this> {
    return this.lifetime({ ttl: parseDuration(ttl) });
  }
  setIdle(idle: number | string): Promise<this> {
    return this.lifetime({ idle: parseDuration(idle) });
  }

  why(): Promise<unknown> {
    return this.http.request(`${this.path}/why`);
  }
  metrics(since?: string): Promise<unknown> {
    return this.http.request(`${this.path}/metrics${query([['since', since]])}`);
  }

  async mcpUrl(): Promise<string> {
    return this.agent.mcpUrl();
  }
  async execLimitSeconds(): Promise<number | undefined> {
    return (await this.agent.token()).maxExecSeconds;
  }
  token(): Promise<SandboxToken> {
    return this.agent.token();
  }

  command(command: string | string[], options: StartOptions = {}): Promise<Process> {
    return startProcess(this.agent, command, {
      cwd: this.view.workdir,
      timeout: sdkLimits.runTimeoutSeconds,
      ...options,
    });
  }
  spawn(command: string | string[], options: StartOptions = {}): Promise<Process> {
    return startProcess(this.agent, command, { cwd: this.view.workdir, ...options });
  }
  async run(command: string | string[], options: StartOptions = {}): Promise<CommandResult> {
    return (await this.command(command, options)).result();
  }
  async stream(command: string | string[], options: StartOptions = {}): Promise<CommandStream> {
    return new CommandStream(await this.command(command, options));
  }

  async processes(): Promise<unknown[]> {
    return listMember(await this.agent.request('/_quarnvale/processes'), 'processes');
  }
  async process(id: string): Promise<Process> {
    const record = withId(
      await this.agent.request(`/_quarnvale/processes/${enc(id)}`),
      'process record',
    );
    return new Process(this.agent, record);
  }
  async killAll(): Promise<unknown> {
    await this.agent.require('version');
    return this.agent.request('/_quarnvale/processes/kill-all', 'POST');
  }

  logs(options: LogOptions = {}): AsyncGenerator<unknown> {
    return readLogs(this.agent, options);
  }

  async #kernel(language: string, context?: unknown): Promise<Kernel> {
    await this.agent.require('kernels');
    const view = withId(
      await this.agent.request('/_quarnvale/kernels', 'POST', { language, context }),
      'kernel record',
    );
    return new Kernel(this.agent, view);
  }
  python(context?: unknown): Promise<Kernel> {
    return this.#kernel('python', context);
  }
  javascript(context?: unknown): Promise<Kernel> {
    return this.#kernel('javascript', context);
  }
  async kernels(): Promise<unknown[]> {
    await this.agent.require('kernels');
    return listMember(await this.agent.request('/_quarnvale/kernels'), 'kernels');
  }

  async shell(options: Record<string, unknown> = {}): Promise<Shell> {
    await this.agent.require('version');
    const view = withId(
      await this.agent.request('/_quarnvale/shells', 'POST', {
        cwd: this.view.workdir,
        ...options,
      }),
      'shell record',
    );
    return new Shell(this.agent, view);
  }

  /** Runs the template's readiness check and exposes its preview port. */
  async preparePreview(): Promise<void> {
    const preview = this.view.templatePreview;
    if (!preview) return;
    try {
      if (this.state !== 'running') {
        throw new QuarnvaleError(0, 'template_not_ready', 'Template sandbox is not running', {
          sandboxId: this.id,
        });
      }
      const limit = Math.min(
        (await this.agent.token()).maxExecSeconds ?? 600,
        sdkLimits.templateStepTimeoutSeconds,
      );
      const result = await this.run(preview.check ?? 'true', {
        cwd: this.view.workdir,
        timeout: limit,
      });
      if (result.code !== 0) {
        throw new QuarnvaleError(0, 'template_not_ready', 'The template readiness check failed', {
          sandboxId: this.id,
          code: result.code,
          timedOut: result.timedOut,
        });
      }
      this.previewUrl = await this.expose(preview.port as number);
    } catch (error) {
      if (
        error instanceof QuarnvaleError &&
        error.code === 'template_not_ready' &&
        (error.details as { sandboxId?: string })?.sandboxId === this.id
      ) {
        throw error;
      }
      throw wrapPreparation(error, this.id, 'template_not_ready', 'Template preview setup failed');
    }
  }
}

/** A snapshot of a sandbox. */
export class Snapshot {
  declare readonly http: HttpApi;
  readonly record: { id: string; [member: string]: unknown };
  readonly sandboxId: string;

  constructor(http: HttpApi, record: { id: string }, sandboxId: string) {
    Object.defineProperty(this, 'http', { value: http, enumerable: false });
    this.record = record;
    this.sandboxId = sandboxId;
  }

  get id(): string {
    return this.record.id;
  }

  toJSON(): unknown {
    return this.record;
  }

  /** A new sandbox from this snapshot; the body is built as for a creation. */
  async fork(options: CreateOptions = {}): Promise<Sandbox> {
    const answer = await this.http.request(
      `/v1/snapshots/${enc(this.id)}/sandboxes`,
      'POST',
      creationBody(options),
      options.idempotencyKey ?? crypto.randomUUID(),
    );
    return new Sandbox(this.http, sandboxView(answer));
  }

  delete(): Promise<unknown> {
    return this.http.request(
      `/v1/sandboxes/${enc(this.sandboxId)}/snapshots/${enc(this.id)}`,
      'DELETE',
    );
  }
}
