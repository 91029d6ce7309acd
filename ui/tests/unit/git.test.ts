// Git in a stand-in sandbox against a real smart-HTTP remote that wants a token.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { startStandin, type Standin } from '../e2e/harness';
import { startGitServer, type GitServer } from './git-server';
import { QuarnvaleClient, type Sandbox } from '../../src/lib/client';

const TOKEN = 'tok-5ecret-Zq9';
const REMOTE_HOST = 'https://git.example.test';
let standin: Standin;
let remote: GitServer;
let client: QuarnvaleClient;

// Real processes on a loaded machine: generous time for each case.
vi.setConfig({ testTimeout: 60_000 });

beforeAll(async () => {
  [standin, remote] = await Promise.all([startStandin(), startGitServer(TOKEN)]);
  // The HTTPS host of the wasm tests is the loopback remote; everything else goes out unchanged.
  const fetchFn = (input: RequestInfo | URL, init?: RequestInit) => {
    const url = String(input);
    return fetch(
      url.startsWith(REMOTE_HOST) ? remote.url + url.slice(REMOTE_HOST.length) : url,
      init,
    );
  };
  client = new QuarnvaleClient({ url: standin.url, key: standin.key, fetch: fetchFn });
}, 60_000);
afterAll(async () => {
  await Promise.all([standin?.stop(), remote?.close()]);
});

async function sandbox(): Promise<Sandbox> {
  const s = await client.sandbox({ idempotencyKey: crypto.randomUUID() });
  await s.files.write('.gitconfig', '[user]\n\tname = t\n\temail = t@example.test\n');
  return s;
}
const logText = () => standin.entries().filter((e) => !String(e.path).endsWith('/stdin'));

describe('git with a token', () => {
  let s: Sandbox;
  beforeAll(async () => {
    s = await sandbox();
  });

  it('clones through a helper bound to the remote host; the token is in no command, record or request but its input', async () => {
    await s.git.clone(`${remote.url}/repo.git`, { token: TOKEN });
    expect(await s.files.read('repo/README')).toBe('hello\n');
    expect(remote.seen.some((r) => r.authorization?.startsWith('Basic '))).toBe(true);

    const records = JSON.stringify(await s.processes());
    expect(records).toContain(`credential.${remote.url}.helper=`);
    expect(records).toContain('credential.helper=');
    expect(records).not.toContain(TOKEN);
    expect(JSON.stringify(logText())).not.toContain(TOKEN);
    const stdin = standin
      .entries()
      .filter((e) => String(e.path).endsWith('/stdin') && e.method === 'POST');
    expect(stdin.map((e) => e.body)).toEqual([`${TOKEN}\n`]);
    expect(await s.files.read('repo/.git/config')).not.toMatch(/credential|tok-/);
  });

  it('works in the clone: status, add, commit, log, branch, checkout, diff, push and pull', async () => {
    await s.files.write('repo/new.txt', 'new\n');
    expect(await s.git.status()).toBe('?? new.txt\n');
    await s.git.add(['new.txt']);
    await s.git.commit('second');
    expect((await s.git.log(5)).map((c) => c.subject)).toEqual(['second', 'first']);
    expect(await s.git.branch()).toBe('main');
    await s.git.push({ token: TOKEN });
    expect(remote.git('--git-dir=repo.git', 'log', '--format=%s', 'main')).toBe('second\nfirst\n');
    await s.git.branch('topic');
    await s.git.checkout('topic');
    expect(await s.git.branch()).toBe('topic');
    await s.files.write('repo/README', 'changed\n');
    expect(await s.git.diff()).toContain('+changed');
    await s.git.checkout('main');
    await expect(
      s.git.pull({ remote: 'origin', branch: 'main', token: TOKEN }),
    ).resolves.toBeUndefined();
    expect(JSON.stringify(logText())).not.toContain(TOKEN);
  });

  it('checkout takes a ref only: a file name is refused and the change kept; a branch known only on the remote still checks out', async () => {
    remote.git('--git-dir=repo.git', 'branch', '-f', 'remote-only', 'main');
    const x = await sandbox();
    await x.git.clone(`${remote.url}/repo.git`, { token: TOKEN });
    await x.git.checkout('remote-only');
    expect(await x.git.branch()).toBe('remote-only');
    await x.files.write('repo/README', 'unsaved work\n');
    const error = await x.git.checkout('README').catch((e) => e);
    expect(error).toMatchObject({ status: 0, code: 'git_failed' });
    expect(await x.files.read('repo/README')).toBe('unsaved work\n');
  });

  it('clones a repository that lies in the sandbox itself', async () => {
    await s.git.clone(`${s.view.workdir}/repo`, { path: 'local-copy' });
    expect(await s.files.read('local-copy/new.txt')).toBe('new\n');
    expect((await s.git.log(5)).map((c) => c.subject)).toEqual(['second', 'first']);
  });

  it.each([
    {
      name: 'without the token',
      call: (x: Sandbox) => x.git.clone(`${remote.url}/repo.git`, { path: 'anon' }),
      message:
        /^git clone failed: .*(Authentication|could not read Username|terminal prompts disabled)/s,
    },
    {
      name: 'outside a repository',
      call: (x: Sandbox) => x.git.status({ repo: '.' }),
      message: /^git status failed: fatal: not a git repository/,
    },
    // Git says this on standard output alone, with an empty standard error.
    {
      name: 'with nothing to commit',
      call: async (x: Sandbox) =>
        x.git.clone(`${remote.url}/repo.git`, { token: TOKEN }).then(() => x.git.commit('empty')),
      message: /^git commit failed: .*nothing to commit/s,
    },
  ])('fails $name with git_failed and the reason git gives', async ({ call, message }) => {
    const error = await call(await sandbox()).catch((e) => e);
    expect(error).toMatchObject({
      status: 0,
      code: 'git_failed',
      details: { raw: { code: expect.any(Number) } },
    });
    expect(error.message).toMatch(message);
  });

  it('refuses a token of more than one line before anything runs', async () => {
    await expect(s.git.push({ token: `${TOKEN}\nurl=https://elsewhere.test` })).rejects.toThrow(
      TypeError,
    );
  });

  // A refspec in place of a branch would delete what it names on the remote
  // (":x") or replace a local branch from it ("main:main"), with the token.
  const NOT_A_BRANCH = 'A git branch is a branch name, not a refspec or revision';
  it.each([
    {
      name: 'a ref that git would read as an option',
      call: (x: Sandbox) => x.git.checkout('-q'),
      message: 'A git ref does not start with "-"',
    },
    {
      name: 'a branch that git would read as an option',
      call: (x: Sandbox) => x.git.push({ branch: '--force' }),
      message: 'A git ref does not start with "-"',
    },
    {
      name: 'a remote that git would read as an option',
      call: (x: Sandbox) => x.git.pull({ remote: '--rebase' }),
      message: 'A git remote name does not start with "-"',
    },
    {
      name: 'a push deleting a remote branch',
      call: (x: Sandbox) => x.git.push({ branch: ':doomed', token: TOKEN, repo: 'repo' }),
      message: NOT_A_BRANCH,
    },
    {
      name: 'a push deleting a remote tag',
      call: (x: Sandbox) => x.git.push({ branch: ':refs/tags/t1', token: TOKEN, repo: 'repo' }),
      message: NOT_A_BRANCH,
    },
    {
      name: 'a push to another remote branch',
      call: (x: Sandbox) => x.git.push({ branch: 'topic:doomed', token: TOKEN, repo: 'repo' }),
      message: NOT_A_BRANCH,
    },
    {
      name: 'a pull into a local branch',
      call: (x: Sandbox) => x.git.pull({ branch: 'doomed:topic', token: TOKEN, repo: 'repo' }),
      message: NOT_A_BRANCH,
    },
  ])('refuses $name before anything runs', async ({ call, message }) => {
    remote.git('--git-dir=repo.git', 'branch', '-f', 'doomed', 'main');
    remote.git('--git-dir=repo.git', 'tag', '-f', 't1', 'main');
    const before = standin.log().length;
    const error = await call(s).catch((e) => e);
    expect(error).toBeInstanceOf(TypeError);
    expect(error.message).toBe(message);
    expect(
      standin
        .log()
        .slice(before)
        .filter((e) => e.path.endsWith('/_quarnvale/processes')),
    ).toEqual([]);
    expect(
      remote.git(
        '--git-dir=repo.git',
        'for-each-ref',
        '--format=%(refname)',
        'refs/heads/doomed',
        'refs/tags/t1',
      ),
    ).toBe('refs/heads/doomed\nrefs/tags/t1\n');
  });
});

describe('git in a wasm sandbox', () => {
  it('reaches an HTTPS remote through the bridge, which the library stops afterwards', async () => {
    const s = await sandbox();
    // The stand-in runs no wasm isolation; the client is told this sandbox is one.
    s.view = { ...s.view, isolation: 'wasm' };
    const before = remote.seen.length;
    await s.git.clone(`${REMOTE_HOST}/repo.git`, { token: TOKEN });
    expect(await s.files.read('repo/README')).toMatch(/hello/);
    const through = remote.seen.slice(before);
    expect(through[0].path).toBe('/repo.git/info/refs?service=git-upload-pack');
    expect(
      through.some(
        (r) =>
          r.authorization === `Basic ${Buffer.from(`x-access-token:${TOKEN}`).toString('base64')}`,
      ),
    ).toBe(true);
    expect(await s.files.read('repo/.git/config')).toContain(`url = ${REMOTE_HOST}/repo.git`);

    await s.files.write('repo/wasm.txt', 'from wasm\n');
    await s.git.add();
    await s.git.commit('from wasm');
    await s.git.push({ token: TOKEN });
    expect(remote.git('--git-dir=repo.git', 'log', '-1', '--format=%s', 'main')).toBe(
      'from wasm\n',
    );

    const processes = (await s.processes()) as { command: unknown; running: boolean }[];
    const bridges = processes.filter((p) => JSON.stringify(p.command).startsWith('["python3"'));
    expect(bridges).toHaveLength(2);
    expect(bridges.every((p) => !p.running)).toBe(true);
    expect(JSON.stringify(processes)).not.toContain(TOKEN);
  });
});
