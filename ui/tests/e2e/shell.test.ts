import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { expect as pwExpect } from './expect';
import {
  api,
  gate,
  openApp,
  PLACEHOLDER,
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
let app: FakeApp | null = null;

beforeAll(async () => {
  mkdirSync(SHOTS, { recursive: true });
  site = await serveDist();
  standin = await startStandin();
});
afterAll(async () => {
  await app?.close();
  await standin?.stop();
  await site?.close();
});

describe('start screen and app shell', () => {
  it('lists progress as it arrives, shows the failure, then the shell polls the sandbox list', async () => {
    const steps = [gate(), gate(), gate()];
    let attempt = 0;
    const failure = 'quarnvale up exited with 1:\n<b>last</b> line of the log';
    app = await openApp(
      site.url + '/',
      {
        host_info: async () => ({ layer: 'native', quarnvale: '0.2.0', app: '0.1.0' }),
        host_start: async (args, channel) => {
          const send = channel(args.onProgress as string);
          if (attempt++ === 0) {
            await send({
              step: 'prepare',
              detail: 'Preparing this machine',
              done: null,
              total: null,
            });
            await steps[0].promise;
            await send({
              step: 'download',
              detail: 'Downloading quarnvale',
              done: 52_400_000,
              total: 150_000_000,
            });
            await steps[1].promise;
            await send({
              step: 'download',
              detail: 'Downloading quarnvale',
              done: 100_000_000,
              total: 150_000_000,
            });
            await steps[2].promise;
            throw failure;
          }
          await send({ step: 'check', detail: 'Checking quarnvale', done: null, total: null });
          await send({ step: 'ready', detail: 'quarnvale is ready', done: null, total: null });
          return { url: standin.url, installed: false };
        },
      },
      standin,
      { clock: true },
    );
    const { page } = app;
    const lines = page.locator('ol li');

    await pwExpect(() => lines.count()).toBe(1);
    expect(await page.locator('.chip').textContent()).toBe('this machine · quarnvale 0.2.0');
    expect(await page.locator('[role=tablist]').count()).toBe(0);
    steps[0].open();
    await pwExpect(() => lines.count()).toBe(2);
    expect(await lines.nth(1).textContent()).toContain('· 52 MB of 150 MB');
    const width = await page
      .locator('.qv-meter > i')
      .evaluate((el) => (el as HTMLElement).style.width);
    expect(parseFloat(width)).toBeCloseTo(34.93, 1);
    expect(await lines.nth(0).locator('.qv-status').getAttribute('data-state')).toBe('stopped');
    expect(await lines.nth(1).locator('.qv-status').getAttribute('data-state')).toBe('starting');
    steps[1].open();
    await pwExpect(() => lines.nth(1).textContent()).toContain('100 MB of 150 MB');
    expect(await lines.count()).toBe(2);
    await page.screenshot({ path: join(SHOTS, 'start-screen.png') });

    steps[2].open();
    const banner = page.locator('[role=alert]');
    await pwExpect(() => banner.count()).toBe(1);
    expect(await banner.locator('pre').textContent()).toBe(failure);
    expect(await banner.locator('b').count()).toBe(1); // only our own bold line: the log's tags stay text
    expect(await page.locator('h1').textContent()).toBe('Something stopped the setup.');
    expect(await page.locator('.qv-meter').count()).toBe(0);
    expect(await lines.nth(1).locator('.qv-status').getAttribute('data-state')).toBe('stopped');
    await page.screenshot({ path: join(SHOTS, 'start-failed.png') });

    await api(standin, 'POST', '/v1/sandboxes', { name: 'box-e2e1' });

    await page.getByRole('button', { name: 'Try again' }).click();
    await pwExpect(() => page.locator('[role=tablist][aria-label=Pages] [role=tab]').count()).toBe(
      3,
    );
    expect(await page.locator('[aria-label=Pages] [role=tab]').allTextContents()).toEqual([
      'Sandboxes',
      'Agents',
      'This machine',
    ]);
    expect(
      await page.locator('[aria-label=Pages] [role=tab][aria-selected=true]').textContent(),
    ).toBe('Sandboxes');
    expect(await page.locator('.api-url').textContent()).toBe(standin.url);
    await pwExpect(() => page.locator('.sandbox-names li').count()).toBe(1);
    expect(await page.locator('.sandbox-names li').textContent()).toContain('box-e2e1');
    await page.screenshot({ path: join(SHOTS, 'shell.png') });

    // Step the page's clock: one list request per 2,000 ms, none in between.
    const listFetches = () =>
      app!.calls.filter(
        (c) =>
          c.cmd === 'api_fetch' &&
          (c.args.request as { url: string }).url === `${standin.url}/v1/sandboxes`,
      );
    const before = listFetches().length;
    for (let tick = 1; tick <= 3; tick++) {
      await page.clock.runFor(1999);
      await page.waitForTimeout(150);
      expect(listFetches().length).toBe(before + tick - 1);
      await page.clock.runFor(1);
      await pwExpect(() => listFetches().length).toBe(before + tick);
    }
    for (const f of listFetches()) {
      const req = f.args.request as { method: string; url: string; headers: [string, string][] };
      expect(req).toMatchObject({ method: 'GET', url: `${standin.url}/v1/sandboxes` });
      expect(req.headers).toContainEqual(['authorization', `Bearer ${PLACEHOLDER}`]);
    }
    // The stand-in logs a request when it arrives, a moment after the page sent it.
    const listed = () =>
      standin.log().filter((e) => e.method === 'GET' && e.path === '/v1/sandboxes');
    await pwExpect(() => listed().length >= before + 3).toBe(true);
    const seen = listed();
    for (const e of seen) expect(e.authorization).toBe(`Bearer ${standin.key}`);

    // The real key never reaches the page.
    const html = await page.content();
    expect(html).not.toContain(standin.key);
    expect(JSON.stringify(app.calls.map((c) => c.args))).not.toContain(standin.key);

    // The other pages and the live chart load only when first shown.
    const lazy = () => site.requested.filter((p) => /AgentsPage|MachinePage|LiveTab/.test(p));
    expect(lazy()).toEqual([]);

    // Switching pages builds the new page; the tabs follow.
    await page.getByRole('tab', { name: 'Agents' }).click();
    await pwExpect(() => page.locator('[data-page=agents]').count()).toBe(1);
    expect(
      await page.locator('[aria-label=Pages] [role=tab][aria-selected=true]').textContent(),
    ).toBe('Agents');
    await page.getByRole('tab', { name: 'This machine' }).click();
    await pwExpect(() => page.locator('[data-page=machine]').count()).toBe(1);
    expect(lazy().filter((p) => p.endsWith('.js')).length).toBe(2);

    // The page never asks for the local-file module.
    expect(site.requested.some((p) => p.includes('local-files'))).toBe(false);
  });
});

describe('a failed start at the default window size', () => {
  it('shows the banner and Try again without scrolling, and names the log by its path only when one was written', async () => {
    const dataDir = '/home/me/.local/share/dev.quarnvale.desktop';
    const attempts = [
      // The server was started and exited: its log is in the data folder.
      {
        steps: ['prepare', 'check', 'start'],
        error: [
          'quarnvale up failed (exit status: 1):',
          ...Array.from({ length: 30 }, (_, i) => `log line ${i + 1} of 30`),
        ].join('\n'),
      },
      // The install was refused before anything was started: there is no log to point at.
      {
        steps: ['prepare', 'check', 'install'],
        error:
          'This build has no installer digest for quarnvale 0.2.0; it cannot install quarnvale.',
      },
    ];
    const own = await openApp(site.url + '/', {
      host_info: async () => ({ layer: 'native', quarnvale: '0.2.0', app: '0.1.0', dataDir }),
      host_start: async (args, channel) => {
        const send = channel(args.onProgress as string);
        const attempt = attempts.shift()!;
        for (const step of attempt.steps)
          await send({ step, detail: `doing ${step}`, done: null, total: null });
        throw attempt.error;
      },
    });
    try {
      const { page } = own;
      await page.setViewportSize({ width: 1360, height: 880 });
      const banner = page.locator('[role=alert]');
      const again = page.getByRole('button', { name: 'Try again' });
      const inView = async () => {
        const boxes = [await banner.boundingBox(), await again.boundingBox()];
        return boxes.every((b) => b !== null && b.y >= 0 && b.y + b.height <= 880);
      };

      await pwExpect(() => banner.count()).toBe(1);
      await page.waitForTimeout(300);
      expect(await inView()).toBe(true);
      expect(await page.locator('main').evaluate((m) => m.scrollTop)).toBe(0);
      expect(await banner.locator('p').textContent()).toBe(
        `Try again. If it fails the same way, the full log is in the Quarnvale data folder: ${dataDir}/quarnvale-up.log.`,
      );
      expect(await banner.locator('code').textContent()).toBe(`${dataDir}/quarnvale-up.log`);
      await page.screenshot({ path: join(SHOTS, 'start-failed-log.png') });

      await again.click();
      await pwExpect(() => banner.locator('pre').textContent()).toContain('no installer digest');
      expect(await inView()).toBe(true);
      expect(await banner.locator('p').textContent()).toBe(
        'Try again. quarnvale was not started, so there is no log; the message above is what stopped the setup.',
      );
      expect(await banner.locator('code').count()).toBe(0);
      await page.screenshot({ path: join(SHOTS, 'start-failed-no-log.png') });
    } finally {
      await own.close();
    }
  });
});

describe('the smallest window, 960 × 600', () => {
  it('shows the end of a long failure log and Try again without scrolling, then every page tab whole', async () => {
    const size = { width: 960, height: 600 };
    const logs = ['first', 'second'].map((run) =>
      [
        'quarnvale up failed (exit status: 1):',
        ...Array.from({ length: 30 }, (_, i) => `${run} run, log line ${i + 1} of 30`),
      ].join('\n'),
    );
    let attempt = 0;
    const own = await openApp(
      site.url + '/',
      {
        host_info: async () => ({
          layer: 'native',
          quarnvale: '0.2.0',
          app: '0.1.0',
          dataDir: '/home/me/.local/share/dev.quarnvale.desktop',
        }),
        host_start: async (args, channel) => {
          const send = channel(args.onProgress as string);
          for (const step of ['prepare', 'check', 'start'])
            await send({ step, detail: `doing ${step}`, done: null, total: null });
          if (attempt < logs.length) throw logs[attempt++];
          return { url: standin.url, installed: false };
        },
      },
      standin,
      { viewport: size },
    );
    try {
      const { page } = own;
      const box = page.locator('[role=alert] pre');
      const again = page.getByRole('button', { name: 'Try again' });
      // Where the box's last line stands, against the box and the window.
      const lastLine = () =>
        box.evaluate((pre) => {
          const text = pre.firstChild as Text;
          const range = document.createRange();
          range.setStart(text, text.data.lastIndexOf('\n') + 1);
          range.setEnd(text, text.data.length);
          const line = range.getBoundingClientRect();
          const frame = pre.getBoundingClientRect();
          return {
            text: range.toString(),
            inBox:
              line.height > 0 && line.top >= frame.top - 0.5 && line.bottom <= frame.bottom + 0.5,
          };
        });

      for (const run of ['first', 'second']) {
        if (run === 'second') await again.click();
        await pwExpect(() => box.textContent()).toContain(`${run} run, log line 30 of 30`);
        await pwExpect(async () => (await lastLine()).inBox).toBe(true);
        expect((await lastLine()).text).toBe(`${run} run, log line 30 of 30`);
        expect(await box.evaluate((pre) => pre.clientHeight)).toBeLessThanOrEqual(220);
        // The box stands inside its banner, and the banner above the button.
        const frame = (await box.boundingBox())!;
        const banner = (await page.locator('[role=alert]').boundingBox())!;
        const button = (await again.boundingBox())!;
        expect(frame.y + frame.height).toBeLessThanOrEqual(banner.y + banner.height);
        expect(banner.y + banner.height).toBeLessThanOrEqual(button.y);
        expect(button.y).toBeGreaterThanOrEqual(0);
        expect(button.y + button.height).toBeLessThanOrEqual(size.height);
        expect(await page.locator('main').evaluate((m) => m.scrollTop)).toBe(0);
        await page.screenshot({ path: join(SHOTS, `start-failed-smallest-${run}.png`) });
        // A window made larger and small again keeps the end in view. The
        // application's web view leaves a shrinking box where it was scrolled;
        // Chromium's scroll anchoring would keep the end for the page: off.
        if (run === 'first') {
          await box.evaluate((pre) => ((pre as HTMLElement).style.overflowAnchor = 'none'));
          for (const viewport of [{ width: 1360, height: 880 }, size]) {
            await page.setViewportSize(viewport);
            await pwExpect(async () => (await lastLine()).inBox).toBe(true);
          }
        }
      }

      // The shell at the same size: the page tabs stand whole in the top bar.
      await again.click();
      const tabs = page.locator('[role=tablist][aria-label=Pages]');
      await pwExpect(() => tabs.locator('[role=tab]').count()).toBe(3);
      await pwExpect(() => page.locator('[data-page=sandboxes]').count()).toBe(1);
      expect(await tabs.evaluate((t) => t.scrollWidth <= t.clientWidth)).toBe(true);
      const bar = (await tabs.boundingBox())!;
      for (const label of ['Sandboxes', 'Agents', 'This machine']) {
        const tab = tabs.getByRole('tab', { name: label });
        expect(await tab.evaluate((t) => t.scrollWidth <= t.clientWidth)).toBe(true);
        const b = (await tab.boundingBox())!;
        expect(b.x).toBeGreaterThanOrEqual(bar.x);
        expect(b.x + b.width).toBeLessThanOrEqual(Math.min(bar.x + bar.width, size.width));
      }
      await page.screenshot({ path: join(SHOTS, 'shell-smallest.png') });
    } finally {
      await own.close();
    }
  });
});

describe('server text', () => {
  it('is shown as text, never as markup', async () => {
    const tricky = '<img src=x onerror="window.__owned=1">';
    const view = {
      id: 'sb-1',
      name: tricky,
      state: '<b>running</b>',
      createdAt: '2024-01-01T00:00:00Z',
    };
    const answers = [
      {
        status: 500,
        body: { error: { code: 'boom', message: '<img src=y onerror="window.__owned=2">down' } },
      },
      { status: 200, body: { sandboxes: [view] } },
    ];
    const own = await openApp(site.url + '/', {
      host_info: async () => ({ layer: 'wsl', quarnvale: '<i>0.2.0</i>' }),
      host_start: async () => ({ url: 'http://127.0.0.1:9/' }),
      api_fetch: async (args, channel) => {
        const send = channel(args.onEvent as string);
        // The detail reads the sandbox's own record; the list polls take the rest.
        const record = (args.request as { url: string }).url.endsWith('/v1/sandboxes/sb-1');
        const answer = record
          ? { status: 200, body: view }
          : answers.length > 1
            ? answers.shift()!
            : answers[0];
        await send({
          kind: 'head',
          status: answer.status,
          headers: [['content-type', 'application/json']],
        });
        await send({
          kind: 'chunk',
          data: Buffer.from(JSON.stringify(answer.body)).toString('base64'),
        });
        await send({ kind: 'end' });
        return null;
      },
    });
    try {
      const { page } = own;
      await pwExpect(() => page.locator('.list-error').count()).toBe(1);
      expect(await page.locator('.list-error').textContent()).toBe(
        '<img src=y onerror="window.__owned=2">down',
      );
      expect(await page.locator('.chip').textContent()).toBe('WSL2 · quarnvale <i>0.2.0</i>');
      await pwExpect(() => page.locator('.sandbox-names li').count()).toBe(1);
      expect(await page.locator('.sandbox-names li').textContent()).toContain(tricky);
      expect(await page.locator('.list-error').count()).toBe(0);
      expect(await page.locator('main img, main b, header i').count()).toBe(0);
      expect(await page.evaluate(() => (window as any).__owned)).toBeUndefined();
    } finally {
      await own.close();
    }
  });
});
