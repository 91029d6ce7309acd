import { QuarnvaleError } from './errors';
import { headUntilAbort, listMember, textMember } from './http';
import type { Sandbox } from './sandbox';

const enc = (s: string) => encodeURIComponent(s);

type Data = string | Uint8Array | Blob | ReadableStream<Uint8Array>;

function asBody(data: Data): BodyInit {
  return (typeof data === 'string' ? new TextEncoder().encode(data) : data) as BodyInit;
}

/** File operations: through the agent while the sandbox runs, else from its stored data. */
export class Files {
  #sandbox: Sandbox;
  constructor(sandbox: Sandbox) {
    this.#sandbox = sandbox;
  }

  get #running(): boolean {
    return this.#sandbox.state === 'running';
  }
  get #agent() {
    return this.#sandbox.agent;
  }

  async write(path: string, data: Data): Promise<void> {
    if (this.#running) {
      await this.#agent.raw(`/_quarnvale/files/content?path=${enc(path)}`, {
        method: 'PUT',
        body: asBody(data),
      });
    } else {
      await this.#sandbox.http.transfer(
        `${this.#sandbox.path}/data/content?path=${enc(path)}`,
        'PUT',
        asBody(data),
      );
    }
  }

  /** The file's bytes as they arrive; the abort of `signal` fails the stream and cancels the body. */
  async readStream(path: string, signal?: AbortSignal): Promise<ReadableStream<Uint8Array>> {
    const head = this.#running
      ? this.#agent.raw(`/_quarnvale/files/content?path=${enc(path)}`, { signal })
      : this.#sandbox.http.transfer(
          `${this.#sandbox.path}/data/content?path=${enc(path)}`,
          'GET',
          undefined,
          signal,
        );
    const response = await headUntilAbort(head, signal);
    if (!response.body)
      throw new QuarnvaleError(0, 'file_interrupted', 'File response has no body');
    // Even a fetch function that ignores the signal cannot keep the body open past the abort.
    return signal
      ? response.body.pipeThrough(new TransformStream<Uint8Array, Uint8Array>(), { signal })
      : response.body;
  }

  async readBytes(path: string): Promise<Uint8Array> {
    return new Uint8Array(await new Response(await this.readStream(path)).arrayBuffer());
  }

  async read(path: string): Promise<string> {
    return new TextDecoder().decode(await this.readBytes(path));
  }

  async list(path = '.'): Promise<unknown[]> {
    const route = this.#running
      ? `/_quarnvale/files/list?path=${enc(path)}`
      : `${this.#sandbox.path}/data/list?path=${enc(path)}`;
    const answer = this.#running
      ? await this.#agent.request(route)
      : await this.#sandbox.http.request(route);
    return listMember(answer, 'files');
  }

  /** A listing's answer, unread: its body can be read as it arrives. */
  listAnswer(path = '.'): Promise<Response> {
    return this.#running
      ? this.#agent.raw(`/_quarnvale/files/list?path=${enc(path)}`)
      : this.#sandbox.http.transfer(`${this.#sandbox.path}/data/list?path=${enc(path)}`, 'GET');
  }

  stat(path: string): Promise<unknown> {
    return this.#running
      ? this.#agent.request(`/_quarnvale/files/stat?path=${enc(path)}`)
      : this.#sandbox.http.request(`${this.#sandbox.path}/data/stat?path=${enc(path)}`);
  }

  async exists(path: string): Promise<boolean> {
    try {
      await this.stat(path);
      return true;
    } catch (error) {
      if (error instanceof QuarnvaleError && error.status === 404) return false;
      throw error;
    }
  }

  mkdir(path: string): Promise<unknown> {
    return this.#agent.request('/_quarnvale/files/mkdir', 'POST', { path });
  }
  move(from: string, to: string): Promise<unknown> {
    return this.#agent.request('/_quarnvale/files/move', 'POST', { from, to });
  }
  delete(path: string): Promise<unknown> {
    return this.#agent.request(`/_quarnvale/files/content?path=${enc(path)}`, 'DELETE');
  }
  async find(pattern: string): Promise<string[]> {
    return listMember(
      await this.#agent.request('/_quarnvale/files/find', 'POST', { pattern }),
      'paths',
    );
  }
  async grep(pattern: string, options: Record<string, unknown> = {}): Promise<unknown[]> {
    return listMember(
      await this.#agent.request('/_quarnvale/files/grep', 'POST', { pattern, ...options }),
      'matches',
    );
  }
  replace(pattern: string, text: string, options: Record<string, unknown> = {}): Promise<unknown> {
    return this.#agent.request('/_quarnvale/files/replace', 'POST', { pattern, text, ...options });
  }
  async chmod(path: string, mode: number | string): Promise<unknown> {
    await this.#agent.require('version');
    return this.#agent.request('/_quarnvale/files/chmod', 'POST', { path, mode });
  }

  async url(path: string, method = 'GET'): Promise<Record<string, unknown>> {
    const answer = await this.#agent.request<Record<string, unknown>>(
      '/_quarnvale/files/token',
      'POST',
      { path, method },
    );
    return { ...answer, url: (await this.#agent.baseUrl()) + textMember(answer, 'url') };
  }

  /** JSON frames of changes under `path`, until the consumer stops. */
  async *watch(path: string): AsyncGenerator<unknown> {
    const pending: unknown[] = [];
    let ended = false;
    let failure: unknown = null;
    let wake: (() => void) | null = null;
    const poke = () => {
      const w = wake;
      wake = null;
      w?.();
    };
    const ws = await this.#agent.socket(`/_quarnvale/files/watch?path=${enc(path)}`, (socket) => {
      socket.addEventListener('message', (event: MessageEvent) => {
        try {
          if (typeof event.data !== 'string') throw new Error('binary');
          pending.push(JSON.parse(event.data));
          if (pending.length > 128) failure ??= new Error('File watch overflow');
        } catch {
          failure ??= new QuarnvaleError(0, 'agent_protocol', 'Invalid file watch frame');
        }
        if (failure) socket.close();
        poke();
      });
      socket.addEventListener('close', () => {
        ended = true;
        poke();
      });
    });
    try {
      for (;;) {
        if (failure) throw failure;
        if (pending.length) {
          yield pending.shift();
          continue;
        }
        if (ended) return;
        await new Promise<void>((r) => (wake = r));
      }
    } finally {
      ws.close();
    }
  }

  // Local-file operations need a local file system; their code loads on first use.
  async upload(local: string, remote: string, options?: Record<string, unknown>): Promise<unknown> {
    return (await import('./local-files')).upload(this.#sandbox, local, remote, options);
  }
  async download(
    remote: string,
    local: string,
    options?: Record<string, unknown>,
  ): Promise<unknown> {
    return (await import('./local-files')).download(this.#sandbox, remote, local, options);
  }
  async downloadTree(remote: string, local: string): Promise<unknown> {
    return (await import('./local-files')).downloadTree(this.#sandbox, remote, local);
  }
  async uploadDir(local: string, remote: string): Promise<unknown> {
    return (await import('./local-files')).uploadDir(this.#sandbox, local, remote);
  }
  async downloadDir(remote: string, local: string): Promise<unknown> {
    return (await import('./local-files')).downloadDir(this.#sandbox, remote, local);
  }
  async sync(local: string, remote: string): Promise<{ uploaded: string[]; unchanged: string[] }> {
    return (await import('./local-files')).sync(this.#sandbox, local, remote);
  }
  async localStat(local: string): Promise<unknown> {
    return (await import('./local-files')).localStat(local);
  }
}
