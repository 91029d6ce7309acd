import { asRecord, withId } from './answers';
import { creationBody, type CreateOptions } from './creation';
import { QuarnvaleError, wrapPreparation } from './errors';
import { HttpApi, listMember, type ClientOptions } from './http';
import { sdkLimits } from './limits';
import { Sandbox, sandboxView } from './sandbox';
import type { CommandResult } from './frames';

export type { CreateOptions } from './creation';

/** The entry object of the client library. */
export class QuarnvaleClient {
  #http: HttpApi;

  constructor(options: ClientOptions) {
    this.#http = new HttpApi(options);
  }

  async sandboxes(
    query: Record<string, unknown> = {},
    options: { signal?: AbortSignal } = {},
  ): Promise<Sandbox[]> {
    const parts: string[] = [];
    for (const [k, v] of Object.entries(query)) {
      if (v === undefined) continue;
      const text = k === 'labels' ? JSON.stringify(v) : String(v);
      parts.push(`${encodeURIComponent(k)}=${encodeURIComponent(text)}`);
    }
    const path = `/v1/sandboxes${parts.length ? `?${parts.join('&')}` : ''}`;
    const answer = await this.#http.request(path, 'GET', undefined, undefined, options.signal);
    return listMember(answer, 'sandboxes').map(
      (view) => new Sandbox(this.#http, sandboxView(view)),
    );
  }

  /** Gets by id, looks up by name, or creates, depending on the argument. */
  async sandbox(
    subject: string | CreateOptions,
    options: { wake?: boolean } = {},
  ): Promise<Sandbox> {
    if (typeof subject === 'string') {
      const view = sandboxView(
        await this.#http.request(`/v1/sandboxes/${encodeURIComponent(subject)}`),
      );
      return this.#maybeWake(new Sandbox(this.#http, view), options.wake ?? true);
    }
    const keys = Object.keys(subject);
    if (typeof subject.name === 'string' && keys.every((k) => k === 'name' || k === 'wake')) {
      const [first] = await this.sandboxes({ name: subject.name });
      if (!first) throw new QuarnvaleError(404, 'not_found', 'No sandbox with that name');
      return this.#maybeWake(first, options.wake ?? subject.wake ?? true);
    }
    return this.#create(subject);
  }

  async #maybeWake(sandbox: Sandbox, wake: boolean): Promise<Sandbox> {
    if (wake && (sandbox.state === 'sleeping' || sandbox.state === 'resting')) await sandbox.wake();
    return sandbox;
  }

  /** `made` learns of the sandbox as soon as it exists, before its preparation can fail. */
  async #create(subject: CreateOptions, made?: (sandbox: Sandbox) => void): Promise<Sandbox> {
    const input = subject.repo ? await this.#repoDefaults(subject) : subject;
    const body = creationBody(input);
    const view = sandboxView(
      await this.#http.request(
        '/v1/sandboxes',
        'POST',
        body,
        subject.idempotencyKey ?? crypto.randomUUID(),
      ),
    );
    const sandbox = new Sandbox(this.#http, view);
    made?.(sandbox);
    if (subject.repo) {
      try {
        await untilRunning(sandbox);
        await sandbox.git.clone(subject.repo, { branch: subject.branch, token: subject.token });
      } catch (error) {
        throw wrapPreparation(error, sandbox.id, 'repo_failed', 'Repository preparation failed');
      }
    }
    if (subject.template && subject.start !== false && view.templatePreview)
      await sandbox.preparePreview();
    return sandbox;
  }

  async #repoDefaults(subject: CreateOptions): Promise<CreateOptions> {
    const out = { ...subject };
    if (out.image || out.template || out.snapshot) return out;
    if (out.isolation && out.isolation !== 'container' && out.isolation !== 'wasm') return out;
    if (out.isolation === 'wasm') {
      out.packages = [...(out.packages ?? []), 'git'];
      return out;
    }
    const project = await this.project();
    const isolation = out.isolation ?? project.defaults?.isolation;
    if (isolation === 'container' && project.defaults?.repoImage)
      out.image = project.defaults.repoImage;
    if (isolation === 'wasm') out.packages = [...(out.packages ?? []), 'git'];
    return out;
  }

  async templates(): Promise<{ name: string }[]> {
    return listMember(await this.#http.request('/v1/templates'), 'templates');
  }

  async project(): Promise<{
    defaults?: { isolation?: string; repoImage?: string };
    [k: string]: unknown;
  }> {
    return asRecord(await this.#http.request('/v1/project'), 'project record');
  }

  async webhook(body: Record<string, unknown>): Promise<Webhook> {
    const { secret, ...view } = withId<{ id: string; secret?: string }>(
      await this.#http.request('/v1/webhooks', 'POST', body),
      'webhook record',
    );
    return new Webhook(this.#http, view as { id: string }, secret);
  }

  async webhooks(): Promise<unknown[]> {
    return listMember(await this.#http.request('/v1/webhooks'), 'webhooks');
  }

  /** Creates a sandbox from an image, runs one command, and deletes the sandbox. */
  async run(image: string, command: string | string[], options: CreateOptions = {}) {
    // Deleted by the id its creation answered, whatever its view says later.
    let made: string | undefined;
    try {
      const sandbox = await this.#create({ ...options, image }, (s) => (made = s.id));
      await untilRunning(sandbox);
      return await sandbox.run(command);
    } finally {
      if (made !== undefined) await this.#delete(made);
    }
  }

  async #delete(id: string): Promise<void> {
    await this.#http.request(`/v1/sandboxes/${encodeURIComponent(id)}`, 'DELETE').catch(() => {});
  }

  /** Builds a template from a definition; the build sandbox is removed unless every step succeeded. */
  async template(name: string, definition: TemplateDefinition): Promise<Template> {
    // What the server keeps as the plan: the definition less what only the build needs.
    const { copy = {}, files = {}, preview, ...plan } = definition;
    const { from = {}, run = [], ready, start } = definition;
    let made: string | undefined;
    let ok = false;
    try {
      const sandbox = await this.#create(from, (s) => (made = s.id));
      await untilRunning(sandbox);
      const limit = Math.min(
        (await sandbox.token()).maxExecSeconds ?? sdkLimits.templateStepTimeoutSeconds,
        sdkLimits.templateStepTimeoutSeconds,
      );
      await writeFiles(sandbox, files);
      for (const [local, remote] of Object.entries(copy)) {
        const isDir = ((await sandbox.files.localStat(local)) as { isDirectory: boolean })
          .isDirectory;
        await (isDir
          ? sandbox.files.uploadDir(local, remote)
          : sandbox.files.upload(local, remote));
      }
      for (const step of [...run, ...(ready ? [ready] : [])]) {
        const result = await sandbox.run(step, { timeout: limit });
        if (result.code !== 0) throw templateFailed(result);
      }
      const snapshot = await sandbox.snapshot();
      await sandbox.stop();
      const answer = await this.#http.request(
        `/v1/templates/${encodeURIComponent(name)}/versions`,
        'POST',
        {
          snapshot: snapshot.id,
          start,
          preview,
          plan,
        },
      );
      // The version is recorded and rests on the build's snapshot: the build
      // sandbox stays even when the answer itself cannot be read.
      ok = true;
      return new Template(answer);
    } finally {
      if (!ok && made !== undefined) await this.#delete(made);
    }
  }
}

/**
 * A creation may be answered while the sandbox is still being made, before its
 * agent can take requests: wait for it to run before the first one.
 */
async function untilRunning(sandbox: Sandbox): Promise<void> {
  if (sandbox.state !== 'running') await sandbox.waitUntil('running');
}

/** Writes the files of a template, each directory made before what it holds. */
async function writeFiles(
  sandbox: Sandbox,
  files: Record<string, string | Uint8Array>,
): Promise<void> {
  const depth = (path: string) => path.split('/').length;
  const made = new Set<string>();
  for (const path of Object.keys(files).sort((a, b) => depth(a) - depth(b))) {
    const parent = path.split('/').slice(0, -1).join('/');
    if (parent && !made.has(parent)) {
      await sandbox.files.mkdir(parent);
      made.add(parent);
    }
    await sandbox.files.write(path, files[path]);
  }
}

function templateFailed(result: CommandResult): QuarnvaleError {
  const how = result.timedOut
    ? `timed out after ${result.durationMs} ms`
    : result.code === null
      ? 'ended by a signal'
      : `exit ${result.code}`;
  return new QuarnvaleError(
    0,
    'template_failed',
    `Template command failed (${how}): ${result.stderr}`,
    { raw: result },
  );
}

export interface TemplateDefinition {
  from?: CreateOptions;
  files?: Record<string, string | Uint8Array>;
  /** Local path to sandbox path; a directory is sent as an archive. */
  copy?: Record<string, string>;
  run?: (string | string[])[];
  ready?: string | string[];
  start?: unknown;
  preview?: unknown;
  [member: string]: unknown;
}

interface TemplateVersion {
  id: string;
  name: string;
  version: number;
  rebuild?: boolean;
  [member: string]: unknown;
}

/** One built version of a template, as the server recorded it. */
export class Template {
  readonly id: string;
  readonly name: string;
  readonly version: number;
  readonly rebuild: boolean;
  constructor(answer: unknown) {
    const version = withId<TemplateVersion>(answer, 'template version');
    if (typeof version.name !== 'string' || typeof version.version !== 'number')
      throw new TypeError('The answer holds no template version');
    this.id = version.id;
    this.name = version.name;
    this.version = version.version;
    this.rebuild = !!version.rebuild;
  }
}

export class Webhook {
  #http: HttpApi;
  readonly view: { id: string; [k: string]: unknown };
  declare readonly secret: string | undefined;
  constructor(http: HttpApi, view: { id: string }, secret?: string) {
    this.#http = http;
    this.view = view;
    Object.defineProperty(this, 'secret', { value: secret, enumerable: false });
  }
  get id(): string {
    return this.view.id;
  }
  delete(): Promise<unknown> {
    return this.#http.request(`/v1/webhooks/${encodeURIComponent(this.id)}`, 'DELETE');
  }
  async deadletters(): Promise<unknown[]> {
    return listMember(
      await this.#http.request(`/v1/webhooks/${encodeURIComponent(this.id)}/deadletters`),
      'deliveries',
    );
  }
}
