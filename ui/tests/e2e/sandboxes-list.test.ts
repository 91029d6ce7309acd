// The sandboxes page against the stand-in: the list, its filter and the
// new-sandbox dialog.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { expect as pwExpect } from './expect';
import {
  api,
  focused,
  hold,
  hostOn,
  makeSandboxes,
  openApp,
  release,
  serveDist,
  startStandin,
  type FakeApp,
  type Standin,
} from './harness';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

const SHOTS = join(import.meta.dirname, 'out');

let site: Awaited<ReturnType<typeof serveDist>>;
let standin: Standin;
let app: FakeApp;

interface Logged {
  event: string;
  method: string;
  path: string;
  headers: [string, string][];
  body: string;
}
const logged = () => standin.log() as unknown as Logged[];
const header = (e: Logged, name: string) => e.headers.find(([k]) => k.toLowerCase() === name)?.[1];

beforeAll(async () => {
  mkdirSync(SHOTS, { recursive: true });
  site = await serveDist();
  standin = await startStandin();
  await makeSandboxes(standin, ['alpha', 'runner', 'gamma']);
  const gamma = (await api(standin, 'GET', '/v1/sandboxes?name=gamma')).sandboxes[0];
  await api(standin, 'POST', `/v1/sandboxes/${gamma.id}/stop`);
  app = await openApp(site.url + '/', hostOn(standin), standin);
});
afterAll(async () => {
  await app?.close();
  await standin?.stop();
  await site?.close();
});

describe('sandboxes page', () => {
  it('lists the sandboxes newest first and filters them', async () => {
    const { page } = app;
    const names = () => page.locator('.sandbox-names .name').allTextContents();
    await pwExpect(async () => (await names()).join(',')).toBe('gamma,runner,alpha');
    // The newest is selected and its detail shows.
    expect(await page.locator('.row[aria-current=true] .name').textContent()).toBe('gamma');
    await pwExpect(() => page.locator('.detail h1').textContent()).toBe('gamma');
    expect(await page.locator('.row .qv-status').first().getAttribute('data-state')).toBe(
      'stopped',
    );
    expect(await page.locator('.row .meta').first().textContent()).toMatch(/^sb-\w{5} · process$/);

    const filter = page.getByPlaceholder('Filter by name, state or tier');
    await filter.fill('run');
    expect(await names()).toEqual(['runner', 'alpha']); // a name, and the state "running"
    await filter.fill('Run');
    expect(await names()).toEqual([]);
    // Sandboxes exist, none matches: the block says so rather than offering the first one.
    expect(await page.locator('.qv-empty__title').textContent()).toBe('No sandbox matches “Run”');
    expect(await page.getByRole('button', { name: 'New sandbox' }).count()).toBe(0);
    await page.screenshot({ path: join(SHOTS, 'sandboxes-no-match.png') });
    await filter.fill('stopped');
    expect(await names()).toEqual(['gamma']);
    await page.screenshot({ path: join(SHOTS, 'sandboxes-filtered.png') });
    await filter.fill('');

    await page.locator('.row', { hasText: 'alpha' }).click();
    await pwExpect(() => page.locator('.detail h1').textContent()).toBe('alpha');
    expect(await page.locator('.row[aria-current=true] .name').textContent()).toBe('alpha');
  });

  it('names each row, for a screen reader, by what it shows, and follows a change of its state', async () => {
    const { page } = app;
    const row = page.locator('.sandbox-names .row', { hasText: 'runner' });
    // The name given outright, so that an engine tells of the change, and the text shown, as they stand.
    const read = () =>
      row.evaluate((r) => ({
        label: r.getAttribute('aria-label'),
        shown: [...r.children].map((c) => (c.textContent ?? '').trim()).join(', '),
      }));
    await pwExpect(async () => (await read()).shown).toContain('running');
    expect((await read()).label).toBe((await read()).shown);
    const runner = (await api(standin, 'GET', '/v1/sandboxes?name=runner')).sandboxes[0];
    await api(standin, 'POST', `/v1/sandboxes/${runner.id}/stop`);
    await pwExpect(async () => (await read()).shown).toContain('stopped');
    expect((await read()).label).toBe((await read()).shown);
    await api(standin, 'POST', `/v1/sandboxes/${runner.id}/start`);
  });

  it('creates a sandbox with its name and a fresh idempotency key, then selects it', async () => {
    const { page } = app;
    const posts = () =>
      logged().filter(
        (e) => e.event === 'request' && e.method === 'POST' && e.path === '/v1/sandboxes',
      );
    const before = posts().length;

    await page.getByRole('button', { name: 'New', exact: true }).click();
    const dialog = page.locator('form.qv-dialog');
    const nameInput = dialog.getByRole('textbox');
    expect(await nameInput.inputValue()).toMatch(/^box-[0-9a-z]{0,4}$/);
    // The stand-in offers templates, in its own order, after "none".
    await pwExpect(() => dialog.locator('select option').count()).toBe(3);
    expect(await dialog.locator('select option').allTextContents()).toEqual([
      "none · this machine's default",
      'blank',
      'static-site',
    ]);

    // A name the pattern refuses sends nothing and keeps the page; the field's
    // title, which the browser shows with its own message, says the format.
    const url = page.url();
    expect(await nameInput.getAttribute('title')).toBe(
      'A lower-case letter or digit, then lower-case letters, digits and hyphens',
    );
    for (const bad of ['Box-1', '-box']) {
      await nameInput.fill(bad);
      await dialog.getByRole('button', { name: 'Create' }).click();
      await page.waitForTimeout(200);
      expect(posts().length).toBe(before);
      expect(await dialog.count()).toBe(1);
      expect(
        await nameInput.evaluate((i) => (i as HTMLInputElement).validity.patternMismatch),
      ).toBe(true);
    }

    // A name in use: the server's refusal shows, the dialog stays with its values.
    await nameInput.fill('alpha');
    await dialog.getByRole('button', { name: 'Create' }).click();
    await pwExpect(() => dialog.locator('[role=alert]').textContent()).toContain(
      'quarnvale refused it.',
    );
    expect(await dialog.locator('[role=alert] code').textContent()).toBe(
      'a sandbox named alpha exists',
    );
    expect(await nameInput.inputValue()).toBe('alpha');
    await page.screenshot({ path: join(SHOTS, 'sandboxes-new-refused.png') });

    await nameInput.fill('box-made1');
    await dialog.getByRole('button', { name: 'Create' }).click();
    await pwExpect(() => dialog.count()).toBe(0);
    expect(page.url()).toBe(url); // never a navigation
    await pwExpect(() => page.locator('.row[aria-current=true] .name').textContent()).toBe(
      'box-made1',
    );
    await pwExpect(() => page.locator('.detail h1').textContent()).toBe('box-made1');

    const sent = posts().slice(before);
    expect(sent.map((e) => JSON.parse(e.body))).toEqual([{ name: 'alpha' }, { name: 'box-made1' }]);
    const keys = sent.map((e) => header(e, 'idempotency-key'));
    for (const k of keys)
      expect(k).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(keys[0]).not.toBe(keys[1]); // pressing Create again is a new request
    expect((await page.locator('.sandbox-names .name').allTextContents())[0]).toBe('box-made1');
  });

  it('creates from a chosen template, and a scrim click or Cancel closes without sending', async () => {
    const { page } = app;
    const posts = () =>
      logged().filter(
        (e) => e.event === 'request' && e.method === 'POST' && e.path === '/v1/sandboxes',
      );
    const before = posts().length;

    await page.getByRole('button', { name: 'New', exact: true }).click();
    await page.locator('form.qv-dialog').getByRole('button', { name: 'Cancel' }).click();
    expect(await page.locator('form.qv-dialog').count()).toBe(0);
    await page.getByRole('button', { name: 'New', exact: true }).click();
    await page.locator('.qv-scrim').click({ position: { x: 5, y: 5 } });
    expect(await page.locator('form.qv-dialog').count()).toBe(0);
    expect(posts().length).toBe(before);

    await page.getByRole('button', { name: 'New', exact: true }).click();
    const dialog = page.locator('form.qv-dialog');
    await pwExpect(() => dialog.locator('select option').count()).toBe(3);
    await dialog.getByRole('textbox').fill('site-1');
    await dialog.locator('select').selectOption('static-site');
    await page.screenshot({ path: join(SHOTS, 'sandboxes-new.png') });
    await dialog.getByRole('button', { name: 'Create' }).click();
    await pwExpect(() => dialog.count()).toBe(0);
    expect(JSON.parse(posts().slice(before)[0].body)).toEqual({
      name: 'site-1',
      template: 'static-site',
    });
    await pwExpect(() => page.locator('.detail h1').textContent()).toBe('site-1');
    await page.screenshot({ path: join(SHOTS, 'sandboxes-page.png') });
  });

  it('holds the keyboard while open: focus starts on the name, Tab cycles inside, Escape cancels and gives focus back', async () => {
    const { page } = app;
    const posts = () =>
      logged().filter(
        (e) => e.event === 'request' && e.method === 'POST' && e.path === '/v1/sandboxes',
      );
    const before = posts().length;
    const opener = page.getByRole('button', { name: 'New', exact: true });
    const pageTab = (label: string) =>
      page.locator('[aria-label=Pages] [role=tab]', { hasText: label });
    const agentsAt = (await pageTab('Agents').boundingBox())!;
    const dialog = page.locator('form.qv-dialog');
    const inDialog = () => focused(page, 'form.qv-dialog');

    await opener.click();
    await pwExpect(async () => (await inDialog()).what).toBe('input[name=name]');
    await pwExpect(() => dialog.locator('select option').count()).toBe(3);
    // Round and round both ways: the name, the template, Cancel and Create, never the page behind.
    for (const key of ['Tab', 'Shift+Tab']) {
      const seen = new Set<string>();
      for (let i = 0; i < 9; i++) {
        await page.keyboard.press(key);
        const now = await inDialog();
        expect(now.inside, `${key} ${i + 1} reached ${now.what}`).toBe(true);
        seen.add(now.what.split(' ')[0]);
      }
      expect([...seen].sort()).toEqual(['button', 'input[name=name]', 'select[name=template]']);
    }
    // GTK's web view reports Shift+Tab with no key name, only the physical key:
    // from the first field it still goes round to the last button.
    await dialog.getByRole('textbox').focus();
    await page.evaluate(() =>
      document.activeElement!.dispatchEvent(
        new KeyboardEvent('keydown', {
          key: 'Unidentified',
          code: 'Tab',
          shiftKey: true,
          bubbles: true,
          cancelable: true,
        }),
      ),
    );
    expect((await inDialog()).what).toBe('button Create');
    // The page tabs cannot be reached: not by focus, so Enter does not switch page.
    await dialog.getByRole('button', { name: 'Cancel' }).focus();
    await pageTab('Agents').focus();
    expect((await inDialog()).what).toBe('button Cancel');
    await page.keyboard.press('Enter'); // on Cancel
    await pwExpect(() => dialog.count()).toBe(0);
    expect(await page.locator('[data-page=sandboxes]').count()).toBe(1);

    // Escape is Cancel: nothing is sent, and the key goes back to the button that opened the dialog.
    await opener.click();
    await pwExpect(async () => (await inDialog()).what).toBe('input[name=name]');
    await page.keyboard.type('-typed');
    await page.keyboard.press('Escape');
    await pwExpect(() => dialog.count()).toBe(0);
    expect(await page.getByPlaceholder('Filter by name, state or tier').inputValue()).toBe('');
    expect((await focused(page, '.list')).what).toBe('button New');

    // A click where a page tab is lands on the scrim, which closes the dialog, not on the tab.
    await opener.click();
    await pwExpect(() => dialog.count()).toBe(1);
    await page.mouse.click(agentsAt.x + agentsAt.width / 2, agentsAt.y + agentsAt.height / 2);
    await pwExpect(() => dialog.count()).toBe(0);
    expect(await pageTab('Agents').getAttribute('aria-selected')).toBe('false');
    expect(await page.locator('[data-page=sandboxes]').count()).toBe(1);
    await page.waitForTimeout(200);
    expect(posts().length).toBe(before);
  });

  it('shows a failed refresh above the rows it keeps', async () => {
    const { page } = app;
    const rows = await page.locator('.sandbox-names .row').count();
    // The next list request fails in the application's proxy.
    await page.evaluate(() => {
      const w = window as any;
      const real = w.__QV_IPC__.invoke.bind(w.__QV_IPC__);
      let once = true;
      w.__QV_IPC__.invoke = (cmd: string, args: any) => {
        if (once && cmd === 'api_fetch' && args.request.url.endsWith('/v1/sandboxes')) {
          once = false;
          return Promise.reject('quarnvale is not running yet');
        }
        return real(cmd, args);
      };
    });
    await pwExpect(() => page.locator('.list-error').count()).toBe(1);
    expect(await page.locator('.list-banner b').textContent()).toBe('The list did not load.');
    expect(await page.locator('.list-error').textContent()).toBe('quarnvale is not running yet');
    expect(await page.locator('.sandbox-names .row').count()).toBe(rows);
    await pwExpect(() => page.locator('.list-error').count()).toBe(0);
  });

  it('gives up a list request that never answers, says so, and asks again at the next tick', async () => {
    const { page, calls } = app;
    const rows = await page.locator('.sandbox-names .row').count();
    const lists = () =>
      calls.filter(
        (c) =>
          c.cmd === 'api_fetch' &&
          (c.args.request as { url: string }).url.endsWith('/v1/sandboxes'),
      );
    // The application's proxy takes the next two list requests and never answers them.
    await page.evaluate(() => {
      const w = window as any;
      const real = w.__QV_IPC__.invoke.bind(w.__QV_IPC__);
      w.__hung = [];
      w.__QV_IPC__.invoke = (cmd: string, args: any) => {
        if (
          w.__hung.length < 2 &&
          cmd === 'api_fetch' &&
          args.request.url.endsWith('/v1/sandboxes')
        ) {
          w.__hung.push(args.request.id);
          return new Promise(() => {});
        }
        return real(cmd, args);
      };
    });
    const error = page.locator('.list-error');
    await pwExpect(() => error.count(), 30_000).toBe(1);
    expect(await error.textContent()).toBe('quarnvale did not answer the list request within 10 s');
    expect(await page.locator('.sandbox-names .row').count()).toBe(rows);
    await page.screenshot({ path: join(SHOTS, 'sandboxes-list-hung.png') });
    const hung: number[] = await page.evaluate(() => (window as any).__hung);
    expect(hung.length).toBeGreaterThanOrEqual(1);
    // The first hung request was aborted, so the application stops waiting for it too.
    expect(calls.some((c) => c.cmd === 'api_abort' && c.args.id === hung[0])).toBe(true);

    // The ticks go on: the second request hangs and ends the same way, the third lists again.
    const before = lists().length;
    await pwExpect(() => error.count(), 30_000).toBe(0);
    expect(await page.evaluate(() => (window as any).__hung.length)).toBe(2);
    expect(lists().length).toBeGreaterThanOrEqual(before + 1);
    const aborted = calls.filter((c) => c.cmd === 'api_abort').map((c) => c.args.id);
    expect(aborted).toEqual(
      expect.arrayContaining(await page.evaluate(() => (window as any).__hung)),
    );
  }, 90_000);
});

describe('an empty server', () => {
  it('shows the empty block, whose button makes the first sandbox', async () => {
    const empty = await startStandin();
    const own = await openApp(site.url + '/', hostOn(empty), empty);
    try {
      const { page } = own;
      await pwExpect(() => page.locator('.empty .qv-empty__title').textContent()).toBe(
        'No sandboxes yet',
      );
      expect(await page.locator('.empty p').textContent()).toBe('Make one, or ask your agent to.');
      expect(await page.locator('.detail article').count()).toBe(0);
      await page.waitForTimeout(300); // the scene draws on its next frames
      await page.screenshot({ path: join(SHOTS, 'sandboxes-empty.png') });

      // By keyboard: the keyboard goes on to where the new sandbox's shell opens, not back
      // to a New (the button that opened the dialog is gone with the empty block); then
      // into the shell when it opens (held back here until the place was seen).
      await page.getByRole('button', { name: 'New sandbox' }).focus();
      await page.keyboard.press('Enter');
      const dialog = page.locator('form.qv-dialog');
      await pwExpect(async () => (await focused(page, 'form.qv-dialog')).inside).toBe(true);
      const suggested = await dialog.getByRole('textbox').inputValue();
      await hold(page, '/token');
      await page.keyboard.press('Enter');
      await pwExpect(() => page.locator('.detail h1').textContent()).toBe(suggested);
      expect(await page.locator('.sandbox-names .name').allTextContents()).toEqual([suggested]);
      await pwExpect(() =>
        page.evaluate(() => document.activeElement?.matches('.detail .shell-place') ?? false),
      ).toBe(true);
      await release(page);
      await pwExpect(() => page.locator('.term-status').textContent()).toBe('pty');
      await pwExpect(async () => (await focused(page, '.qv-term')).inside).toBe(true);
    } finally {
      await own.close();
      await empty.stop();
    }
  });
});
