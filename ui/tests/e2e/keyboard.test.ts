// The keyboard on its own: every control Tab reaches shows its whole focus
// ring, and the terminal, which keeps Tab for the shell, can be left.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { expect as pwExpect } from './expect';
import { api, focused, hostOn, makeSandboxes, openApp, serveDist, startStandin, type FakeApp, type Standin } from './harness';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

const SHOTS = join(import.meta.dirname, 'out');

let site: Awaited<ReturnType<typeof serveDist>>;
let standin: Standin;
let app: FakeApp;
let ids: Record<string, string>;

beforeAll(async () => {
  mkdirSync(SHOTS, { recursive: true });
  site = await serveDist();
  standin = await startStandin();
  ids = await makeSandboxes(standin, ['shell', 'parked']);
  await api(standin, 'POST', `/v1/sandboxes/${ids.parked}/stop`);
  app = await openApp(
    site.url + '/',
    {
      ...hostOn(standin),
      agents_list: async () => [
        { agent: 'claude-code', name: 'Claude Code', state: 'connected', how: 'claude mcp add' },
        { agent: 'codex', name: 'Codex', state: 'found', how: 'codex mcp add' },
      ],
      mcp_server: async () => ({ command: '/home/me/.local/bin/quarnvale', args: ['mcp'], env: [] }),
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

/**
 * Where the focus ring of `el` (the focused element by default) falls short of
 * being seen: no ring, a see-through element, or a ring that a scrolling or
 * clipping box around it cuts. Empty when the whole ring shows.
 */
function ringProblems(page: Page, selector?: string): Promise<string[]> {
  return page.evaluate((selector) => {
    const el = selector ? document.querySelector(selector) : document.activeElement;
    if (!el || el === document.body) return ['nothing has the focus'];
    const name = `${el.tagName.toLowerCase()} "${(el.textContent ?? '').trim().slice(0, 24)}"`;
    const style = getComputedStyle(el);
    const width = parseFloat(style.outlineWidth) || 0;
    const offset = parseFloat(style.outlineOffset) || 0;
    if (style.outlineStyle === 'none' || width < 2) return [`${name} has no ring`];
    const problems: string[] = [];
    const r = el.getBoundingClientRect();
    const ring = { left: r.left - offset - width, top: r.top - offset - width, right: r.right + offset + width, bottom: r.bottom + offset + width };
    for (let box: Element | null = el; box; box = box.parentElement) {
      const s = getComputedStyle(box);
      if (s.opacity === '0' || s.visibility === 'hidden') problems.push(`${name} is not seen (${box.className || box.tagName})`);
      if (box === el || (s.overflowX === 'visible' && s.overflowY === 'visible')) continue;
      const b = box.getBoundingClientRect();
      const left = b.left + box.clientLeft;
      const top = b.top + box.clientTop;
      const inside =
        ring.left >= left - 0.5 && ring.top >= top - 0.5 && ring.right <= left + box.clientWidth + 0.5 && ring.bottom <= top + box.clientHeight + 0.5;
      if (!inside) problems.push(`${name}: its ring is cut by ${box.className || box.tagName}`);
    }
    return problems;
  }, selector);
}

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

const pageTab = (page: Page, label: string) => page.locator('[aria-label=Pages] [role=tab]', { hasText: label });
const detailTab = (page: Page, label: string) => page.locator('.detail [role=tab]', { hasText: label });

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
          return ['Sandboxes', 'New', 'Delete', 'Start', 'Terminal', 'Events'];
        },
      ],
      [
        'the preview of a running one',
        async (page) => {
          await select(page, 'shell');
          await detailTab(page, 'Preview').click();
          await pwExpect(() => page.getByRole('button', { name: 'Expose and open' }).isEnabled()).toBe(true);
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
    for (const [what, setup] of setups) {
      const expected = await setup(page);
      const { stops, problems } = await walk(page);
      for (const label of expected) expect(stops.some((s) => s.includes(label)), `${what}: Tab reaches ${label} (${stops})`).toBe(true);
      expect(problems, what).toEqual([]);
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
    const rows = async () => (await page.locator('.xterm-rows > div').allTextContents()).map((r) => r.trim());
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
    expect(await page.locator('.terminal-slot .keys').evaluate((p) => p.scrollWidth <= p.clientWidth)).toBe(true);
    await page.setViewportSize({ width: 1100, height: 760 });
  });
});
