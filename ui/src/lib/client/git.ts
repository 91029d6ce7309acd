import { QuarnvaleError } from './errors';
import { sdkLimits } from './limits';
import type { CommandResult } from './frames';
import type { Sandbox } from './sandbox';

// Git runs inside the sandbox with a configuration that cannot reach out to
// helpers, hooks or redirects the repository might bring along.
const HARDENED = [
  '-c', 'credential.helper=',
  '-c', 'core.hooksPath=/dev/null',
  '-c', 'http.followRedirects=false',
  '-c', 'protocol.file.allow=never',
  '-c', 'core.askPass=',
];
const CLEAN_ENV = 'unset GIT_TRACE GIT_TRACE_PACKET GIT_TRACE_CURL GIT_CURL_VERBOSE GIT_ASKPASS SSH_ASKPASS;';

function quote(s: string): string {
  return `'${s.replace(/'/g, `'\\''`)}'`;
}

function redact(text: string, token?: string): string {
  return token ? text.split(token).join('***') : text;
}

export interface GitOptions {
  repo?: string;
  token?: string;
  timeout?: number;
}

export class Git {
  #sandbox: Sandbox;
  repo = 'repo';
  constructor(sandbox: Sandbox) {
    this.#sandbox = sandbox;
  }

  async #git(sub: string, args: string[], options: GitOptions = {}, timeout: number = sdkLimits.runTimeoutSeconds): Promise<CommandResult> {
    const helper = options.token
      ? ['-c', `credential.helper=!f() { echo username=x-access-token; echo "password=$QV_GIT_TOKEN"; }; f`]
      : [];
    const env = options.token ? `QV_GIT_TOKEN=${quote(options.token)} ` : '';
    const script = `${CLEAN_ENV} ${env}git ${[...HARDENED, ...helper, sub, ...args].map(quote).join(' ')}`;
    const cwd = options.repo ?? this.repo;
    const result = await this.#sandbox.run(['sh', '-c', script], { cwd: sub === 'clone' ? this.#sandbox.view.workdir : cwd, timeout });
    result.stdout = redact(result.stdout, options.token);
    result.stderr = redact(result.stderr, options.token);
    if (result.stdoutTruncated) {
      throw new QuarnvaleError(0, 'git_output_truncated', 'Git stdout exceeded the capture budget; parsed output is incomplete', { raw: result });
    }
    if (result.code !== 0) throw new QuarnvaleError(0, 'git_failed', `git ${sub} failed: ${result.stderr}`, { raw: result });
    return result;
  }

  async clone(url: string, options: GitOptions & { path?: string; branch?: string } = {}): Promise<CommandResult> {
    const path = options.path ?? this.repo;
    const args = [...(options.branch ? ['--branch', options.branch] : []), '--', url, path];
    const result = await this.#git('clone', args, options, options.timeout ?? sdkLimits.gitTimeoutSeconds);
    this.repo = path;
    return result;
  }
  async status(options: GitOptions = {}): Promise<string> {
    return (await this.#git('status', ['--porcelain=v1'], options)).stdout;
  }
  async diff(args: string[] = [], options: GitOptions = {}): Promise<string> {
    return (await this.#git('diff', args, options)).stdout;
  }
  async branch(name?: string, options: GitOptions = {}): Promise<string> {
    return (await this.#git('branch', name ? [name] : ['--show-current'], options)).stdout.trim();
  }
  async checkout(ref: string, options: GitOptions = {}): Promise<void> {
    await this.#git('checkout', [ref], options);
  }
  async add(paths: string[] = ['.'], options: GitOptions = {}): Promise<void> {
    await this.#git('add', ['--', ...paths], options);
  }
  async commit(message: string, options: GitOptions = {}): Promise<string> {
    return (await this.#git('commit', ['-m', message], options)).stdout;
  }
  async push(options: GitOptions & { remote?: string; branch?: string } = {}): Promise<void> {
    await this.#git('push', [options.remote ?? 'origin', ...(options.branch ? [options.branch] : [])], options, options.timeout ?? sdkLimits.gitTimeoutSeconds);
  }
  async pull(options: GitOptions & { remote?: string; branch?: string } = {}): Promise<void> {
    await this.#git('pull', [options.remote ?? 'origin', ...(options.branch ? [options.branch] : [])], options, options.timeout ?? sdkLimits.gitTimeoutSeconds);
  }
  async log(count = 20, options: GitOptions = {}): Promise<{ hash: string; subject: string }[]> {
    const out = (await this.#git('log', [`-n${count}`, '--format=%H%x09%s'], options)).stdout;
    return out
      .split('\n')
      .filter(Boolean)
      .map((line) => {
        const tab = line.indexOf('\t');
        return { hash: line.slice(0, tab), subject: line.slice(tab + 1) };
      });
  }
}
