// Keys typed ahead of a shell that is about to open: right after Create, or
// after Start on the Terminal tab, a user who knows a shell is coming types
// into it at once. The keys wait where the terminal will open and reach the
// shell, whole and in order, and never a control of the page.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Page, WebSocket } from 'playwright-core';
import { expect as pwExpect } from './expect';
import {
  api,
  focused,
  hold,
  hostOn,
  makeSandboxes,
  openApp,
  PASSING_STATES,
  refuse,
  release,
  serveDist,
  startStandin,
  untilListed,
  type FakeApp,
  type Standin,
} from './harness';

let site: Awaited<ReturnType<typeof serveDist>>;
let standin: Standin;
let app: FakeApp;

beforeAll(async () => {
  site = await serveDist();
  // A new sandbox stays "starting" for a second, a start too, as a real server's do.
  standin = await startStandin(PASSING_STATES);
  await makeSandboxes(standin, ['first']);
  app = await openApp(site.url + '/', hostOn(standin), standin);
  await pwExpect(() => app.page.locator('.sandbox-names .row').count()).toBe(1);
  // The shown sandbox's shell takes the keyboard as it opens: once, before the tests.
  await pwExpect(() => termStatus(app.page)).toBe('pty');
  // The page's own bridge, which each test's holds wrap.
  await app.page.evaluate(
    () => ((window as any).__plainInvoke = (window as any).__QV_IPC__.invoke),
  );
});
// A test that failed half way leaves nothing held and no dialog over the next one: every
// request it held back goes on, the page's own bridge is back, and a busy dialog stays until
// its request is answered.
afterEach(async () => {
  await app.page.evaluate(() => {
    const w = window as any;
    for (const letGo of ['__release', '__releaseList', '__releaseLate']) {
      w[letGo]?.();
      delete w[letGo];
    }
    w.__QV_IPC__.invoke = w.__plainInvoke;
  });
  await pwExpect(() => app.page.getByRole('button', { name: 'creating…' }).count()).toBe(0);
  while ((await app.page.getByRole('dialog').count()) > 0) await app.page.keyboard.press('Escape');
});
afterAll(async () => {
  await app?.close();
  await standin?.stop();
  await site?.close();
});

const listed = async (): Promise<{ id: string; name: string; state: string }[]> =>
  (await api(standin, 'GET', '/v1/sandboxes')).sandboxes;
const shellRows = async (page: Page) =>
  (await page.locator('.xterm-rows > div').allTextContents()).map((r) => r.trim());
// Read without waiting: there is no terminal while the sandbox is not running.
const termStatus = (page: Page) =>
  page.evaluate(() => document.querySelector('.term-status')?.textContent ?? null);
const pause = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** Opens the New dialog from the keyboard; its name field has the keyboard. */
async function openNew(page: Page) {
  await page.getByRole('button', { name: 'New', exact: true }).focus();
  await page.keyboard.press('Enter');
  await pwExpect(async () => (await focused(page, 'form.qv-dialog')).what).toBe('input[name=name]');
}

/** Shows the sandbox "first" on its Terminal tab, brought to `state` ("stopped" or "sleeping") from running. */
async function showFirst(page: Page, state = 'stopped') {
  const [{ id, state: was }] = (await listed()).filter((s) => s.name === 'first');
  if (was !== state) {
    await untilListed(standin, id, 'running');
    await api(standin, 'POST', `/v1/sandboxes/${id}/${state === 'stopped' ? 'stop' : 'sleep'}`);
  }
  await page.locator('.row', { hasText: 'first' }).click();
  await pwExpect(() =>
    page.locator('.detail .title-row .qv-status').getAttribute('data-state'),
  ).toBe(state);
  expect(await page.locator('.detail [role=tab][aria-selected=true]').textContent()).toBe(
    'Terminal',
  );
}

/** Waits until the shell shows `line` as a line of its own; what it showed then. */
async function untilShown(page: Page, line: string): Promise<string[]> {
  await pwExpect(async () => (await shellRows(page)).includes(line), 20_000).toBe(true);
  return shellRows(page);
}

/**
 * The next list request the page sends is read by the server at once, but its
 * answer reaches the page only after the next Create has been answered, once the
 * page asks for the list again: a poll sent just before the create and answered
 * after it. Resolves once that request has gone out.
 */
async function lateListAroundCreate(page: Page) {
  await page.evaluate(() => {
    const w = window as any;
    const real = w.__QV_IPC__.invoke.bind(w.__QV_IPC__);
    const route = (args: any) => `${args.request.method} ${new URL(args.request.url).pathname}`;
    let late: (() => void) | null = null;
    let created = false;
    w.__lateAsked = false;
    w.__releaseLate = () => {
      w.__QV_IPC__.invoke = real;
      late?.();
    };
    w.__QV_IPC__.invoke = (cmd: string, args: any) => {
      if (cmd !== 'api_fetch') return real(cmd, args);
      const ch = args.onEvent;
      const deliver = ch.onmessage;
      if (late === null && route(args) === 'GET /v1/sandboxes') {
        const kept: unknown[] = [];
        ch.onmessage = (m: unknown) => kept.push(m);
        late = () => {
          late = () => {};
          ch.onmessage = deliver;
          kept.forEach((m) => deliver(m));
        };
        w.__lateAsked = true;
      } else if (late !== null && route(args) === 'POST /v1/sandboxes') {
        ch.onmessage = (m: any) => {
          deliver(m);
          if (m.kind === 'end') created = true;
        };
      } else if (created && route(args) === 'GET /v1/sandboxes') {
        w.__QV_IPC__.invoke = real;
        late?.();
      }
      return real(cmd, args);
    };
  });
  await pwExpect(() => page.evaluate(() => (window as any).__lateAsked)).toBe(true);
}

/**
 * Holds the list request the page sends after its next Create until `__releaseList()`;
 * with `onlyFirst`, that one alone (the polls that follow go through).
 */
async function holdListAfterCreate(page: Page, onlyFirst = false) {
  await page.evaluate((onlyFirst) => {
    const w = window as any;
    const real = w.__QV_IPC__.invoke.bind(w.__QV_IPC__);
    let open!: () => void;
    const gate = new Promise<void>((r) => (open = r));
    let created = false;
    w.__listAsked = false;
    w.__QV_IPC__.invoke = (cmd: string, args: any) => {
      const route =
        cmd === 'api_fetch' ? `${args.request.method} ${new URL(args.request.url).pathname}` : '';
      // Made once the answer is in: the first list asked for after that is the page's own read.
      if (route === 'POST /v1/sandboxes') {
        const deliver = args.onEvent.onmessage;
        args.onEvent.onmessage = (m: any) => {
          deliver(m);
          if (m.kind === 'end') created = true;
        };
      }
      if (!created || route !== 'GET /v1/sandboxes' || (onlyFirst && w.__listAsked))
        return real(cmd, args);
      w.__listAsked = true;
      return gate.then(() => real(cmd, args));
    };
    w.__releaseList = () => {
      w.__QV_IPC__.invoke = real;
      open();
    };
  }, onlyFirst);
}

/**
 * Everything the page sends as typing on the terminal sockets it opens from now
 * on, decoded, until `stop`.
 */
function shellInput(page: Page) {
  let sent = '';
  const watch = (ws: WebSocket) => {
    if (!ws.url().includes('/_quarnvale/terminal')) return;
    ws.on('framesent', ({ payload }) => {
      const frame =
        typeof payload === 'string' && payload.startsWith('{') ? JSON.parse(payload) : null;
      if (frame?.type === 'stdin') sent += Buffer.from(frame.bytes, 'base64').toString('utf8');
    });
  };
  page.on('websocket', watch);
  return { sent: () => sent, stop: () => page.off('websocket', watch) };
}

/**
 * Waits until the new sandbox `name`'s shell shows `line`; fails at once when
 * the detail shows another sandbox once the dialog is gone, after which the
 * keys can no longer reach that shell.
 */
async function untilShownInNew(page: Page, name: string, line: string): Promise<string[]> {
  const look = async () => {
    const { dialog, title } = await page.evaluate(() => ({
      dialog: !!document.querySelector('dialog[open]'),
      title: document.querySelector('.detail h1')?.textContent ?? '',
    }));
    if (!dialog && title !== name)
      throw new Error(`after Create the detail shows "${title}", not the new sandbox "${name}"`);
    return (await shellRows(page)).includes(line);
  };
  await pwExpect(look, 20_000).toBe(true);
  return shellRows(page);
}

describe('keys typed right after Create', () => {
  // When the typing starts after Create, and how far apart its keys are.
  const speeds: [string, number, number][] = [
    ['at once', 0, 0],
    ['after 0.2 s', 200, 20],
    ['after 1 s', 1000, 0],
  ];
  for (const [speed, before, apart] of speeds) {
    it(`run once, whole, in the new shell (${speed}), and make one sandbox`, async () => {
      const { page } = app;
      const names = (await listed()).map((s) => s.name);
      const name = `ahead-${before}`;
      await openNew(page);
      // The suggested name is selected: typing replaces it.
      await page.keyboard.type(name);
      await page.keyboard.press('Enter');
      if (before > 0) await pause(before);
      await page.keyboard.type('echo hello', { delay: apart });
      await page.keyboard.press('Enter');

      await pwExpect(() => page.locator('.detail h1').textContent()).toBe(name);
      const rows = await untilShown(page, 'hello');
      expect(
        rows.filter((r) => r.endsWith('echo hello')),
        speed,
      ).toHaveLength(1);
      expect(
        rows.filter((r) => /not found|hello\S|\Shello/.test(r)),
        speed,
      ).toEqual([]);
      expect(await page.getByRole('dialog').count(), speed).toBe(0);
      expect((await listed()).map((s) => s.name).sort(), speed).toEqual([...names, name].sort());
      // The shell has the keyboard now: what follows goes on into it.
      await page.keyboard.type('echo more-$((6*7))\n');
      await untilShown(page, 'more-42');
    });
  }

  it('stay with the new sandbox when a list asked for before Create is answered after it', async () => {
    const { page } = app;
    await lateListAroundCreate(page);
    await openNew(page);
    await page.keyboard.type('late-list');
    await page.keyboard.press('Enter');
    await page.keyboard.type('echo after-late-list\n');
    const rows = await untilShownInNew(page, 'late-list', 'after-late-list');
    expect(rows.filter((r) => /not found/.test(r))).toEqual([]);
    // The next poll shows the list as it is, the new sandbox still chosen.
    const lists = () =>
      app.calls.filter(
        (c) =>
          c.cmd === 'api_fetch' && /\/v1\/sandboxes$/.test(String((c.args.request as any).url)),
      ).length;
    const asked = lists();
    await pwExpect(() => lists() > asked + 1).toBe(true);
    expect(await page.locator('.detail h1').textContent()).toBe('late-list');
    expect(await page.locator('.row[aria-current=true] .name').textContent()).toBe('late-list');
  });

  it('are dropped when the keyboard moves elsewhere before the shell opens, which leaves it there', async () => {
    const { page } = app;
    await openNew(page);
    await page.keyboard.type('moved-away');
    // The shell cannot open until the test lets its token come.
    await hold(page, '/token');
    await page.keyboard.press('Enter');
    await page.keyboard.type('echo dropped');
    await pwExpect(() => page.getByRole('dialog').count()).toBe(0);
    await page.keyboard.press('Tab');
    expect(await termStatus(page), 'the terminal as the keyboard moved away').not.toBe('pty');
    const moved = (await focused(page, 'body')).what;
    expect(moved).not.toBe('body');
    await release(page);
    await pwExpect(() => termStatus(page), 20_000).toBe('pty');
    await pwExpect(async () => (await shellRows(page)).some((r) => r !== '')).toBe(true);
    expect((await focused(page, 'body')).what, 'the keyboard once the shell opened').toBe(moved);
    expect(await page.locator('.detail h1').textContent()).toBe('moved-away');
    expect((await shellRows(page)).filter((r) => r.includes('dropped'))).toEqual([]);
  });

  it('typed while the list is read after the sandbox was made reach its shell too', async () => {
    const { page } = app;
    await openNew(page);
    await page.keyboard.type('list-read');
    await holdListAfterCreate(page);
    await page.keyboard.press('Enter');
    await page.keyboard.type('echo made-');
    // Made; the dialog stays, busy, while the list is read.
    await pwExpect(() => page.evaluate(() => (window as any).__listAsked)).toBe(true);
    await page.keyboard.type('then-listed\n');
    await page.evaluate(() => (window as any).__releaseList());
    await pwExpect(() => page.locator('.detail h1').textContent()).toBe('list-read');
    await pwExpect(async () => (await focused(page, '.qv-term')).inside, 20_000).toBe(true);
    // A line typed into the open shell: once it has run, the one typed ahead has run before it, or never will.
    await page.keyboard.type('echo mark\n');
    await pwExpect(
      async () => (await shellRows(page)).filter((r) => r.endsWith('mark')).length >= 2,
      20_000,
    ).toBe(true);
    const rows = await shellRows(page);
    const ahead = rows.indexOf('made-then-listed');
    expect(ahead, `the command typed ahead, in ${JSON.stringify(rows)}`).toBeGreaterThanOrEqual(0);
    expect(ahead).toBeLessThan(rows.lastIndexOf('mark'));
  });

  it('typed while the list is read after the sandbox was made reach its shell when a poll opened it meanwhile', async () => {
    const { page } = app;
    await openNew(page);
    await page.keyboard.type('polled-open');
    await holdListAfterCreate(page, true);
    await page.keyboard.press('Enter');
    await page.keyboard.type('echo polled-');
    // A poll shows the new sandbox and its shell opens under the busy dialog.
    await pwExpect(() => page.evaluate(() => (window as any).__listAsked)).toBe(true);
    await pwExpect(() => page.locator('.detail h1').textContent()).toBe('polled-open');
    await pwExpect(() => termStatus(page), 20_000).toBe('pty');
    expect(await page.getByRole('button', { name: 'creating…' }).count()).toBe(1);
    await page.keyboard.type('then-opened\n');
    await page.evaluate(() => (window as any).__releaseList());
    await pwExpect(async () => (await focused(page, '.qv-term')).inside, 20_000).toBe(true);
    const rows = await untilShown(page, 'polled-then-opened');
    expect(rows.filter((r) => r.endsWith('echo polled-then-opened'))).toHaveLength(1);
    expect(rows.filter((r) => /not found/.test(r))).toEqual([]);
  });

  it('typed before a Tab in the busy dialog are let go: the shell gets only those after it', async () => {
    const { page } = app;
    await openNew(page);
    await page.keyboard.type('tabbed');
    await hold(page, '/v1/sandboxes');
    await page.keyboard.press('Enter');
    await pwExpect(() => page.getByRole('button', { name: 'creating…' }).count()).toBe(1);
    await page.keyboard.type('echo before-tab');
    await page.keyboard.press('Tab');
    await page.keyboard.type('echo after-tab');
    await release(page);
    await page.keyboard.press('Enter');
    // The command's line and its output: whatever the shell was given ends in after-tab.
    await pwExpect(
      async () => (await shellRows(page)).filter((r) => r.endsWith('after-tab')).length >= 2,
      20_000,
    ).toBe(true);
    expect(await page.locator('.detail h1').textContent()).toBe('tabbed');
    expect(
      (await shellRows(page)).filter((r) => r.includes('before-tab')),
      'what was typed before Tab',
    ).toEqual([]);
  });

  it('keep the busy dialog open through Escape: one sandbox, and the keys reach its shell', async () => {
    const { page } = app;
    const names = (await listed()).map((s) => s.name);
    const input = shellInput(page);
    await openNew(page);
    await page.keyboard.type('kept-open');
    await hold(page, '/v1/sandboxes');
    await page.keyboard.press('Enter');
    await pwExpect(() => page.getByRole('button', { name: 'creating…' }).count()).toBe(1);
    const at = await focused(page, 'dialog');
    await page.evaluate(() => {
      const w = window as any;
      w.__closes = 0;
      document.querySelector('dialog[open]')!.addEventListener('close', () => w.__closes++);
    });
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    await page.keyboard.type('echo no-second');
    // Escape does nothing at all: the dialog is not closed, not even for a moment, the
    // keyboard stays where it was, and the shell is not sent Escape either.
    expect(await page.evaluate(() => (window as any).__closes), 'close events').toBe(0);
    expect(await focused(page, 'dialog'), 'the keyboard after Escape').toEqual(at);
    expect(await page.getByRole('dialog').count(), 'the dialog after Escape').toBe(1);
    expect(await page.getByRole('button', { name: 'creating…' }).count()).toBe(1);
    expect(await page.evaluate(() => !!document.activeElement?.closest('dialog[open]'))).toBe(true);
    // The pointer cannot close it either.
    expect(await page.getByRole('button', { name: 'Cancel' }).isDisabled()).toBe(true);
    await page.mouse.click(5, 5);
    expect(await page.getByRole('dialog').count(), 'the dialog after a click on the scrim').toBe(1);
    await release(page);
    await page.keyboard.press('Enter');
    const rows = await untilShownInNew(page, 'kept-open', 'no-second');
    input.stop();
    expect(rows.filter((r) => /not found/.test(r))).toEqual([]);
    expect((await listed()).map((s) => s.name).sort()).toEqual([...names, 'kept-open'].sort());
    expect(input.sent(), 'what the shell was sent').toMatch(/^echo no-second\r/);
  });

  it('keep the busy dialog open when it is closed by other means: it opens again, modal, and the keys reach the shell', async () => {
    const { page } = app;
    await openNew(page);
    await page.keyboard.type('reopened');
    await hold(page, '/v1/sandboxes');
    await page.keyboard.press('Enter');
    await pwExpect(() => page.getByRole('button', { name: 'creating…' }).count()).toBe(1);
    await page.keyboard.type('echo re');
    await page.evaluate(() =>
      (document.querySelector('dialog[open]') as HTMLDialogElement).close(),
    );
    await pwExpect(() =>
      page.evaluate(() => !!document.querySelector('dialog[open]')?.matches(':modal')),
    ).toBe(true);
    expect(await page.getByRole('button', { name: 'creating…' }).count()).toBe(1);
    await page.keyboard.type('opened');
    await release(page);
    await page.keyboard.press('Enter');
    const rows = await untilShownInNew(page, 'reopened', 'reopened');
    expect(rows.filter((r) => /not found/.test(r))).toEqual([]);
  });

  it('leave the busy dialog alone: its fields take none of them, and the shell gets them all once it opens', async () => {
    const { page } = app;
    await openNew(page);
    const field = page.locator('form.qv-dialog input[name=name]');
    await page.keyboard.type('held');
    expect(await field.inputValue()).toBe('held');
    // The server has not answered yet: the dialog stays, busy, and keeps the keyboard.
    await hold(page, '/v1/sandboxes');
    await page.keyboard.press('Enter');
    await pwExpect(() => page.getByRole('button', { name: 'creating…' }).count()).toBe(1);
    await page.keyboard.type('echo was-held');
    expect(await field.inputValue()).toBe('held');
    // Text that comes with no key press (an input method's, a dictation's) does not change it either.
    await page.keyboard.insertText('ü');
    expect(await field.inputValue(), 'the name field after text without a key press').toBe('held');
    expect(await page.evaluate(() => !!document.activeElement?.closest('dialog'))).toBe(true);
    await release(page);
    await page.keyboard.press('Enter');
    await pwExpect(() => page.locator('.detail h1').textContent()).toBe('held');
    const rows = await untilShown(page, 'was-held');
    expect(rows.filter((r) => /not found/.test(r))).toEqual([]);
  });
});

describe('keys typed right after Start or Wake on the Terminal tab', () => {
  // The action, and the state it starts from; the sandbox passes through "starting" or "restoring".
  for (const [action, from] of [
    ['Start', 'stopped'],
    ['Wake', 'sleeping'],
  ]) {
    it(`run once, whole, in the shell that opens (${action})`, async () => {
      const { page } = app;
      await showFirst(page, from);
      await page.locator('.detail').getByRole('button', { name: action, exact: true }).focus();
      await page.keyboard.press('Enter');
      await page.keyboard.type(`echo after-${action}`);
      await page.keyboard.press('Enter');
      const rows = await untilShown(page, `after-${action}`);
      expect(rows.filter((r) => r.endsWith(`echo after-${action}`))).toHaveLength(1);
      expect(rows.filter((r) => /not found/.test(r))).toEqual([]);
    });
  }

  it('take a paste, its line breaks as Enter', async () => {
    const { page } = app;
    await showFirst(page);
    await page.locator('.detail').getByRole('button', { name: 'Start', exact: true }).focus();
    await page.keyboard.press('Enter');
    await page.evaluate(() => {
      const data = new DataTransfer();
      data.setData('text/plain', 'echo pasted-1\necho pasted-2\n');
      document.activeElement!.dispatchEvent(
        new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }),
      );
    });
    const rows = await untilShown(page, 'pasted-2');
    expect(rows.filter((r) => r === 'pasted-1')).toHaveLength(1);
  });

  it('are dropped when the keyboard moves elsewhere before the shell opens, which leaves it there', async () => {
    const { page } = app;
    await showFirst(page);
    await page.locator('.detail').getByRole('button', { name: 'Start', exact: true }).focus();
    await hold(page, '/token');
    await page.keyboard.press('Enter');
    await page.keyboard.type('echo dropped');
    await page.keyboard.press('Tab');
    expect(await termStatus(page)).not.toBe('pty');
    const moved = (await focused(page, '.detail')).what;
    await release(page);
    // The shell that opens leaves the keyboard where the user put it; the line typed into it is its first.
    await pwExpect(() => termStatus(page), 20_000).toBe('pty');
    await pwExpect(async () => (await shellRows(page)).some((r) => r !== '')).toBe(true);
    expect((await focused(page, '.detail')).what, 'the keyboard once the shell opened').toBe(moved);
    await page.locator('.xterm-screen').click();
    await page.keyboard.type('echo kept\n');
    const rows = await untilShown(page, 'kept');
    expect(rows.filter((r) => r.includes('dropped'))).toEqual([]);
  });

  it('are dropped when Start is refused, and the keyboard goes back to Start, whose next press opens a shell without them', async () => {
    const { page } = app;
    await showFirst(page);
    const [{ id }] = (await listed()).filter((s) => s.name === 'first');
    await refuse(page, `/v1/sandboxes/${id}/start`, 'no start today');
    await page.locator('.detail').getByRole('button', { name: 'Start', exact: true }).focus();
    await page.keyboard.press('Enter');
    await page.keyboard.type('echo refused\n');
    await pwExpect(() => page.locator('.detail [role=alert] code').textContent()).toBe(
      'no start today',
    );
    await pwExpect(async () => (await focused(page, '.detail')).what, 5_000).toBe('button Start');
    await release(page);
    await page.keyboard.press('Enter');
    await pwExpect(() => termStatus(page), 20_000).toBe('pty');
    await pwExpect(async () => (await focused(page, '.qv-term')).inside).toBe(true);
    await page.keyboard.type('echo fresh\n');
    await pwExpect(
      async () => (await shellRows(page)).filter((r) => r.endsWith('fresh')).length >= 2,
      20_000,
    ).toBe(true);
    expect(
      (await shellRows(page)).filter((r) => r.includes('refused')),
      'what was typed for the refused Start',
    ).toEqual([]);
  });

  it('are dropped when the terminal does not open, which leaves the keyboard on the Terminal tab', async () => {
    const { page } = app;
    await showFirst(page);
    const [{ id }] = (await listed()).filter((s) => s.name === 'first');
    await refuse(page, `/v1/sandboxes/${id}/token`, 'no token today');
    await page.locator('.detail').getByRole('button', { name: 'Start', exact: true }).focus();
    await page.keyboard.press('Enter');
    await page.keyboard.type('echo lost');
    await pwExpect(() => termStatus(page), 20_000).toBe('failed');
    await pwExpect(async () => (await focused(page, 'body')).what).toBe('button Terminal');
    // A terminal built anew gets none of them: its first line is the one typed into it.
    await release(page);
    await page.locator('.detail [role=tab]', { hasText: 'Live' }).click();
    await page.locator('.detail [role=tab]', { hasText: 'Terminal' }).click();
    await pwExpect(() => termStatus(page), 20_000).toBe('pty');
    await page.locator('.xterm-screen').click();
    await page.keyboard.type('echo fresh\n');
    const rows = await untilShown(page, 'fresh');
    expect(rows.filter((r) => r.includes('lost'))).toEqual([]);
  });
});
