import { QuarnvaleError } from './errors';
import { GitBridge } from './git-bridge';
import { sdkLimits } from './limits';
import type { CommandResult } from './frames';
import type { Sandbox } from './sandbox';

// Git runs inside the sandbox with a configuration that cannot reach out to
// helpers, hooks or redirects the repository might bring along.
const HARDENED = [
  '-c',
  'credential.helper=',
  '-c',
  'core.hooksPath=/dev/null',
  '-c',
  'http.followRedirects=false',
  '-c',
  'core.askPass=',
];
const TRACE_VARIABLES = [
  'GIT_TRACE',
  'GIT_TRACE2',
  'GIT_TRACE2_EVENT',
  'GIT_TRACE2_PERF',
  'GIT_TRACE_PACKET',
  'GIT_TRACE_PACK_ACCESS',
  'GIT_TRACE_PERFORMANCE',
  'GIT_TRACE_SETUP',
  'GIT_TRACE_SHALLOW',
  'GIT_TRACE_REFS',
  'GIT_TRACE_CURL',
  'GIT_CURL_VERBOSE',
  'GIT_ASKPASS',
  'SSH_ASKPASS',
  'GIT_CONFIG_PARAMETERS',
  'GIT_CONFIG_COUNT',
];
const CLEAN_ENV = `unset ${TRACE_VARIABLES.join(' ')}; export GIT_TERMINAL_PROMPT=0;`;
// The token arrives as the first line of standard input, so it is in no
// command text, argument list or process record; the helper reads it from the
// environment of this one git process and answers only "get".
const READ_TOKEN = 'IFS= read -r QV_GIT_TOKEN; export QV_GIT_TOKEN;';
const HELPER = `!f() { test "$1" = get || return 0; echo username=x-access-token; printf 'password=%s\\n' "$QV_GIT_TOKEN"; }; f`;

function quote(s: string): string {
  return `'${s.replace(/'/g, `'\\''`)}'`;
}

function redact(text: string, token?: string): string {
  return token ? text.split(token).join('***') : text;
}

/** A remote or ref that git would read as an option never reaches it. */
function notOption(value: string, what: 'remote name' | 'ref'): string {
  if (value.startsWith('-')) throw new TypeError(`A git ${what} does not start with "-"`);
  return value;
}

/** A leading "+" in a refspec forces the update, which push and pull never do. */
function notForced(branch: string): string {
  if (branch.startsWith('+'))
    throw new TypeError('A git branch to push or pull does not start with "+"');
  return branch;
}

// What no ref name may hold (git's own rules for ref names): refspec and
// revision syntax above all, so ":x" cannot delete a remote branch, "a:b"
// cannot write to another one, and "*" cannot widen a push to many.
const NOT_IN_REF = /[\x00-\x20\x7f~^:?*[\\]|\.\.|@\{|\/\/|^\/|\/$|\.$|(^|\/)\.|\.lock(\/|$)|^@$/;

/** A branch (or tag) given by name: never an option, a refspec or a revision. */
function branchName(value: string): string {
  notOption(value, 'ref');
  if (NOT_IN_REF.test(value))
    throw new TypeError('A git branch is a branch name, not a refspec or revision');
  return value;
}

/** scheme://host[:port] of an HTTP(S) remote, else undefined. */
function webOrigin(url: string): string | undefined {
  try {
    const u = new URL(url);
    return u.protocol === 'https:' || u.protocol === 'http:'
      ? `${u.protocol}//${u.host}`
      : undefined;
  } catch {
    return undefined;
  }
}

export interface GitOptions {
  repo?: string;
  token?: string;
  timeout?: number;
}

interface RemoteOptions extends GitOptions {
  remote?: string;
  branch?: string;
}

interface Invocation {
  sub: string;
  args: string[];
  options: GitOptions;
  timeout: number;
  cwd?: string;
  /** The remote URL, for the credential helper and the bridge. */
  url?: string;
}

export class Git {
  #sandbox: Sandbox;
  repo = 'repo';
  constructor(sandbox: Sandbox) {
    this.#sandbox = sandbox;
  }

  #cwd(options: GitOptions): string {
    return options.repo ?? this.repo;
  }

  async #exec(inv: Invocation, config: string[] = []): Promise<CommandResult> {
    const { sub, args, options, timeout } = inv;
    const token = options.token;
    if (token !== undefined && (typeof token !== 'string' || /[\r\n\0]/.test(token)))
      throw new TypeError('A git token is one line of text');
    const script = `${CLEAN_ENV} ${token ? READ_TOKEN : ''} exec git ${[...HARDENED, ...config, sub, ...args].map(quote).join(' ')}`;
    const result = await this.#sandbox.run(['sh', '-c', script], {
      cwd: inv.cwd ?? this.#cwd(options),
      timeout,
      ...(token ? { stdin: `${token}\n` } : {}),
    });
    result.stdout = redact(result.stdout, token);
    result.stderr = redact(result.stderr, token);
    return result;
  }

  /** Runs one git command, through a bridge when a wasm sandbox reaches an HTTPS remote. */
  async #git(inv: Invocation): Promise<CommandResult> {
    const origin = inv.url ? webOrigin(inv.url) : undefined;
    let bridge: GitBridge | null = null;
    const config: string[] = [];
    let helperOrigin = origin;
    if (origin?.startsWith('https:') && this.#sandbox.isolation === 'wasm') {
      bridge = await GitBridge.start(
        this.#sandbox,
        origin,
        inv.options.timeout ?? sdkLimits.gitTimeoutSeconds,
      );
      config.push('-c', `url.${bridge.url}/.insteadOf=${origin}/`);
      helperOrigin = bridge.url;
    }
    if (inv.options.token && helperOrigin)
      config.push('-c', `credential.${helperOrigin}.helper=${HELPER}`);
    let result: CommandResult;
    try {
      result = await this.#exec(inv, config);
    } finally {
      await bridge?.close();
    }
    if (bridge?.failure) throw bridge.failure;
    if (result.stdoutTruncated) {
      throw new QuarnvaleError(
        0,
        'git_output_truncated',
        'Git stdout exceeded the capture budget; parsed output is incomplete',
        { raw: result },
      );
    }
    // Git tells some failures on standard output alone ("nothing to commit").
    const reason = result.stderr.trim() ? result.stderr : result.stdout;
    if (result.code !== 0)
      throw new QuarnvaleError(0, 'git_failed', `git ${inv.sub} failed: ${reason}`, {
        raw: result,
      });
    return result;
  }

  #local(sub: string, args: string[], options: GitOptions): Promise<CommandResult> {
    return this.#git({
      sub,
      args,
      options,
      timeout: options.timeout ?? sdkLimits.runTimeoutSeconds,
    });
  }

  /** The URL git will use for a remote name (or the remote itself when it is a URL). */
  async #remoteUrl(remote: string, options: GitOptions, push: boolean): Promise<string> {
    if (remote.includes('://')) return remote;
    const args = ['get-url', ...(push ? ['--push'] : []), remote];
    return (await this.#local('remote', args, { repo: options.repo })).stdout.trim();
  }

  async #network(sub: 'push' | 'pull', options: RemoteOptions): Promise<CommandResult> {
    const remote = notOption(options.remote ?? 'origin', 'remote name');
    if (options.branch) branchName(notForced(options.branch));
    const needsUrl = !!options.token || this.#sandbox.isolation === 'wasm';
    const url = needsUrl ? await this.#remoteUrl(remote, options, sub === 'push') : undefined;
    const args = [remote, ...(options.branch ? [options.branch] : [])];
    return this.#git({
      sub,
      args,
      options,
      url,
      timeout: options.timeout ?? sdkLimits.gitTimeoutSeconds,
    });
  }

  async clone(
    url: string,
    options: GitOptions & { path?: string; branch?: string } = {},
  ): Promise<CommandResult> {
    const path = options.path ?? this.repo;
    if (options.branch) branchName(options.branch);
    const args = [...(options.branch ? ['--branch', options.branch] : []), '--', url, path];
    const result = await this.#git({
      sub: 'clone',
      args,
      options,
      url,
      cwd: this.#sandbox.view.workdir,
      timeout: options.timeout ?? sdkLimits.gitTimeoutSeconds,
    });
    this.repo = path;
    return result;
  }
  async status(options: GitOptions = {}): Promise<string> {
    return (await this.#local('status', ['--porcelain=v1'], options)).stdout;
  }
  async diff(args: string[] = [], options: GitOptions = {}): Promise<string> {
    return (await this.#local('diff', args, options)).stdout;
  }
  async branch(name?: string, options: GitOptions = {}): Promise<string> {
    return (
      await this.#local('branch', name ? [branchName(name)] : ['--show-current'], options)
    ).stdout.trim();
  }
  async checkout(ref: string, options: GitOptions = {}): Promise<void> {
    // The "--" makes git read the value as a ref alone: a file name would
    // otherwise restore that file over uncommitted changes.
    await this.#local('checkout', [notOption(ref, 'ref'), '--'], options);
  }
  async add(paths: string[] = ['.'], options: GitOptions = {}): Promise<void> {
    await this.#local('add', ['--', ...paths], options);
  }
  async commit(message: string, options: GitOptions = {}): Promise<string> {
    return (await this.#local('commit', ['-m', message], options)).stdout;
  }
  async push(options: RemoteOptions = {}): Promise<void> {
    await this.#network('push', options);
  }
  async pull(options: RemoteOptions = {}): Promise<void> {
    await this.#network('pull', options);
  }
  async log(count = 20, options: GitOptions = {}): Promise<{ hash: string; subject: string }[]> {
    const out = (await this.#local('log', [`-n${count}`, '--format=%H%x09%s'], options)).stdout;
    return out
      .split('\n')
      .filter(Boolean)
      .map((line) => {
        const tab = line.indexOf('\t');
        return { hash: line.slice(0, tab), subject: line.slice(tab + 1) };
      });
  }
}
