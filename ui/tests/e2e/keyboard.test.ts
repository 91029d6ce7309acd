// The keyboard on its own: every control Tab reaches shows its whole focus
// ring, and the terminal, which keeps Tab for the shell, can be left.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { expect as pwExpect } from './expect';
import {
  api,
  focused,
  gate,
  hold,
  hostOn,
  makeSandboxes,
  openApp,
  PASSING_STATES,
  release,
  ringProblems,
  serveDist,
  startStandin,
  untilListed,
  type FakeApp,
  type Standin,
} from './harness';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

const SHOTS = join(import.meta.dirname, 'out');

let site: Awaited<ReturnType<typeof serveDist>>;
let standin: Standin;
let app: FakeApp;
let ids: Record<string, string>;
// What the agents look like to the page; connect and undo change it, as the application does.
const agentStates: Record<string, string> = { 'claude-code': 'connected', codex: 'found' };
// A connect or undo waits for this when it is set.
let agentGate: Promise<void> | null = null;

beforeAll(async () => {
  mkdirSync(SHOTS, { recursive: true });
  site = await serveDist();
  // New sandboxes, starts and wakes pass through "starting" and "restoring", as a real server's do.
  standin = await startStandin(PASSING_STATES);
  ids = await makeSandboxes(standin, ['shell', 'parked']);
  await api(standin, 'POST', `/v1/sandboxes/${ids.parked}/stop`);
  app = await openApp(
    site.url + '/',
    {
      ...hostOn(standin),
      agents_list: async () => [
        {
          agent: 'claude-code',
          name: 'Claude Code',
          state: agentStates['claude-code'],
          how: 'claude mcp add',
        },
        { agent: 'codex', name: 'Codex', state: agentStates.codex, how: 'codex mcp add' },
      ],
      agent_connect: async (args) => {
        await agentGate;
        agentStates[args.id as string] = 'connected';
        return {};
      },
      agent_disconnect: async (args) => {
        await agentGate;
        agentStates[args.id as string] = 'found';
        return null;
      },
      mcp_server: async () => ({
        command: '/home/me/.local/bin/quarnvale',
        args: ['mcp'],
        env: [],
      }),
      open_preview: async () => null,
    },
    standin,
  );
  await pwExpect(() => app.page.locator('.sandbox-names .row').count()).toBe(2);
});
afterAll(async () => {
  await app?.close();
  await standin?.stop();
  await site?.close();
});

/** Tabs from the top of the page until the focus comes round again; what each stop's ring lacks. */
async function walk(page: Page): Promise<{ stops: string[]; problems: string[] }> {
  await page.evaluate(() => {
    (document.activeElement as HTMLElement | null)?.blur();
    document.querySelectorAll('[data-walked]').forEach((e) => e.removeAttribute('data-walked'));
  });
  const stops: string[] = [];
  const problems: string[] = [];
  for (let i = 0; i < 80; i++) {
    await page.keyboard.press('Tab');
    const again = await page.evaluate(() => {
      const a = document.activeElement;
      if (!a || a === document.body) return null;
      if (a.hasAttribute('data-walked')) return true;
      a.setAttribute('data-walked', '');
      return false;
    });
    if (again === true) break;
    if (again === null) continue;
    stops.push((await focused(page, 'body')).what);
    problems.push(...(await ringProblems(page)));
  }
  return { stops, problems };
}

const pageTab = (page: Page, label: string) =>
  page.locator('[aria-label=Pages] [role=tab]', { hasText: label });
const detailTab = (page: Page, label: string) =>
  page.locator('.detail [role=tab]', { hasText: label });

async function select(page: Page, name: string) {
  await page.locator('.row', { hasText: name }).click();
  await pwExpect(() => page.locator('.detail h1').textContent()).toBe(name);
}

describe('focus rings', () => {
  it('show whole on every control Tab reaches, the tabs of both strips among them', async () => {
    const { page } = app;
    const setups: [string, (page: Page) => Promise<string[]>][] = [
      [
        'a stopped sandbox',
        async (page) => {
          await pageTab(page, 'Sandboxes').click();
          await select(page, 'parked');
          await pwExpect(() =>
            page
              .locator('.detail')
              .getByRole('button', { name: 'Delete', exact: true })
              .isEnabled(),
          ).toBe(true);
          return ['Sandboxes', 'New', 'Delete', 'Start', 'Terminal', 'Events'];
        },
      ],
      [
        'the preview of a running one',
        async (page) => {
          await select(page, 'shell');
          await detailTab(page, 'Preview').click();
          await pwExpect(() =>
            page.getByRole('button', { name: 'Expose and open' }).isEnabled(),
          ).toBe(true);
          return ['Snapshot', 'Stop', 'Preview', 'Expose and open'];
        },
      ],
      [
        'the agents page',
        async (page) => {
          await pageTab(page, 'Agents').click();
          await pwExpect(() => page.locator('.qv-code__bar .qv-agent__copy').count()).toBe(1);
          return ['Agents', 'This machine', 'copy prompt', 'connect'];
        },
      ],
    ];
    // Where the page scrolls to bring a control into view, its ring comes along: in the
    // smallest window the pages and the detail column scroll, in a maximised one they may.
    try {
      for (const size of [
        { width: 1100, height: 760 },
        { width: 960, height: 600 },
        { width: 1920, height: 1040 },
      ]) {
        await page.setViewportSize(size);
        for (const [what, setup] of setups) {
          const expected = await setup(page);
          const { stops, problems } = await walk(page);
          const where = `${what} at ${size.width}×${size.height}`;
          for (const label of expected)
            expect(
              stops.some((s) => s.includes(label)),
              `${where}: Tab reaches ${label} (${stops})`,
            ).toBe(true);
          expect(problems, where).toEqual([]);
        }
      }
    } finally {
      await page.setViewportSize({ width: 1100, height: 760 });
    }
  });

  it('goes round the terminal while it has the keyboard', async () => {
    const { page } = app;
    await pageTab(page, 'Sandboxes').click();
    // Opened afresh: a terminal still open from before keeps whatever focus the click left.
    await select(page, 'parked');
    await select(page, 'shell');
    await pwExpect(() => page.locator('.term-status').textContent()).toBe('pty');
    await pwExpect(async () => (await focused(page, '.qv-term')).inside).toBe(true);
    expect(await ringProblems(page, '.qv-term')).toEqual([]);
    await page.screenshot({ path: join(SHOTS, 'terminal-focused.png') });
  });
});

describe('the terminal', () => {
  it('keeps Tab and Shift+Tab for the shell, and lets Ctrl+Shift+Tab and Ctrl+Tab take the focus out', async () => {
    const { page } = app;
    await pageTab(page, 'Sandboxes').click();
    await select(page, 'parked');
    // Opened from the keyboard: the shell has it.
    await page.locator('.row', { hasText: 'shell' }).focus();
    await page.keyboard.press('Enter');
    await pwExpect(() => page.locator('.term-status').textContent()).toBe('pty');
    await pwExpect(async () => (await focused(page, '.qv-term')).inside).toBe(true);
    const rows = async () =>
      (await page.locator('.xterm-rows > div').allTextContents()).map((r) => r.trim());
    const inShell = async () => (await focused(page, '.qv-term')).inside;

    // What the shell is told, as cat -A shows it: a tab is ^I, Shift+Tab ^[[Z.
    await page.keyboard.type('cat -A\n');
    await page.keyboard.press('Tab');
    expect(await inShell()).toBe(true);
    await page.keyboard.press('Shift+Tab');
    expect(await inShell()).toBe(true);
    await page.keyboard.press('Enter');
    await pwExpect(async () => (await rows()).includes('^I^[[Z$')).toBe(true);

    // Back to the tabs: the current one has the focus.
    await page.keyboard.press('Control+Shift+Tab');
    await pwExpect(async () => (await focused(page, '.detail [role=tablist]')).inside).toBe(true);
    expect((await focused(page, 'body')).what).toBe('button Terminal');
    expect(await ringProblems(page)).toEqual([]);
    await page.screenshot({ path: join(SHOTS, 'terminal-left-for-tabs.png') });

    // Onward: past the terminal; nothing follows it in the detail, so round to the top.
    await page.locator('.xterm-screen').click();
    expect(await inShell()).toBe(true);
    await page.keyboard.press('Control+Tab');
    await pwExpect(inShell).toBe(false);
    expect((await focused(page, 'body')).what).toBe('button Sandboxes');

    // Neither combination reached the shell: the next line is the typed one alone.
    await page.locator('.xterm-screen').click();
    await page.keyboard.type('x\n');
    await pwExpect(async () => (await rows()).includes('x$')).toBe(true);
    expect((await rows()).some((r) => r.includes('^I') && r !== '^I^[[Z$')).toBe(false);
    await page.keyboard.press('Control+D');

    // Said on screen under the terminal, and to assistive technology as the terminal's description.
    const hint = 'Tab goes to the shell. Ctrl+Shift+Tab goes back to the tabs, Ctrl+Tab onward.';
    expect(await page.locator('.terminal-slot .keys').textContent()).toBe(hint);
    const described = await page.locator('.xterm-helper-textarea').evaluate((t) =>
      (t.getAttribute('aria-describedby') ?? '')
        .split(' ')
        .map((id) => document.getElementById(id)?.textContent)
        .join(' '),
    );
    expect(described).toBe(hint);
    // Whole on one line in the smallest window.
    await page.setViewportSize({ width: 960, height: 600 });
    expect(
      await page.locator('.terminal-slot .keys').evaluate((p) => p.scrollWidth <= p.clientWidth),
    ).toBe(true);
    await page.setViewportSize({ width: 1100, height: 760 });
  });
});

/** Presses Tab until the focused control reads `label` (as `focused` writes it). */
async function tabTo(page: Page, label: string): Promise<void> {
  const seen: string[] = [];
  for (let i = 0; i < 60; i++) {
    await page.keyboard.press('Tab');
    const { what } = await focused(page, 'body');
    if (what === label) return;
    seen.push(what);
  }
  throw new Error(`Tab never reached ${label}: ${seen.join(', ')}`);
}
/** What has the keyboard, as `focused` writes it; "disabled" for a disabled control that still has it. */
const focusedWhat = async (page: Page) => {
  const { what, disabled } = await focused(page, 'body');
  return disabled ? 'disabled' : what;
};
/** Whether Enter would do nothing: the page has the focus, or a disabled control. */
const keyboardLost = async (page: Page) => ['body', 'disabled'].includes(await focusedWhat(page));
/** The lines of the terminal's screen, trimmed. */
const shellRows = async (page: Page) =>
  (await page.locator('.xterm-rows > div').allTextContents()).map((r) => r.trim());

/** Notes every control that takes the keyboard from now on, as `focused` writes it; `clear` starts over. */
async function noteFocus(page: Page) {
  await page.evaluate(() => {
    const w = window as any;
    w.__focusNotes = [];
    if (w.__noting) return;
    w.__noting = true;
    document.addEventListener('focusin', (event) => {
      const a = event.target as HTMLElement;
      const name = a.getAttribute('name');
      const what =
        `${a.tagName.toLowerCase()}${name ? `[name=${name}]` : ''} ${(a.textContent ?? '').trim()}`.trim();
      w.__focusNotes.push(a.closest('[role=dialog], dialog') ? `dialog ${what}` : what);
    });
  });
  return {
    read: (): Promise<string[]> => page.evaluate(() => (window as any).__focusNotes),
    clear: () => page.evaluate(() => ((window as any).__focusNotes = [])),
  };
}

describe('the keyboard keeps its place', () => {
  it('comes back to the button of an action that disabled it, or to the one that undoes it', async () => {
    const { page } = app;
    await pageTab(page, 'Sandboxes').click();
    const { acts } = await makeSandboxes(standin, ['acts']);
    await pwExpect(() => page.locator('.row', { hasText: 'acts' }).count()).toBe(1);
    await select(page, 'acts');
    await pwExpect(() => page.locator('.term-status').textContent()).toBe('pty');
    const state = () => page.locator('.detail .title-row .qv-status').getAttribute('data-state');

    // Snapshot keeps its place, Enter again snapshots again.
    await page.locator('.detail h1').click();
    await tabTo(page, 'button Snapshot');
    await hold(page, `/${acts}/snapshots`);
    await page.keyboard.press('Enter');
    await pwExpect(() => page.locator('.detail .snapshot').getAttribute('aria-busy')).toBe('true');
    expect(await keyboardLost(page)).toBe(true); // disabled while it runs
    await release(page);
    await pwExpect(() => focusedWhat(page)).toBe('button Snapshot');
    await page.keyboard.press('Enter');
    const snapshotsAsked = () =>
      standin
        .log()
        .filter((e) => e.method === 'POST' && e.path === `/v1/sandboxes/${acts}/snapshots`).length;
    await pwExpect(snapshotsAsked).toBe(2);
    await pwExpect(() => page.locator('.detail .snapshot').getAttribute('aria-busy')).toBe(null);
    await pwExpect(() => focusedWhat(page)).toBe('button Snapshot');

    // Each lifecycle button is disabled by the state it leads to, and a start or a wake
    // first leads to "starting" or "restoring", where no button is enabled: once the state
    // the action leads to is listed, the keyboard goes to the button that undoes it (Start
    // and Stop, Sleep and Wake, Rest then Start), so Enter after Wake puts the sandbox back
    // to sleep and never rests it; every action from every state that allows it, on a tab
    // without a terminal, and never by way of Delete.
    const notes = await noteFocus(page);
    const steps: [string, string, [string, string][]][] = [
      [
        'Live',
        'button Stop',
        [
          ['stopped', 'button Start'],
          ['running', 'button Stop'],
        ],
      ],
      [
        'Events',
        'button Sleep',
        [
          ['sleeping', 'button Wake'],
          ['running', 'button Sleep'],
          ['sleeping', 'button Wake'],
        ],
      ],
      ['Events', 'button Stop', [['stopped', 'button Start']]],
      [
        'Events',
        'button Rest',
        [
          ['resting', 'button Start'],
          ['running', 'button Stop'],
        ],
      ],
      ['Preview', 'button Sleep', [['sleeping', 'button Wake']]],
      [
        'Preview',
        'button Rest',
        [
          ['resting', 'button Start'],
          ['running', 'button Stop'],
        ],
      ],
      [
        'Live',
        'button Rest',
        [
          ['resting', 'button Start'],
          ['running', 'button Stop'],
        ],
      ],
    ];
    for (const [shown, from, presses] of steps) {
      await detailTab(page, shown).click();
      await page.locator('.detail h1').click();
      await tabTo(page, from);
      await notes.clear();
      for (const [after, next] of presses) {
        await page.keyboard.press('Enter');
        await pwExpect(state).toBe(after);
        await pwExpect(() => focusedWhat(page)).toBe(next);
        expect(await page.getByRole('dialog').count(), `${shown}: ${after}`).toBe(0);
      }
      expect(await notes.read(), `${shown}: every control that had the keyboard`).not.toContain(
        'button Delete',
      );
    }
    expect(await ringProblems(page)).toEqual([]);

    // On the Terminal tab: Stop takes the terminal away, the keyboard goes to Start;
    // Start brings a new terminal, which takes the keyboard, and typing reaches its shell.
    await detailTab(page, 'Terminal').click();
    // The opening terminal takes the keyboard: only then is it moved to Stop.
    await pwExpect(() => page.locator('.term-status').textContent()).toBe('pty');
    await page.locator('.detail h1').click();
    await tabTo(page, 'button Stop');
    await notes.clear();
    await page.keyboard.press('Enter');
    await pwExpect(state).toBe('stopped');
    await pwExpect(() => focusedWhat(page)).toBe('button Start');
    await page.keyboard.press('Enter');
    await pwExpect(() => page.locator('.term-status').textContent()).toBe('pty');
    await page.keyboard.type('echo back-$((40+2))\n');
    await pwExpect(async () => (await shellRows(page)).includes('back-42')).toBe(true);
    expect(await notes.read()).not.toContain('button Delete');

    // Moved on while the action ran: the keyboard stays where the user put it.
    await page.locator('.detail h1').click();
    await tabTo(page, 'button Stop');
    await hold(page, `/${acts}/stop`);
    await page.keyboard.press('Enter');
    await pwExpect(() => page.locator('.qv-seg button[aria-busy=true]').count()).toBe(1);
    await page.keyboard.press('Tab');
    expect(await focusedWhat(page)).toBe('button Terminal');
    await release(page);
    await pwExpect(state).toBe('stopped');
    expect(await focusedWhat(page)).toBe('button Terminal');
    // And while the state it led to was still to come.
    await detailTab(page, 'Live').click();
    await page.locator('.detail h1').click();
    await tabTo(page, 'button Start');
    await page.keyboard.press('Enter');
    await pwExpect(state).toBe('starting');
    await page.keyboard.press('Tab');
    const chosen = await focusedWhat(page);
    expect(chosen).not.toBe('body');
    await pwExpect(state).toBe('running');
    await pwExpect(() => page.locator('.qv-seg button:enabled').count()).toBe(3);
    expect(await focusedWhat(page)).toBe(chosen);

    // Expose and open: disabled while it asks.
    await page.locator('.detail [role=tab]', { hasText: 'Preview' }).click();
    await tabTo(page, 'button Expose and open');
    await hold(page, `/${acts}/_quarnvale/ports`);
    await page.keyboard.press('Enter');
    await pwExpect(() => page.getByRole('button', { name: 'exposing…' }).count()).toBe(1);
    await release(page);
    // Exposed or refused (the port may be taken on this machine), the button is back.
    await pwExpect(() => page.getByRole('button', { name: 'exposing…' }).count()).toBe(0);
    await pwExpect(() => focusedWhat(page)).toBe('button Expose and open');

    // Delete takes the sandbox and its detail away: the keyboard goes to the row of
    // the sandbox shown instead.
    await page.locator('.detail h1').click();
    await tabTo(page, 'button Delete');
    await page.keyboard.press('Enter');
    await pwExpect(() => focusedWhat(page)).toBe('button Cancel');
    await page.keyboard.press('Tab');
    expect(await focusedWhat(page)).toBe('button Delete');
    await page.keyboard.press('Enter');
    await pwExpect(() => page.locator('.row', { hasText: 'acts' }).count()).toBe(0);
    await pwExpect(async () => (await focused(page, '.row[aria-current=true]')).inside).toBe(true);
  });

  it('waits for the state after a start refused while the sandbox was already starting, and never visits Delete', async () => {
    const { page } = app;
    await pageTab(page, 'Sandboxes').click();
    const { late } = await makeSandboxes(standin, ['late']);
    await api(standin, 'POST', `/v1/sandboxes/${late}/stop`);
    await pwExpect(() => page.locator('.row', { hasText: 'late' }).count()).toBe(1);
    await select(page, 'late');
    const state = () => page.locator('.detail .title-row .qv-status').getAttribute('data-state');
    await pwExpect(state).toBe('stopped');
    await detailTab(page, 'Live').click();
    await page.locator('.detail h1').click();
    await tabTo(page, 'button Start');
    // Started from elsewhere; the page has not heard yet, so its Start is still offered.
    await hold(page, '/v1/sandboxes');
    await api(standin, 'POST', `/v1/sandboxes/${late}/start`);
    const notes = await noteFocus(page);
    await page.keyboard.press('Enter');
    await pwExpect(() => page.locator('.detail [role=alert] code').textContent()).toBe(
      'cannot start a sandbox that is starting',
    );
    await release(page);
    await pwExpect(state).toBe('running');
    await pwExpect(() => focusedWhat(page)).toBe('button Stop');
    expect(await notes.read()).not.toContain('button Delete');
    await page.keyboard.press('Enter');
    await pwExpect(state).toBe('stopped');
    expect(await page.getByRole('dialog').count()).toBe(0);
  });

  it('never lets a key pressed before it landed on a button press it: one typed ahead, or one still held', async () => {
    const { page } = app;
    await pageTab(page, 'Sandboxes').click();
    const { ahead } = await makeSandboxes(standin, ['ahead']);
    await untilListed(standin, ahead, 'running');
    await api(standin, 'POST', `/v1/sandboxes/${ahead}/stop`);
    await pwExpect(() => page.locator('.row', { hasText: 'ahead' }).count()).toBe(1);
    await select(page, 'ahead');
    const state = () => page.locator('.detail .title-row .qv-status').getAttribute('data-state');
    await pwExpect(state).toBe('stopped');
    await detailTab(page, 'Live').click();
    await page.locator('.detail h1').click();
    await tabTo(page, 'button Start');
    // Keys as the engine hands them over: with the time they were typed at, which may be
    // well before the page gets round to them.
    const cdp = await page.context().newCDPSession(page);
    const enter = (type: 'keyDown' | 'keyUp', extra: Record<string, unknown> = {}) =>
      cdp.send('Input.dispatchKeyEvent', {
        type,
        key: 'Enter',
        code: 'Enter',
        windowsVirtualKeyCode: 13,
        ...(type === 'keyDown' ? { text: '\r' } : {}),
        ...extra,
      });
    const typedAt = Date.now() / 1000;
    await page.keyboard.press('Enter');
    // Pressed while Start runs, and held down: it goes to the page, where it does nothing.
    await enter('keyDown');
    await pwExpect(() => focusedWhat(page), 15_000).toBe('button Stop');
    await pwExpect(state).toBe('running');
    // The key held repeats onto Stop; one typed before the landing comes only now.
    await enter('keyDown', { autoRepeat: true });
    await enter('keyUp');
    await enter('keyDown', { timestamp: typedAt });
    await enter('keyUp', { timestamp: typedAt });
    // A press after the landing, to know the ones before it have been handled.
    await page.keyboard.press('Shift');
    expect(await state(), 'the state after the keys typed before the keyboard landed on Stop').toBe(
      'running',
    );
    expect(await page.locator('.detail [data-action=stop]').getAttribute('aria-busy')).toBe(null);
    // A press that begins now presses it.
    await page.keyboard.press('Enter');
    await pwExpect(state).toBe('stopped');
  });

  it('after a refused action, never lands on a button that ends the processes while one that ends nothing is enabled', async () => {
    const { page } = app;
    await pageTab(page, 'Sandboxes').click();
    const { wary } = await makeSandboxes(standin, ['wary']);
    await pwExpect(() => page.locator('.row', { hasText: 'wary' }).count()).toBe(1);
    await select(page, 'wary');
    const state = () => page.locator('.detail .title-row .qv-status').getAttribute('data-state');
    await detailTab(page, 'Events').click();
    // Stopped from elsewhere before the page hears of it: its button is refused, and the
    // stopped sandbox allows Start and Rest. After Sleep the two are as near; after Wake,
    // Rest is the nearer one.
    const cases: [string, string, string][] = [
      ['running', 'button Sleep', 'cannot sleep a sandbox that is stopped'],
      ['sleeping', 'button Wake', 'cannot wake a sandbox that is stopped'],
    ];
    for (const [listed, from, refusal] of cases) {
      if (listed === 'sleeping') await api(standin, 'POST', `/v1/sandboxes/${wary}/sleep`);
      await pwExpect(state).toBe(listed);
      await page.locator('.detail h1').click();
      await tabTo(page, from);
      await hold(page, '/v1/sandboxes');
      await api(standin, 'POST', `/v1/sandboxes/${wary}/stop`);
      await page.keyboard.press('Enter');
      await pwExpect(() => page.locator('.detail [role=alert] code').textContent()).toBe(refusal);
      await release(page);
      await pwExpect(state).toBe('stopped');
      await pwExpect(() => focusedWhat(page)).toBe('button Start');
      await page.keyboard.press('Enter');
      await pwExpect(state).toBe('running');
    }
  });

  it('comes back to Create after a refusal, and to New when the dialog closes', async () => {
    const { page } = app;
    await pageTab(page, 'Sandboxes').click();
    await page.locator('.list h2').click();
    await tabTo(page, 'button New');
    await page.keyboard.press('Enter');
    const dialog = page.locator('form.qv-dialog');
    await pwExpect(async () => (await focused(page, 'form.qv-dialog')).what).toBe(
      'input[name=name]',
    );
    await page.keyboard.press('Control+A');
    await page.keyboard.type('shell');
    await tabTo(page, 'button Create');
    await page.keyboard.press('Enter');
    await pwExpect(() => dialog.locator('[role=alert]').count()).toBe(1);
    await pwExpect(() => focusedWhat(page)).toBe('button Create');
    await page.keyboard.press('Escape');
    await pwExpect(() => dialog.count()).toBe(0);
    expect(await focusedWhat(page)).toBe('button New');
  });

  it("comes back to an agent's button when connect and undo replace each other", async () => {
    const { page } = app;
    await pageTab(page, 'Agents').click();
    await pwExpect(() => page.locator('.qv-connect__item').count()).toBe(2);
    const codex = page.locator('.qv-connect__item[data-agent=codex]');
    await page.locator('[data-page=agents] h1').click();
    await tabTo(page, 'button connect');
    const held = gate();
    agentGate = held.promise;
    await page.keyboard.press('Enter');
    await pwExpect(() => codex.getByRole('button').textContent()).toBe('connecting…');
    expect(await keyboardLost(page)).toBe(true);
    held.open();
    await pwExpect(() => codex.locator('.qv-connect__state').count()).toBe(1);
    await pwExpect(
      async () => (await focused(page, '.qv-connect__item[data-agent=codex]')).what,
    ).toBe('button undo');
    agentGate = null;
    await page.keyboard.press('Enter');
    await pwExpect(() => codex.locator('.qv-connect__state').count()).toBe(0);
    await pwExpect(
      async () => (await focused(page, '.qv-connect__item[data-agent=codex]')).what,
    ).toBe('button connect');
  });

  it('gives the keyboard to the terminal on Enter on the row already selected', async () => {
    const { page } = app;
    await pageTab(page, 'Sandboxes').click();
    await select(page, 'shell');
    await pwExpect(() => page.locator('.term-status').textContent()).toBe('pty');
    const row = page.locator('.row[aria-current=true]');
    const inShell = async () => (await focused(page, '.qv-term')).inside;
    // From the terminal's own tab, and from another one.
    for (const shown of ['Terminal', 'Live']) {
      await detailTab(page, shown).click();
      await row.focus();
      await page.keyboard.press('Enter');
      await pwExpect(inShell).toBe(true);
      expect(await page.locator('.detail [role=tab][aria-selected=true]').textContent()).toBe(
        'Terminal',
      );
    }
  });
});

describe('a terminal whose session has ended', () => {
  it('is built anew when its row is chosen again: a new shell takes the keyboard', async () => {
    const { page } = app;
    await pageTab(page, 'Sandboxes').click();
    const { ended } = await makeSandboxes(standin, ['ended']);
    await pwExpect(() => page.locator('.row', { hasText: 'ended' }).count()).toBe(1);
    await select(page, 'ended');
    await pwExpect(() => page.locator('.term-status').textContent()).toBe('pty');
    await page.locator('.xterm-screen').click();
    await page.keyboard.type('echo first-$((6*7))\n');
    await pwExpect(async () => (await shellRows(page)).includes('first-42')).toBe(true);
    // Stopped and started by another client between two reads of the list: the list
    // never changes, but the shell is gone.
    await hold(page, '/v1/sandboxes');
    await api(standin, 'POST', `/v1/sandboxes/${ended}/stop`);
    await api(standin, 'POST', `/v1/sandboxes/${ended}/start`);
    await untilListed(standin, ended, 'running');
    await release(page);
    await pwExpect(() => page.locator('.term-status').textContent()).toContain('exit');
    // Its row chosen from the keyboard and by a click, and its tab shown again.
    const row = page.locator('.row', { hasText: 'ended' });
    const ways: [string, () => Promise<void>][] = [
      [
        'Enter on the row',
        async () => {
          await row.focus();
          await page.keyboard.press('Enter');
        },
      ],
      ['a click on the row', () => row.click()],
      [
        'the tab shown again',
        async () => {
          await detailTab(page, 'Live').click();
          await detailTab(page, 'Terminal').click();
        },
      ],
    ];
    for (const [i, [way, choose]] of ways.entries()) {
      await choose();
      await pwExpect(() => page.locator('.term-status').textContent()).toBe('pty');
      await pwExpect(async () => (await focused(page, '.qv-term')).inside).toBe(true);
      await page.keyboard.type(`echo again-$((6*7))-${i}\n`);
      await pwExpect(async () => (await shellRows(page)).includes(`again-42-${i}`)).toBe(true);
      expect(await page.locator('.qv-term').count(), way).toBe(1);
      // Ended from inside this time.
      await page.keyboard.press('Control+D');
      await pwExpect(() => page.locator('.term-status').textContent()).toContain('exit');
    }
  });
});

describe('a terminal that opens', () => {
  // Read without waiting: there is no terminal while the sandbox is not running.
  const termStatus = (page: Page) =>
    page.evaluate(() => document.querySelector('.term-status')?.textContent ?? null);
  const creations = () =>
    standin.log().filter((e) => e.method === 'POST' && e.path === '/v1/sandboxes').length;

  it('takes the keyboard after New, Enter, Create: what is typed next reaches the new shell', async () => {
    const { page } = app;
    await pageTab(page, 'Sandboxes').click();
    const before = creations();
    await page.locator('.list h2').click();
    await tabTo(page, 'button New');
    await page.keyboard.press('Enter');
    await pwExpect(async () => (await focused(page, 'form.qv-dialog')).what).toBe(
      'input[name=name]',
    );
    await page.keyboard.press('Control+A');
    await page.keyboard.type('fresh');
    await page.keyboard.press('Enter');
    await pwExpect(() => page.locator('.detail h1').textContent()).toBe('fresh');
    // The new sandbox passes through "starting"; its shell opens once it runs.
    await pwExpect(() => termStatus(page)).toBe('pty');
    await page.keyboard.type('echo hello\n');
    await pwExpect(async () => (await shellRows(page)).includes('hello')).toBe(true);
    expect(await page.getByRole('dialog').count()).toBe(0);
    expect(creations()).toBe(before + 1);
  });

  it('takes the keyboard after Start on the Terminal tab, whichever of the answer and the list comes first', async () => {
    const { page } = app;
    const { parked } = ids;
    await pageTab(page, 'Sandboxes').click();
    const status = () => page.locator('.detail .title-row .qv-status').getAttribute('data-state');
    const orders: [string, () => Promise<void>][] = [
      ['the answer first', async () => page.keyboard.press('Enter')],
      [
        // The page's start waits while the server, started from elsewhere, comes to
        // run and the shell opens; then the page's own start is refused.
        'the list first',
        async () => {
          await hold(page, `/${parked}/start`);
          await page.keyboard.press('Enter');
          await api(standin, 'POST', `/v1/sandboxes/${parked}/start`);
          await pwExpect(() => termStatus(page)).toBe('pty');
          await release(page);
          await pwExpect(() => page.locator('.detail [role=alert]').count()).toBe(1);
        },
      ],
    ];
    for (const [order, start] of orders) {
      await select(page, 'parked');
      await pwExpect(status).toBe('stopped');
      expect(await page.locator('.detail [role=tab][aria-selected=true]').textContent()).toBe(
        'Terminal',
      );
      await page.locator('.detail h1').click();
      await tabTo(page, 'button Start');
      await start();
      await pwExpect(() => termStatus(page)).toBe('pty');
      await page.keyboard.type(`echo ${order.replace(/ /g, '-')}-$((6*7))\n`);
      await pwExpect(async () =>
        (await shellRows(page)).includes(`${order.replace(/ /g, '-')}-42`),
      ).toBe(true);
      await api(standin, 'POST', `/v1/sandboxes/${parked}/stop`);
      await pwExpect(status).toBe('stopped');
    }
  });

  it('never takes it from where the user types: every key stays in the Filter or the dialog, none reaches the shell', async () => {
    const { page } = app;
    const { parked } = ids;
    await pageTab(page, 'Sandboxes').click();
    const filter = page.getByRole('searchbox', { name: 'Filter' });
    const name = page.locator('form.qv-dialog input[name=name]');
    const places: [string, () => Promise<void>, () => Promise<string>, () => Promise<void>][] = [
      ['the Filter', () => filter.click(), () => filter.inputValue(), () => filter.fill('')],
      [
        "the new sandbox's name",
        async () => {
          await page.getByRole('button', { name: 'New', exact: true }).click();
          await pwExpect(async () => (await focused(page, 'form.qv-dialog')).what).toBe(
            'input[name=name]',
          );
          await page.keyboard.press('Control+A');
          await page.keyboard.press('Delete');
        },
        () => name.inputValue(),
        async () => {
          await page.keyboard.press('Escape');
          await pwExpect(() => page.getByRole('dialog').count()).toBe(0);
        },
      ],
    ];
    for (const [place, enter, value, leave] of places) {
      await select(page, 'parked');
      await pwExpect(() =>
        page.locator('.detail .title-row .qv-status').getAttribute('data-state'),
      ).toBe('stopped');
      // Started, and on to type elsewhere while it passes through "starting".
      await page.locator('.detail').getByRole('button', { name: 'Start', exact: true }).click();
      await enter();
      expect(await termStatus(page), place).toBe(null);
      // Keys go on while the sandbox starts and its shell opens, and for a while after.
      let typed = '';
      const deadline = Date.now() + 20_000;
      for (let after = 0; after < 20;) {
        const key = 'zqxj'[typed.length % 4];
        await page.keyboard.type(key);
        typed += key;
        const now = await termStatus(page);
        if (now === 'pty') after++;
        if (Date.now() > deadline) throw new Error(`${place}: the shell never opened (${now})`);
      }
      expect(await value(), place).toBe(typed);
      // The shell got none of them: the next line it shows is the one typed into it.
      await leave();
      await page.locator('.xterm-screen').click();
      await page.keyboard.type('echo typed-$((6*7))\n');
      await pwExpect(async () => (await shellRows(page)).includes('typed-42')).toBe(true);
      expect(
        (await shellRows(page)).filter((r) => /[zqxj]{2}/.test(r)),
        place,
      ).toEqual([]);
      await api(standin, 'POST', `/v1/sandboxes/${parked}/stop`);
    }
  });

  it("never takes it from a dialog's button, the page's own or one that leaves the page behind it in reach", async () => {
    const { page } = app;
    const { parked } = ids;
    await pageTab(page, 'Sandboxes').click();
    const status = () => page.locator('.detail .title-row .qv-status').getAttribute('data-state');
    // The page's dialogs are modal: the engine itself keeps the keyboard from what is
    // behind them. A dialog that is not leaves it to the page's own rule.
    const dialogs: [string, string, () => Promise<void>, () => Promise<void>][] = [
      [
        'the New dialog',
        'button Cancel',
        async () => {
          await page.getByRole('button', { name: 'New', exact: true }).click();
          await pwExpect(async () => (await focused(page, 'form.qv-dialog')).what).toBe(
            'input[name=name]',
          );
          await tabTo(page, 'button Cancel');
        },
        async () => {
          // Enter there answers the dialog.
          await page.keyboard.press('Enter');
          await pwExpect(() => page.getByRole('dialog').count()).toBe(0);
        },
      ],
      [
        'a dialog that is not modal',
        'button Keep',
        () =>
          page.evaluate(() => {
            const dialog = document.createElement('dialog');
            dialog.innerHTML = '<button type="button">Keep</button>';
            document.body.append(dialog);
            dialog.show();
            dialog.querySelector('button')!.focus();
          }),
        () => page.evaluate(() => document.querySelector('body > dialog')!.remove()),
      ],
    ];
    for (const [what, button, open, close] of dialogs) {
      await select(page, 'parked');
      await pwExpect(status).toBe('stopped');
      expect(await page.locator('.detail [role=tab][aria-selected=true]').textContent()).toBe(
        'Terminal',
      );
      // Started, and the dialog opened on the way to its button while the sandbox starts.
      await page.locator('.detail').getByRole('button', { name: 'Start', exact: true }).click();
      await open();
      expect(await termStatus(page), what).toBe(null);
      await pwExpect(() => termStatus(page)).toBe('pty');
      // The shell has opened behind the dialog; the keyboard stays on the button.
      await page.evaluate(
        () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))),
      );
      expect(await focusedWhat(page), what).toBe(button);
      await close();
      await api(standin, 'POST', `/v1/sandboxes/${parked}/stop`);
    }
  });
});

describe('a start that stays "starting"', () => {
  it('leaves the keyboard on the current tab once the wait is over, never on Delete', async () => {
    // A server whose start takes far longer than the keyboard waits.
    const slow = await startStandin({ QUARNVALE_STANDIN_ACTION_DELAY: '120' });
    const own = await openApp(site.url + '/', hostOn(slow), slow);
    try {
      const { page } = own;
      const { long } = await makeSandboxes(slow, ['long']);
      await api(slow, 'POST', `/v1/sandboxes/${long}/stop`);
      await pwExpect(() =>
        page.locator('.detail .title-row .qv-status').getAttribute('data-state'),
      ).toBe('stopped');
      await detailTab(page, 'Events').click();
      await page.locator('.detail h1').click();
      await tabTo(page, 'button Start');
      const notes = await noteFocus(page);
      await page.keyboard.press('Enter');
      await pwExpect(() => page.locator('.detail .title-row .qv-status').textContent()).toBe(
        'starting',
      );
      await pwExpect(() => focusedWhat(page), 20_000).toBe('button Events');
      expect(await notes.read()).toEqual(['button Events']);
      expect(await ringProblems(page)).toEqual([]);
      await page.keyboard.press('Enter');
      expect(await page.getByRole('dialog').count()).toBe(0);
    } finally {
      await own.close();
      await slow.stop();
    }
  });
});

describe('the start screen', () => {
  it('gives the keyboard to the new Try again when the next try fails too', async () => {
    let tries = 0;
    const own = await openApp(site.url + '/', {
      host_info: async () => ({ layer: 'native', quarnvale: '0.2.0' }),
      host_start: async () => {
        tries++;
        throw `quarnvale up exited with 1 (try ${tries})`;
      },
    });
    try {
      const { page } = own;
      await pwExpect(() => page.getByRole('button', { name: 'Try again' }).count()).toBe(1);
      await tabTo(page, 'button Try again');
      await page.keyboard.press('Enter');
      await pwExpect(() => page.locator('[role=alert] pre').textContent()).toBe(
        'quarnvale up exited with 1 (try 2)',
      );
      await pwExpect(() => focusedWhat(page)).toBe('button Try again');
    } finally {
      await own.close();
    }
  });
});

/** Whether the terminal's cursor cell lies inside the window and inside the column that scrolls it. */
function cursorSeen(page: Page): Promise<string> {
  return page.evaluate(() => {
    const cursor = document.querySelector('.xterm-rows .xterm-cursor');
    if (!cursor) return 'no cursor';
    const r = cursor.getBoundingClientRect();
    const column = document.querySelector('section.detail')!.getBoundingClientRect();
    if (r.top < Math.max(0, column.top) || r.bottom > Math.min(innerHeight, column.bottom)) {
      return `cursor at ${Math.round(r.top)}-${Math.round(r.bottom)}, column ${Math.round(column.top)}-${Math.round(column.bottom)}, window ${innerHeight}`;
    }
    return 'seen';
  });
}

describe('the terminal in the smallest window', () => {
  it('keeps its cursor line in the window while it has the keyboard', async () => {
    const { page } = app;
    await pageTab(page, 'Sandboxes').click();
    await select(page, 'parked');
    await page.setViewportSize({ width: 960, height: 600 });
    try {
      await select(page, 'shell');
      await pwExpect(() => page.locator('.term-status').textContent()).toBe('pty');
      await pwExpect(async () => (await focused(page, '.qv-term')).inside).toBe(true);
      await pwExpect(() => cursorSeen(page)).toBe('seen');
      const rows = async () =>
        (await page.locator('.xterm-rows > div').allTextContents()).map((r) => r.trim());

      await page.keyboard.type('clear; seq 1 40\n');
      await pwExpect(async () => (await rows()).includes('40')).toBe(true);
      await pwExpect(() => cursorSeen(page)).toBe('seen');
      await page.screenshot({ path: join(SHOTS, 'terminal-smallest-window.png') });

      // The column scrolled back by hand: typing brings the line back.
      await page.locator('section.detail').evaluate((c) => (c.scrollTop = 0));
      expect(await cursorSeen(page)).not.toBe('seen');
      await page.keyboard.type('echo back');
      await pwExpect(() => cursorSeen(page)).toBe('seen');
      await page.keyboard.press('Enter');

      // A window made larger and smaller again.
      await page.setViewportSize({ width: 1100, height: 760 });
      await pwExpect(() => cursorSeen(page)).toBe('seen');
      await page.setViewportSize({ width: 960, height: 600 });
      await pwExpect(() => cursorSeen(page)).toBe('seen');
    } finally {
      await page.setViewportSize({ width: 1100, height: 760 });
    }
  });
});
