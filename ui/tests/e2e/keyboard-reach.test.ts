// Everything on a page is in reach of the keyboard: Tab goes round each page
// instead of leaving it, and a box that scrolls on its own is a named region
// the keyboard can reach and scroll.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Locator, Page } from 'playwright-core';
import { expect as pwExpect } from './expect';
import {
  gate,
  hostOn,
  makeSandboxes,
  openApp,
  ringProblems,
  serveDist,
  startStandin,
  type FakeApp,
  type Standin,
} from './harness';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

const SHOTS = join(import.meta.dirname, 'out');
const SMALLEST = { width: 960, height: 600 };

let site: Awaited<ReturnType<typeof serveDist>>;
let standin: Standin;
let app: FakeApp;
// What the doctor answers on the next visit of the machine page.
let doctorAnswer: unknown = null;

// A doctor's tiers whose reasons are wider than the smallest window.
const WIDE_TIERS = {
  tiers: {
    container: {
      on: true,
      reason:
        'user namespaces are enabled and the cgroup v2 hierarchy is delegated to this user session',
    },
    vm: {
      on: false,
      reason: '/dev/kvm is missing: the processor has no virtualisation or it is switched off',
      action: 'enable virtualisation in the firmware settings',
    },
  },
};

beforeAll(async () => {
  mkdirSync(SHOTS, { recursive: true });
  site = await serveDist();
  standin = await startStandin();
  await makeSandboxes(standin, ['reach']);
  app = await openApp(
    site.url + '/',
    {
      ...hostOn(standin),
      agents_list: async () => [
        { agent: 'codex', name: 'Codex', state: 'found', how: 'codex mcp add' },
      ],
      mcp_server: async () => ({
        command: '/home/someone-with-a-long-name/.local/share/quarnvale/bin/quarnvale',
        args: ['mcp', '--project', 'default'],
        env: [],
      }),
      host_doctor: async () => doctorAnswer,
      open_preview: async () => null,
    },
    standin,
    { viewport: SMALLEST },
  );
  await pwExpect(() => app.page.locator('.sandbox-names .row').count()).toBe(1);
});
afterAll(async () => {
  await app?.close();
  await standin?.stop();
  await site?.close();
});

/**
 * Marks the first and last Tab stops (data-edge "first" and "last") of the page,
 * or of what `within` selects, the way the engine orders them, and puts the
 * keyboard on the one named.
 */
async function markEdges(
  page: Page,
  focus: 'first' | 'last',
  within = 'body',
): Promise<{ first: string; last: string }> {
  return page.evaluate(
    ([focus, within]) => {
      const candidates =
        'a[href], button, input:not([type=hidden]), select, textarea, [tabindex]:not([tabindex="-1"])';
      const stops = [
        ...document.querySelector(within)!.querySelectorAll<HTMLElement>(candidates),
      ].filter(
        (e) =>
          !(e as HTMLButtonElement).disabled &&
          e.tabIndex >= 0 &&
          e.getClientRects().length > 0 &&
          !e.closest('[inert]'),
      );
      document.querySelectorAll('[data-edge]').forEach((e) => e.removeAttribute('data-edge'));
      stops[0].dataset.edge = 'first';
      stops[stops.length - 1].dataset.edge = 'last';
      stops[focus === 'first' ? 0 : stops.length - 1].focus();
      const name = (e: HTMLElement) =>
        e.getAttribute('aria-label') ?? e.getAttribute('name') ?? e.textContent!.trim();
      return { first: name(stops[0]), last: name(stops[stops.length - 1]) };
    },
    [focus, within] as const,
  );
}

const edgeFocused = (page: Page) =>
  page.evaluate(() =>
    document.hasFocus()
      ? ((document.activeElement as HTMLElement | null)?.dataset.edge ?? 'elsewhere')
      : 'outside',
  );

/** From the last stop Tab comes round to the first, and from the first Shift+Tab to the last; with rings. */
async function goesRound(page: Page, where: string, within = 'body'): Promise<void> {
  const edges = await markEdges(page, 'last', within);
  await page.keyboard.press('Tab');
  expect(await edgeFocused(page), `${where}: Tab from ${edges.last}`).toBe('first');
  expect(await ringProblems(page), where).toEqual([]);
  await page.keyboard.press('Shift+Tab');
  expect(await edgeFocused(page), `${where}: Shift+Tab from ${edges.first}`).toBe('last');
  expect(await ringProblems(page), where).toEqual([]);
}

/**
 * Every box on the page that scrolls and whose content does not fit: either
 * something inside it takes the keyboard (and scrolls it along), or the box is
 * itself a Tab stop with a name. What falls short, described.
 */
function unreachableBoxes(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const candidates =
      'a[href], button, input:not([type=hidden]), select, textarea, [tabindex]:not([tabindex="-1"])';
    const out: string[] = [];
    for (const box of document.querySelectorAll<HTMLElement>('body *')) {
      const s = getComputedStyle(box);
      const scrolls = (o: string) => o === 'auto' || o === 'scroll';
      const over =
        (scrolls(s.overflowY) && box.scrollHeight > box.clientHeight + 1) ||
        (scrolls(s.overflowX) && box.scrollWidth > box.clientWidth + 1);
      if (!over || box.getClientRects().length === 0) continue;
      const inside = [...box.querySelectorAll<HTMLElement>(candidates)].some(
        (e) => !(e as HTMLButtonElement).disabled && e.tabIndex >= 0,
      );
      const named =
        box.tabIndex >= 0 &&
        box.hasAttribute('tabindex') &&
        (box.getAttribute('aria-label') ?? '') !== '';
      if (!inside && !named) out.push(`${box.tagName.toLowerCase()}.${box.className}`);
    }
    return out;
  });
}

/**
 * Presses `key` in `box` and waits until the scrolling it starts has come to
 * rest (the engine's scrollend), so the next key starts from there: a key
 * pressed during a smooth scroll may be taken into it. Fails when the key
 * starts no scrolling or it never ends.
 */
async function scrollWith(box: Locator, key: string): Promise<void> {
  await box.evaluate((e) => {
    (e as any).__scrollEnded = new Promise<void>((ended) =>
      e.addEventListener('scrollend', () => ended(), { once: true }),
    );
  });
  await box.page().keyboard.press(key);
  const ended = await box.evaluate((e) =>
    Promise.race([
      (e as any).__scrollEnded.then(() => true),
      new Promise<boolean>((r) => setTimeout(() => r(false), 10_000)),
    ]),
  );
  if (!ended) throw new Error(`${key} started no scrolling that came to rest within 10 s`);
}

const pageTab = (page: Page, label: string) =>
  page.locator('[aria-label=Pages] [role=tab]', { hasText: label });

describe('Tab on every page', () => {
  it('comes round from the last control to the first and back, and leaves no scrolled box out of reach', async () => {
    const { page } = app;
    const setups: [string, () => Promise<void>][] = [
      [
        'a sandbox on its Preview tab',
        async () => {
          await page.locator('.detail [role=tab]', { hasText: 'Preview' }).click();
          await pwExpect(() =>
            page.getByRole('button', { name: 'Expose and open' }).isEnabled(),
          ).toBe(true);
        },
      ],
      [
        'a sandbox on its Events tab',
        async () => {
          await page.locator('.detail [role=tab]', { hasText: 'Events' }).click();
          await pwExpect(
            async () => (await page.locator('[data-tab=events] tbody tr[data-id]').count()) > 0,
          ).toBe(true);
        },
      ],
      [
        'the agents page',
        async () => {
          await pageTab(page, 'Agents').click();
          await pwExpect(() => page.locator('.settings pre').textContent()).toContain(
            'someone-with-a-long-name',
          );
        },
      ],
      [
        'the machine page with its tiers',
        async () => {
          doctorAnswer = WIDE_TIERS;
          await pageTab(page, 'This machine').click();
          await pwExpect(() => page.locator('[data-page=machine] tbody tr').count()).toBe(2);
        },
      ],
      [
        'the machine page with a report it cannot read as tiers',
        async () => {
          doctorAnswer = {
            report: Object.fromEntries(
              Array.from({ length: 40 }, (_, i) => [
                `check ${i + 1}`,
                `passed: ${'x'.repeat(i * 4)}`,
              ]),
            ),
          };
          await pageTab(page, 'Agents').click();
          await pageTab(page, 'This machine').click();
          await pwExpect(() => page.locator('[data-page=machine] pre').count()).toBe(1);
        },
      ],
    ];
    for (const [what, setup] of setups) {
      await setup();
      await goesRound(page, what);
      expect(await unreachableBoxes(page), what).toEqual([]);
    }
  });

  it('keeps a long report on the machine page in reach: its lines sideways, its end and its start', async () => {
    const { page } = app;
    const report = page.getByRole('region', { name: 'Doctor report' });
    expect(await report.count()).toBe(1);
    const at = () =>
      report.evaluate((e) => ({
        left: e.scrollLeft,
        top: e.scrollTop,
        end: e.scrollHeight - e.clientHeight,
      }));
    // The page's tabs, then the report.
    await pageTab(page, 'This machine').focus();
    await page.keyboard.press('Tab');
    expect(await report.evaluate((e) => e === document.activeElement)).toBe(true);
    expect(await ringProblems(page)).toEqual([]);
    await page.screenshot({ path: join(SHOTS, 'reach-machine-report.png') });
    // Each key once the scrolling of the one before has come to rest.
    await scrollWith(report, 'ArrowRight');
    expect((await at()).left).toBeGreaterThan(0);
    await scrollWith(report, 'ArrowDown');
    expect((await at()).top).toBeGreaterThan(0);
    await scrollWith(report, 'End');
    expect((await at()).top).toBe((await at()).end);
    await scrollWith(report, 'Home');
    expect((await at()).top).toBe(0);
  });
});

describe('Tab that something else decides', () => {
  it('goes round the controls of an open dialog, never to the page behind it', async () => {
    const { page } = app;
    await pageTab(page, 'Sandboxes').click();
    await pwExpect(() => page.locator('.detail h1').textContent()).toBe('reach');
    const dialogs: [string, () => Promise<void>, { first: string; last: string }][] = [
      [
        'the New dialog',
        () => page.getByRole('button', { name: 'New', exact: true }).click(),
        { first: 'name', last: 'Create' },
      ],
      [
        'the delete dialog',
        () => page.locator('.detail').getByRole('button', { name: 'Delete', exact: true }).click(),
        { first: 'Cancel', last: 'Delete' },
      ],
    ];
    for (const [what, open, edges] of dialogs) {
      await open();
      await pwExpect(() => page.locator('dialog[open]').count()).toBe(1);
      await pwExpect(async () => (await markEdges(page, 'last', 'dialog[open]')).last).toBe(
        edges.last,
      );
      expect(await markEdges(page, 'last', 'dialog[open]'), what).toEqual(edges);
      await goesRound(page, what, 'dialog[open]');
      await page.keyboard.press('Escape');
      await pwExpect(() => page.locator('dialog[open]').count()).toBe(0);
    }
  });

  it('is left alone once something has taken it, also from the last stop of the page: the shell', async () => {
    const { page } = app;
    await pageTab(page, 'Sandboxes').click();
    await page.locator('.detail [role=tab]', { hasText: 'Terminal' }).click();
    await pwExpect(() => page.locator('.term-status').textContent()).toBe('pty');
    await markEdges(page, 'last');
    const shell = page.locator('.xterm-helper-textarea');
    expect(await shell.getAttribute('data-edge')).toBe('last');
    // The emulator stops the Tab it sends to the shell on its way, so the page's rule never
    // hears of it; a taker that lets the key go on, its default prevented, must be left alone.
    const taken = await shell.evaluate((field) => {
      const frame = field.closest('.qv-term')!;
      frame.addEventListener('keydown', (e) => e.preventDefault(), { once: true });
      field.focus();
      const key = new KeyboardEvent('keydown', {
        key: 'Tab',
        code: 'Tab',
        bubbles: true,
        cancelable: true,
      });
      field.parentElement!.dispatchEvent(key);
      return key.defaultPrevented;
    });
    expect(taken).toBe(true);
    expect(await edgeFocused(page)).toBe('last');
  });
});

describe('a failed start in the smallest window', () => {
  it('has its error box named and in reach: the arrow keys bring its first lines back, and Tab goes round it and Try again', async () => {
    const lines = [
      'quarnvale up failed (exit status: 1):',
      ...Array.from({ length: 40 }, (_, i) => `log line ${i + 1} of 40`),
    ];
    const own = await openApp(
      site.url + '/',
      {
        host_info: async () => ({ layer: 'native', quarnvale: '0.2.0' }),
        host_start: async () => {
          throw lines.join('\n');
        },
      },
      undefined,
      { viewport: SMALLEST },
    );
    try {
      const { page } = own;
      const box = page.getByRole('region', { name: 'Error message' });
      await pwExpect(() => box.count()).toBe(1);
      expect(await box.evaluate((e) => e.tagName)).toBe('PRE');
      // It shows the end first.
      const top = () => box.evaluate((e) => e.scrollTop);
      await pwExpect(async () => (await top()) > 0).toBe(true);
      const firstLineShown = () =>
        box.evaluate((pre) => {
          const text = pre.firstChild as Text;
          const range = document.createRange();
          range.setStart(text, 0);
          range.setEnd(text, text.data.indexOf('\n'));
          const line = range.getBoundingClientRect();
          const frame = pre.getBoundingClientRect();
          return line.top >= frame.top - 0.5 && line.bottom <= frame.bottom + 0.5;
        });
      expect(await firstLineShown()).toBe(false);

      // A scroll event that arrives after the box has shrunk (its end now below, its
      // place the same) is no move of the user's: the box keeps showing its end.
      const atEnd = () => box.evaluate((e) => e.scrollHeight - e.clientHeight - e.scrollTop);
      const heardAt = await box.evaluate(async (e) => {
        const heights: number[] = [];
        e.addEventListener('scroll', () => heights.push(e.clientHeight));
        // A scroll of the box's own, whose event waits for the next frame...
        e.scrollTop -= 1;
        e.scrollTop = e.scrollHeight;
        // ...and the box shrinking before that.
        e.style.maxHeight = `${e.clientHeight - 40}px`;
        const shrunk = e.clientHeight;
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        return { heights, shrunk };
      });
      expect(heardAt.heights).toContain(heardAt.shrunk);
      expect(await atEnd()).toBeLessThanOrEqual(1);
      await box.evaluate((e) => (e.style.maxHeight = ''));
      await pwExpect(async () => (await atEnd()) <= 1).toBe(true);

      // From nowhere, Tab reaches the box first: nothing else comes before it.
      await page.keyboard.press('Tab');
      expect(await box.evaluate((e) => e === document.activeElement)).toBe(true);
      expect(await ringProblems(page)).toEqual([]);
      await page.screenshot({ path: join(SHOTS, 'reach-error-box.png') });
      const end = await top();
      await scrollWith(box, 'ArrowUp');
      expect(await top()).toBeLessThan(end);
      await scrollWith(box, 'PageUp');
      expect(await top()).toBeGreaterThan(0);
      await scrollWith(box, 'Home');
      expect(await top()).toBe(0);
      expect(await firstLineShown()).toBe(true);
      await scrollWith(box, 'End');
      expect(await top()).toBe(end);
      await scrollWith(box, 'Home');
      expect(await top()).toBe(0);

      // A user who scrolled up keeps the place while the box redraws.
      await page.setViewportSize({ width: 1000, height: 640 });
      await page.setViewportSize(SMALLEST);
      expect(await firstLineShown()).toBe(true);

      // The box and Try again: round both ways.
      await goesRound(page, 'the start screen');
      expect(await markEdges(page, 'first')).toEqual({ first: 'Error message', last: 'Try again' });
    } finally {
      await own.close();
    }
  });

  it('keeps a long list of start steps in reach while nothing else takes the keyboard', async () => {
    const started = gate();
    const own = await openApp(
      site.url + '/',
      {
        host_info: async () => ({ layer: 'native', quarnvale: '0.2.0' }),
        host_start: async (args, channel) => {
          const send = channel(args.onProgress as string);
          for (let i = 1; i <= 24; i++)
            await send({ step: `step-${i}`, detail: `step ${i} of 24`, done: null, total: null });
          started.open();
          // Still starting when the test ends.
          return new Promise(() => {});
        },
      },
      undefined,
      { viewport: SMALLEST },
    );
    try {
      const { page } = own;
      await started.promise;
      await pwExpect(() => page.locator('.steps li').count()).toBe(24);
      expect(await unreachableBoxes(page)).toEqual([]);
      // The page itself is the one stop: Tab reaches it, the arrow keys bring the last step into view.
      await page.keyboard.press('Tab');
      expect(await page.evaluate(() => document.activeElement?.tagName)).toBe('MAIN');
      expect(await ringProblems(page)).toEqual([]);
      await page.keyboard.press('End');
      await pwExpect(() =>
        page
          .locator('main')
          .evaluate((m) => m.scrollTop > 0 && m.scrollTop + m.clientHeight >= m.scrollHeight - 1),
      ).toBe(true);
      // Tab stays on it: there is nowhere else to go in the page.
      await page.keyboard.press('Tab');
      expect(
        await page.evaluate(() => document.hasFocus() && document.activeElement?.tagName),
      ).toBe('MAIN');
    } finally {
      await own.close();
    }
  });
});
