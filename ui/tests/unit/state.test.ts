import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flush, installBridge, type FakeChannel } from './fake-bridge';
import type { ApiRequest } from '../../src/lib/transport';

type State = typeof import('../../src/lib/state.svelte');

let S: State;
let bridge: ReturnType<typeof installBridge>;

// Each test gets a fresh page: a new store, no client, no timer. The list's poll
// always runs on a fake interval, so an earlier test's store can never poll the
// bridge of a later one; a test that needs other fakes sets its own.
beforeEach(async () => {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
  vi.resetModules();
  bridge = installBridge();
  S = await import('../../src/lib/state.svelte');
});
afterEach(() => {
  vi.useRealTimers();
});

const list = (...items: { id: string; createdAt: string }[]) => ({
  sandboxes: items.map((i) => ({ name: '', state: 'running', ...i })),
});

/** Answers api_fetch calls with a JSON body, or leaves them pending. */
function answerFetch(call: { args: Record<string, unknown> }, value: unknown, status = 200) {
  const ch = call.args.onEvent as FakeChannel;
  ch.send({ kind: 'head', status, headers: [['content-type', 'application/json']] });
  ch.send({ kind: 'chunk', data: Buffer.from(JSON.stringify(value)).toString('base64') });
  ch.send({ kind: 'end' });
}

describe('progress', () => {
  it.each([
    {
      name: 'a repeated step replaces its line',
      steps: ['download', 'download', 'install'],
      want: ['download', 'install'],
    },
    { name: 'A, B, A is three lines', steps: ['A', 'B', 'A'], want: ['A', 'B', 'A'] },
  ])('$name', ({ steps, want }) => {
    const out: { step: string; detail: string }[] = [];
    steps.forEach((step, i) => S.mergeProgress(out, { step, detail: String(i) }));
    expect(out.map((r) => r.step)).toEqual(want);
    expect(out[0].detail).toBe(steps[0] === steps[1] ? '1' : '0');
  });
});

describe('failure text', () => {
  it.each([
    { value: new Error('boom'), errorText: 'boom', start: 'boom' },
    { value: 'plain text', errorText: 'plain text', start: 'plain text' },
    { value: { a: 1 }, errorText: '[object Object]', start: '{"a":1}' },
    { value: 42, errorText: '42', start: '42' },
  ])('$value', async ({ value, errorText, start }) => {
    expect(S.errorText(value)).toBe(errorText);
    bridge = installBridge((cmd) =>
      cmd === 'host_info'
        ? { layer: 'native', quarnvale: '1.2.3' }
        : cmd === 'host_start'
          ? Promise.reject(value)
          : undefined,
    );
    await S.startApp();
    expect(S.appState.error).toBe(start);
  });
});

describe('start flow', () => {
  it('a failing start keeps info and the steps received', async () => {
    installBridge((cmd, args) => {
      if (cmd === 'host_info') return { layer: 'wsl', quarnvale: '1.2.3' };
      if (cmd === 'host_start') {
        const ch = args.onProgress as FakeChannel;
        ch.send({ step: 'download', detail: 'fetching', done: 1, total: 2 });
        ch.send({ step: 'install', detail: 'installing', done: null, total: null });
        return Promise.reject('install failed: exit 1');
      }
    });
    await S.startApp();
    expect(S.appState).toMatchObject({
      phase: 'failed',
      error: 'install failed: exit 1',
      info: { layer: 'wsl' },
    });
    expect(S.appState.steps.map((s) => s.step)).toEqual(['download', 'install']);
  });

  it('"Try again" clears error and steps before anything is reported', async () => {
    let attempt = 0;
    installBridge((cmd, args) => {
      if (cmd === 'host_info') return attempt++ === 0 ? { layer: 'native' } : new Promise(() => {});
      if (cmd === 'host_start') {
        // Like the real bridge, the progress arrives in a later turn, not inside the call.
        return Promise.resolve().then(() => {
          (args.onProgress as FakeChannel).send({ step: 'check', detail: 'x' });
          return Promise.reject('no');
        });
      }
    });
    await S.startApp();
    expect(S.appState.steps).toHaveLength(1);
    void S.startApp();
    expect(S.appState).toMatchObject({ phase: 'starting', error: '', steps: [] });
  });

  it('host_start goes out before host_info has answered, and a failing host_info still fails the start', async () => {
    const b = installBridge();
    const started = S.startApp();
    expect(b.calls.map((c) => c.cmd)).toEqual(['host_info', 'host_start']);
    b.last('host_start').resolve({ url: 'http://127.0.0.1:7070' });
    await flush();
    expect(S.appState.phase).toBe('starting');
    b.last('host_info').reject('no host information');
    await started;
    expect(S.appState).toMatchObject({ phase: 'failed', error: 'no host information', url: '' });
    expect(b.of('api_fetch')).toHaveLength(0);
  });

  it('a ready start creates the client with the placeholder key and polls every 2,000 ms without piling up', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    const b = installBridge((cmd) => {
      if (cmd === 'host_info') return { layer: 'native', quarnvale: '1.2.3' };
      if (cmd === 'host_start') return { url: 'http://127.0.0.1:7070', installed: false };
    });
    const started = S.startApp();
    await vi.waitFor(() => expect(b.of('api_fetch')).toHaveLength(1));
    const first = b.of('api_fetch')[0];
    const req = first.args.request as ApiRequest;
    expect(req).toMatchObject({ method: 'GET', url: 'http://127.0.0.1:7070/v1/sandboxes' });
    expect(req.headers).toContainEqual(['authorization', 'Bearer placeholder-key-for-pages']);
    answerFetch(
      first,
      list(
        { id: 'old', createdAt: '2024-01-01T00:00:00Z' },
        { id: 'new', createdAt: '2024-02-01T00:00:00Z' },
      ),
    );
    await started;
    expect(S.appState).toMatchObject({
      phase: 'ready',
      url: 'http://127.0.0.1:7070',
      selected: 'new',
      listError: '',
    });
    expect(S.appState.sandboxes.map((s) => s.id)).toEqual(['new', 'old']);

    // A tick starts one refresh; while it hangs, later ticks start none.
    vi.advanceTimersByTime(2000);
    await flush();
    expect(b.of('api_fetch')).toHaveLength(2);
    vi.advanceTimersByTime(6000);
    await flush();
    expect(b.of('api_fetch')).toHaveLength(2);
    answerFetch(b.of('api_fetch')[1], list({ id: 'old', createdAt: '2024-01-01T00:00:00Z' }));
    await flush();
    expect(S.appState.selected).toBe('old');
    vi.advanceTimersByTime(2000);
    await flush();
    expect(b.of('api_fetch')).toHaveLength(3);
  });

  it('a failing first refresh still reaches ready', async () => {
    const b = installBridge((cmd) => {
      if (cmd === 'host_info') return { layer: 'native' };
      if (cmd === 'host_start') return { url: 'http://127.0.0.1:7070' };
    });
    const started = S.startApp();
    await vi.waitFor(() => expect(b.of('api_fetch')).toHaveLength(1));
    answerFetch(b.of('api_fetch')[0], { error: { code: 'boom', message: 'server is sad' } }, 500);
    await started;
    expect(S.appState).toMatchObject({ phase: 'ready', listError: 'server is sad', sandboxes: [] });
  });
});

describe('list refresh', () => {
  it('a list request that hangs is aborted at its deadline, shows the list error, and the next tick asks again', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout'] });
    const b = installBridge((cmd) => {
      if (cmd === 'host_info') return { layer: 'native' };
      if (cmd === 'host_start') return { url: 'http://127.0.0.1:7070' };
    });
    const started = S.startApp();
    await vi.waitFor(() => expect(b.of('api_fetch')).toHaveLength(1));
    answerFetch(b.of('api_fetch')[0], list({ id: 'a', createdAt: '1' }));
    await started;

    await vi.advanceTimersByTimeAsync(S.POLL_MS);
    expect(b.of('api_fetch')).toHaveLength(2); // this one never answers
    await vi.advanceTimersByTimeAsync(S.LIST_DEADLINE_MS - 1);
    expect(S.appState.listError).toBe('');
    expect(b.of('api_fetch')).toHaveLength(2);
    expect(b.of('api_abort')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(S.appState.listError).toBe('quarnvale did not answer the list request within 10 s');
    expect(S.appState.sandboxes.map((s) => s.id)).toEqual(['a']);
    // The proxy is told to stop waiting for that request.
    const hung = (b.of('api_fetch')[1].args.request as ApiRequest).id;
    expect(b.of('api_abort').map((c) => c.args.id)).toEqual([hung]);

    await vi.advanceTimersByTimeAsync(S.POLL_MS);
    expect(b.of('api_fetch')).toHaveLength(3);
    answerFetch(
      b.of('api_fetch')[2],
      list({ id: 'a', createdAt: '1' }, { id: 'b', createdAt: '2' }),
    );
    await vi.advanceTimersByTimeAsync(0);
    expect(S.appState).toMatchObject({ listError: '', selected: 'a' });
    expect(S.appState.sandboxes.map((s) => s.id)).toEqual(['b', 'a']);
  });

  it.each([
    {
      name: 'an answer in time passes through',
      run: () => Promise.resolve('ok'),
      want: 'ok',
      aborted: false,
    },
    {
      name: 'a request that ignores its signal still ends at the deadline',
      run: () => new Promise<string>(() => {}),
      want: 'late',
      aborted: true,
    },
  ])('deadline: $name', async ({ run, want, aborted }) => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    let seen: AbortSignal | null = null;
    const result = S.withDeadline((signal) => ((seen = signal), run()), 1000, 'late').then(
      (v) => v,
      (e: Error) => e.message,
    );
    await vi.advanceTimersByTimeAsync(1000);
    expect(await result).toBe(want);
    expect(seen!.aborted).toBe(aborted);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('before a start, the client is missing', async () => {
    expect(() => S.requireClient()).toThrow('quarnvale is not running yet');
    await S.refreshSandboxes();
    expect(S.appState.listError).toBe('quarnvale is not running yet');
  });

  it('keeps the list and selection on failure; an empty answer leaves none selected', async () => {
    const answers: [unknown, number][] = [
      [
        list({ id: 'a', createdAt: '1' }, { id: 'b', createdAt: '3' }, { id: 'c', createdAt: '2' }),
        200,
      ],
      [{ error: { message: 'down' } }, 503],
      [list(), 200],
    ];
    const b = installBridge((cmd) => {
      if (cmd === 'host_info') return {};
      if (cmd === 'host_start') return { url: 'http://h' };
      if (cmd === 'api_fetch') {
        const [value, status] = answers.shift()!;
        queueMicrotask(() => answerFetch(b.last('api_fetch'), value, status));
      }
    });
    await S.startApp();
    expect(S.appState.sandboxes.map((s) => s.id)).toEqual(['b', 'c', 'a']);
    expect(S.appState.selected).toBe('b');
    await S.refreshSandboxes();
    expect(S.appState).toMatchObject({ listError: 'down', selected: 'b' });
    expect(S.appState.sandboxes).toHaveLength(3);
    await S.refreshSandboxes();
    expect(S.appState).toMatchObject({ listError: '', selected: null, sandboxes: [] });
  });
});

describe('a list asked for before a change the page made', () => {
  // The list read as the page started; then a poll whose answer is late, a
  // create (or an action) that the page knows of, and the list read after it.
  const before = list({ id: 'old', createdAt: '1' });
  const after = list({ id: 'old', createdAt: '1' }, { id: 'new', createdAt: '2' });
  it.each([
    ['after the list read after the change', false],
    ['before the list read after the change', true],
  ])('answered %s never undoes it', async (_, lateFirst) => {
    const b = installBridge((cmd) => {
      if (cmd === 'host_info') return {};
      if (cmd === 'host_start') return { url: 'http://h' };
      if (cmd === 'api_fetch' && b.calls.filter((c) => c.cmd === 'api_fetch').length === 1)
        queueMicrotask(() => answerFetch(b.last('api_fetch'), before));
    });
    await S.startApp();
    expect(S.appState.selected).toBe('old');
    const poll = S.refreshSandboxes();
    await flush();
    const late = b.last('api_fetch');
    // Created: the page selects the new sandbox and reads the list again.
    S.appState.selected = 'new';
    const reread = S.refreshSandboxes({ changed: true });
    await flush();
    const fresh = b.last('api_fetch');
    expect(fresh).not.toBe(late);
    if (lateFirst) answerFetch(late, before);
    answerFetch(fresh, after);
    if (!lateFirst) answerFetch(late, before);
    await Promise.all([poll, reread]);
    expect(S.appState.selected).toBe('new');
    expect(S.appState.sandboxes.map((s) => s.id)).toEqual(['new', 'old']);
    // The next poll, asked after the change, is shown as it comes.
    const next = S.refreshSandboxes();
    await flush();
    answerFetch(b.last('api_fetch'), before);
    await next;
    expect(S.appState.sandboxes.map((s) => s.id)).toEqual(['old']);
    expect(S.appState.selected).toBe('old');
  });
});

describe('a server that goes away under a ready page', () => {
  const STOPPED =
    'quarnvale up stopped (signal: 9 (SIGKILL)): quarnvale 0.2.0 listening on http://127.0.0.1:7070';

  /** A bridge whose starts succeed at the given URLs in turn and whose list answers come from `lists`. */
  function serverBridge(urls: string[], lists: (() => unknown)[]) {
    const b = installBridge((cmd) => {
      if (cmd === 'host_info') return { layer: 'native' };
      if (cmd === 'host_start') return { url: urls.shift() };
      if (cmd === 'api_fetch') {
        const next = lists.shift() ?? (() => list());
        queueMicrotask(() => {
          const value = next();
          const ch = b.last('api_fetch').args.onEvent as FakeChannel;
          if (typeof value === 'string') ch.send({ kind: 'error', message: value });
          else answerFetch(b.last('api_fetch'), value);
        });
      }
    });
    return b;
  }
  const progressOf = (b: ReturnType<typeof installBridge>, n: number) =>
    b.of('host_start')[n].args.onProgress as FakeChannel;

  it.each([
    {
      name: 'the supervised server ends: its exit status and log are shown',
      kill: async (b: ReturnType<typeof installBridge>) =>
        progressOf(b, 0).send({ step: 'stopped', detail: STOPPED, done: null, total: null }),
      answers: [] as string[],
      error: STOPPED,
    },
    {
      name: 'the list gets no answer at all',
      kill: async () => S.refreshSandboxes(),
      answers: ['error sending request for url (http://127.0.0.1:7070/v1/sandboxes)'],
      error:
        'Nothing answers at http://127.0.0.1:7070 any more (error sending request for url (http://127.0.0.1:7070/v1/sandboxes)).',
    },
  ])('$name; "Try again" brings the list back', async ({ kill, answers, error }) => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    const b = serverBridge(
      ['http://127.0.0.1:7070', 'http://127.0.0.1:7071'],
      [
        () => list({ id: 'a', createdAt: '1' }),
        ...answers.map((a) => () => a),
        () => list({ id: 'b', createdAt: '2' }),
      ],
    );
    await S.startApp();
    expect(S.appState).toMatchObject({ phase: 'ready', selected: 'a' });
    await kill(b);
    expect(S.appState).toMatchObject({ phase: 'stopped', error, sandboxes: [], selected: null });
    // No more polling against the server that is gone, and no client to use.
    const fetches = b.of('api_fetch').length;
    vi.advanceTimersByTime(10_000);
    await flush();
    expect(b.of('api_fetch')).toHaveLength(fetches);
    expect(() => S.requireClient()).toThrow('quarnvale is not running yet');

    await S.startApp();
    expect(S.appState).toMatchObject({
      phase: 'ready',
      url: 'http://127.0.0.1:7071',
      selected: 'b',
      error: '',
    });
    // The first attempt's channel is stale now: its messages change nothing.
    progressOf(b, 0).send({ step: 'stopped', detail: STOPPED, done: null, total: null });
    expect(S.appState.phase).toBe('ready');
  });

  it('a server that ends before the first list is in still ends the start as stopped', async () => {
    const b = installBridge((cmd, args) => {
      if (cmd === 'host_info') return { layer: 'native' };
      if (cmd === 'host_start') return { url: 'http://127.0.0.1:7070' };
      if (cmd === 'api_fetch') {
        queueMicrotask(() => {
          progressOf(b, 0).send({ step: 'stopped', detail: STOPPED, done: null, total: null });
          (args.onEvent as FakeChannel).send({
            kind: 'error',
            message: 'error sending request for url (x)',
          });
        });
      }
    });
    await S.startApp();
    expect(S.appState).toMatchObject({ phase: 'stopped', error: STOPPED });
  });

  it('a server that answers with an error is no stopped server', async () => {
    const b = installBridge((cmd) => {
      if (cmd === 'host_info') return { layer: 'native' };
      if (cmd === 'host_start') return { url: 'http://127.0.0.1:7070' };
      if (cmd === 'api_fetch')
        queueMicrotask(() =>
          answerFetch(b.last('api_fetch'), { error: { code: 'x', message: 'busy' } }, 503),
        );
    });
    await S.startApp();
    await S.refreshSandboxes();
    expect(S.appState).toMatchObject({ phase: 'ready', listError: 'busy' });
  });
});
