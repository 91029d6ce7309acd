// Operations that create a sandbox and then talk to its agent, against a
// stand-in whose new sandboxes stay "starting" for a while and whose agents
// refuse requests meanwhile, as a real server's do.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { startStandin, type Standin } from '../e2e/harness';
import { startGitServer, type GitServer } from './git-server';
import { QuarnvaleClient } from '../../src/lib/client';

let standin: Standin;
let remote: GitServer;
let client: QuarnvaleClient;

vi.setConfig({ testTimeout: 60_000 });

beforeAll(async () => {
  [standin, remote] = await Promise.all([
    startStandin({ QUARNVALE_STANDIN_BOOT_DELAY: '1.5' }),
    startGitServer(),
  ]);
  client = new QuarnvaleClient({ url: standin.url, key: standin.key });
}, 60_000);
afterAll(async () => {
  await Promise.all([standin?.stop(), remote?.close()]);
});

type Entry = { method: string; path: string };
const requests = () => standin.log() as Entry[];
const created = (from: number) => {
  const ids = requests()
    .slice(from)
    .filter((e) => e.method === 'DELETE' || e.method === 'GET')
    .map((e) => /^\/v1\/sandboxes\/([^/?]+)$/.exec(e.path)?.[1])
    .filter((id): id is string => !!id);
  return [...new Set(ids)];
};

describe('an operation that creates a sandbox waits until it runs', () => {
  it('the stand-in answers a creation "starting" and refuses agent requests until it runs', async () => {
    const box = await client.sandbox({ idempotencyKey: crypto.randomUUID() });
    expect(box.state).toBe('starting');
    await expect(box.run('true')).rejects.toMatchObject({ status: 409, code: 'not_running' });
    await box.waitUntil('running');
    await expect(box.run('echo up')).resolves.toMatchObject({ stdout: 'up\n', code: 0 });
  });

  it.each([
    {
      name: 'run',
      call: async () =>
        expect(
          await client.run('alpine', 'echo ran', {
            name: `run-${crypto.randomUUID().slice(0, 8)}`,
          }),
        ).toMatchObject({ stdout: 'ran\n', code: 0 }),
      kept: false,
    },
    {
      name: 'a repository sandbox',
      call: async () =>
        expect(
          await (
            await client.sandbox({
              repo: `${remote.url}/repo.git`,
              idempotencyKey: crypto.randomUUID(),
            })
          ).files.read('repo/README'),
        ).toBe('hello\n'),
      kept: true,
    },
    {
      name: 'a template build',
      call: async () =>
        expect(
          await client.template(`t-${crypto.randomUUID().slice(0, 8)}`, {
            run: ['echo built > made.txt'],
          }),
        ).toMatchObject({ version: expect.any(Number) }),
      kept: true,
    },
  ])('$name', async ({ call, kept }) => {
    const from = requests().length;
    await call();
    const ids = created(from);
    expect(ids).toHaveLength(1);
    // It asked after the sandbox until it ran rather than failing at once.
    expect(
      requests()
        .slice(from)
        .some((e) => e.method === 'GET' && e.path === `/v1/sandboxes/${ids[0]}`),
    ).toBe(true);
    const listed = (await client.sandboxes()).map((s) => s.id);
    expect(listed.includes(ids[0])).toBe(kept);
  });
});
