import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { expect as pwExpect } from './expect';
import {
  api,
  hostOn,
  openApp,
  serveDist,
  startStandin,
  type FakeApp,
  type Standin,
} from './harness';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';

const SHOTS = join(import.meta.dirname, 'out');

let site: Awaited<ReturnType<typeof serveDist>>;
const started: Standin[] = [];
const opened: FakeApp[] = [];

async function standinWith(env: Record<string, string>): Promise<Standin> {
  const saved = { ...process.env };
  Object.assign(process.env, { QUARNVALE_STANDIN_HEARTBEAT: '0.25', ...env });
  try {
    const s = await startStandin();
    started.push(s);
    return s;
  } finally {
    process.env = saved;
  }
}

/** Every line of the stand-in's log, requests and closed streams alike. */
function logLines(
  s: Standin,
): { event: string; method: string; path: string; seq: number; request?: number }[] {
  return s.entries() as unknown as ReturnType<typeof logLines>;
}

const streamRequests = (s: Standin, part: string) =>
  logLines(s).filter((e) => e.event === 'request' && e.path.includes(part));
const closedFor = (s: Standin, seq: number) =>
  logLines(s).some((e) => e.event === 'closed' && e.request === seq);

async function openOn(s: Standin): Promise<Page> {
  const app = await openApp(site.url + '/', hostOn(s), s);
  opened.push(app);
  await pwExpect(() => app.page.locator('[role=tablist][aria-label="Sandbox views"]').count()).toBe(
    1,
  );
  return app.page;
}

const tab = (page: Page, name: string) =>
  page.locator('[role=tablist][aria-label="Sandbox views"] [role=tab]', { hasText: name });

beforeAll(async () => {
  mkdirSync(SHOTS, { recursive: true });
  site = await serveDist();
});
afterAll(async () => {
  for (const a of opened) await a.close();
  for (const s of started) await s.stop();
  await site?.close();
});

/**
 * Reads a chart's canvas for its time axis: the tick marks under the plot (short
 * vertical runs in the tick colour, in the bottom band where the axis is drawn)
 * and the label text (light pixels). Each label is centred on its tick, so two
 * neighbours that run together have ink halfway between their ticks. Runs in the
 * page: its source is sent there, so it uses nothing from outside.
 */
function crowdedTicks(canvas: Element): { ticks: number; touching: number[] } {
  const c = canvas as HTMLCanvasElement;
  const band = 50; // the x axis's height in uPlot, ticks and labels
  const data = c.getContext('2d')!.getImageData(0, c.height - band, c.width, band).data;
  const at = (x: number, y: number) => (y * c.width + x) * 4;
  const tickRows: number[] = new Array(c.width).fill(0);
  const text: boolean[] = new Array(c.width).fill(false);
  for (let y = 0; y < band; y++) {
    for (let x = 0; x < c.width; x++) {
      const i = at(x, y);
      if (data[i + 3] < 60) continue;
      if (data[i] > 0x50) text[x] = true;
      else tickRows[x]++;
    }
  }
  const ticks: number[] = [];
  for (let x = 0; x < c.width; x++)
    if (tickRows[x] >= 5 && (tickRows[x - 1] ?? 0) < 5) ticks.push(x);
  const touching: number[] = [];
  for (let i = 1; i < ticks.length; i++) {
    const middle = Math.round((ticks[i - 1] + ticks[i]) / 2);
    if (text[middle - 1] || text[middle] || text[middle + 1]) touching.push(middle);
  }
  return { ticks: ticks.length, touching };
}

describe('live and events tabs', () => {
  it('draw the metrics stream, list the event stream, and close each stream when the tab changes', async () => {
    const s = await standinWith({});
    const box = await api(s, 'POST', '/v1/sandboxes', { name: 'live-e2e' });
    const page = await openOn(s);

    await tab(page, 'Live').click();
    const live = page.locator('[data-tab=live]');
    await pwExpect(() => live.count()).toBe(1);
    const readings = live.locator('.reading');
    await pwExpect(async () =>
      (await readings.allTextContents()).every((t) => t !== 'unknown'),
    ).toBe(true);
    const texts = await readings.allTextContents();
    expect(texts[0]).toMatch(/^\d+\.\d\d cores$/);
    expect(texts[1]).toMatch(/^\d+\.\d\d MiB$/);
    expect(texts[2]).toMatch(/^\d+\.\d\d MiB$/);
    expect(texts[3]).toMatch(/^\d+\.\d\d KiB$/);
    expect(await live.locator('.qv-card__bar > span').allTextContents()).toEqual([
      'cpu',
      'memory',
      'disk',
      'network in',
    ]);
    expect(await live.locator('p.status').count()).toBe(0);
    expect(await live.locator('.note').count()).toBe(0);
    expect(await live.locator('.uplot canvas').count()).toBe(4);

    // Data written into the sandbox shows in the next samples: the disk card
    // reads it and its chart steps up in the chart's own colour.
    await pwExpect(() => readings.nth(2).textContent()).toBe('0.00 MiB');
    writeFileSync(join(box.workdir, 'weight.bin'), Buffer.alloc(3 * 1_048_576));
    await pwExpect(() => readings.nth(2).textContent()).toBe('3.00 MiB');
    await page.waitForTimeout(600);
    const painted = await live.locator('[data-metric=dataUsedBytes] canvas').evaluate((canvas) => {
      const c = canvas as HTMLCanvasElement;
      const probe = document.createElement('canvas').getContext('2d')!;
      probe.fillStyle = getComputedStyle(document.documentElement)
        .getPropertyValue('--kraft')
        .trim();
      probe.fillRect(0, 0, 1, 1);
      const [r, g, b] = probe.getImageData(0, 0, 1, 1).data;
      const data = c.getContext('2d')!.getImageData(0, 0, c.width, c.height).data;
      let n = 0;
      for (let i = 0; i < data.length; i += 4) {
        if (
          data[i + 3] > 200 &&
          Math.abs(data[i] - r) < 24 &&
          Math.abs(data[i + 1] - g) < 24 &&
          Math.abs(data[i + 2] - b) < 24
        )
          n++;
      }
      return n;
    });
    await page.screenshot({ path: join(SHOTS, 'live-tab.png') });
    expect(painted).toBeGreaterThan(20);

    const metrics = streamRequests(s, `/v1/sandboxes/${box.id}/metrics/stream`);
    expect(metrics.length).toBe(1);
    expect(metrics[0].path).toContain('follow=true');

    // Leaving the tab aborts the metrics stream: the stand-in sees its client go.
    await tab(page, 'Events').click();
    await pwExpect(() => closedFor(s, metrics[0].seq)).toBe(true);
    expect(await page.locator('[data-tab=live]').count()).toBe(0);

    const rows = page.locator('[data-tab=events] tbody tr');
    await pwExpect(async () =>
      (await rows.allTextContents()).some((t) => t.includes('sandbox.created')),
    ).toBe(true);
    expect(await page.locator('[data-tab=events] thead th').allTextContents()).toEqual([
      'at',
      'event',
      'detail',
    ]);
    const created = rows.filter({ hasText: 'sandbox.created' });
    expect(await created.locator('td').nth(2).textContent()).toBe('{"name":"live-e2e"}');
    expect(await created.locator('td').nth(0).textContent()).toMatch(/\d{1,2}:\d\d:\d\d/);

    // A new event arrives at the top while the tab is shown.
    const snapshot = await api(s, 'POST', `/v1/sandboxes/${box.id}/snapshots`);
    await pwExpect(() => rows.first().locator('td').nth(1).textContent()).toBe(
      'sandbox.snapshotted',
    );
    expect(await rows.first().locator('td').nth(2).textContent()).toContain(snapshot.id);
    await page.screenshot({ path: join(SHOTS, 'events-tab.png') });

    const events = streamRequests(s, `/v1/sandboxes/${box.id}/events`);
    expect(events.length).toBe(1);
    expect(events[0].path).toContain('stream=true');
    expect(events[0].path).toContain('follow=true');

    await tab(page, 'Preview').click();
    await pwExpect(() => closedFor(s, events[0].seq)).toBe(true);

    // Coming back starts over with a fresh stream.
    await tab(page, 'Live').click();
    await pwExpect(() => streamRequests(s, `/v1/sandboxes/${box.id}/metrics/stream`).length).toBe(
      2,
    );
  });

  it('keeps a gap between the time labels of every chart, at every window size', async () => {
    const s = await standinWith({});
    await api(s, 'POST', '/v1/sandboxes', { name: 'axis-e2e' });
    const page = await openOn(s);
    await tab(page, 'Live').click();
    const live = page.locator('[data-tab=live]');
    await pwExpect(async () =>
      (await live.locator('.reading').allTextContents()).every((t) => t !== 'unknown'),
    ).toBe(true);
    // A one-column grid, a two-column one, and a maximised window's four columns.
    for (const size of [
      { width: 960, height: 600 },
      { width: 1060, height: 760 },
      { width: 1100, height: 760 },
      { width: 1920, height: 1040 },
    ]) {
      await page.setViewportSize(size);
      // The charts follow the window's width.
      const fitted = () =>
        live
          .locator('.chart')
          .evaluateAll((charts) =>
            charts.every(
              (c) =>
                Math.abs(
                  c.querySelector('.uplot')!.getBoundingClientRect().width -
                    Math.max(240, c.parentElement!.clientWidth - 16),
                ) < 1,
            ),
          );
      await pwExpect(fitted).toBe(true);
      const crowded: ReturnType<typeof crowdedTicks>[] = await page.evaluate(
        `[...document.querySelectorAll('[data-tab=live] .uplot canvas')].map(${crowdedTicks.toString()})`,
      );
      await page.screenshot({ path: join(SHOTS, `live-axis-${size.width}.png`) });
      for (const c of crowded)
        expect(c, `${size.width}×${size.height}`).toEqual({
          ticks: expect.any(Number),
          touching: [],
        });
      for (const c of crowded)
        expect(c.ticks, `${size.width}×${size.height}`).toBeGreaterThanOrEqual(2);
    }
  });

  it('waits for the first sample with every card unknown, and closes a stream that sent nothing yet', async () => {
    const s = await standinWith({ QUARNVALE_STANDIN_HEARTBEAT: '60' });
    const box = await api(s, 'POST', '/v1/sandboxes', { name: 'quiet-e2e' });
    const page = await openOn(s);
    await tab(page, 'Live').click();
    const live = page.locator('[data-tab=live]');
    await pwExpect(() => streamRequests(s, `/v1/sandboxes/${box.id}/metrics/stream`).length).toBe(
      1,
    );
    expect(await live.locator('p.status').textContent()).toBe(
      'waiting for the first sample (one per heartbeat)',
    );
    expect(await live.locator('.reading').allTextContents()).toEqual([
      'unknown',
      'unknown',
      'unknown',
      'unknown',
    ]);
    expect(await live.locator('.note').allTextContents()).toEqual([
      'No cpu samples from quarnvale for this sandbox yet.',
      'No memory samples from quarnvale for this sandbox yet.',
      'No disk samples from quarnvale for this sandbox yet.',
      'No network in samples from quarnvale for this sandbox yet.',
    ]);
    expect(await live.locator('.chart.hidden').count()).toBe(4);
    await page.screenshot({ path: join(SHOTS, 'live-tab-waiting.png') });

    const calls = opened.at(-1)!.calls;
    const fetched = calls.find(
      (c) =>
        c.cmd === 'api_fetch' &&
        String((c.args.request as { url: string }).url).includes('/metrics/stream'),
    )!;
    const id = (fetched.args.request as { id: number }).id;
    // The application never answers the event stream here: the table is empty and says so, muted.
    await page.evaluate(() => {
      const w = window as any;
      const real = w.__QV_IPC__.invoke.bind(w.__QV_IPC__);
      w.__QV_IPC__.invoke = (cmd: string, args: any) =>
        cmd === 'api_fetch' && String(args.request.url).includes('/events')
          ? new Promise(() => {})
          : real(cmd, args);
    });
    await tab(page, 'Events').click();
    await pwExpect(() => page.locator('[data-tab=events]').count()).toBe(1);
    const none = page.locator('[data-tab=events] tbody td');
    expect(await none.textContent()).toBe('No events yet.');
    const colour = (name: string) =>
      page.evaluate((n) => {
        const probe = document.createElement('span');
        probe.style.color = `var(${n})`;
        document.body.append(probe);
        const c = getComputedStyle(probe).color;
        probe.remove();
        return c;
      }, name);
    expect(await none.evaluate((el) => getComputedStyle(el).color)).toBe(
      await colour('--ink-muted'),
    );
    // The stand-in notices a quiet client only at its next heartbeat; the page's part is the abort.
    await pwExpect(() => calls.some((c) => c.cmd === 'api_abort' && c.args.id === id)).toBe(true);
  });

  it('keep what arrived and say so when a stream breaks off', async () => {
    const s = await standinWith({ QUARNVALE_STANDIN_BREAK_BODY: '/(metrics/stream|events)$' });
    await api(s, 'POST', '/v1/sandboxes', { name: 'broken-e2e' });
    const page = await openOn(s);

    await tab(page, 'Live').click();
    const status = page.locator('[data-tab=live] p.status');
    await pwExpect(() => status.textContent()).toContain('the stream ended: ');
    expect(await page.locator('[data-tab=live] .reading').first().textContent()).toMatch(/cores$/);
    await page.screenshot({ path: join(SHOTS, 'live-tab-broken.png') });

    await tab(page, 'Events').click();
    const banner = page.locator('[data-tab=events] .qv-banner--warning');
    await pwExpect(() => banner.count()).toBe(1);
    expect(await banner.locator('b').textContent()).toBe('The events stream ended.');
    expect((await banner.locator('code').textContent())?.length).toBeGreaterThan(0);
    expect(await page.locator('[data-tab=events] tbody tr').first().textContent()).toContain(
      'sandbox.',
    );
    await page.screenshot({ path: join(SHOTS, 'events-tab-broken.png') });
  });
});
