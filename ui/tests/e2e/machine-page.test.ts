import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { expect as pwExpect } from './expect';
import { hostOn, openApp, serveDist, startStandin, type Standin } from './harness';
import { execFile } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { promisify } from 'node:util';

const SHOTS = join(import.meta.dirname, 'out');
const STANDIN = resolve(import.meta.dirname, '../../../tools/standin/quarnvale');

let site: Awaited<ReturnType<typeof serveDist>>;
let standin: Standin;

beforeAll(async () => {
  mkdirSync(SHOTS, { recursive: true });
  site = await serveDist();
  standin = await startStandin();
});
afterAll(async () => {
  await standin?.stop();
  await site?.close();
});

/** What `host_doctor` answers: the stand-in's doctor report, parsed, or its failure text. */
async function doctor(mode?: string): Promise<{ text: string; value: unknown }> {
  const env = { ...process.env, ...(mode ? { QUARNVALE_STANDIN_DOCTOR: mode } : {}) };
  const { stdout } = await promisify(execFile)(STANDIN, ['doctor', '--json'], { env });
  return { text: stdout, value: JSON.parse(stdout) };
}

async function machinePage(layer: string, hostDoctor: () => Promise<unknown>) {
  const app = await openApp(
    site.url + '/',
    {
      ...hostOn(standin, layer),
      host_doctor: hostDoctor,
    },
    standin,
  );
  await pwExpect(() => app.page.locator('[role=tab]', { hasText: 'This machine' }).count()).toBe(1);
  await app.page.getByRole('tab', { name: 'This machine' }).click();
  return app;
}

describe('machine page', () => {
  it("shows the doctor's tiers in the order the doctor printed them", async () => {
    const report = await doctor();
    const printed = [...report.text.matchAll(/^ {4}"([^"]+)": \{/gm)].map((m) => m[1]);
    expect(printed.length).toBeGreaterThan(2);
    const app = await machinePage('native', async () => report.value);
    try {
      const { page } = app;
      const rows = page.locator('[data-page=machine] tbody tr');
      await pwExpect(() => rows.count()).toBe(printed.length);
      expect(await rows.locator('td:first-child').allTextContents()).toEqual(printed);
      expect(await page.locator('[data-page=machine] thead th').allTextContents()).toEqual([
        'tier',
        'state',
        'because',
        'to turn it on',
      ]);
      const tiers = (report.value as { tiers: Record<string, Record<string, unknown>> }).tiers;
      const first = rows.first();
      expect(await first.locator('.qv-badge').textContent()).toBe(
        tiers[printed[0]].on ? 'on' : 'off',
      );
      // each tier's reason and action, whichever field the doctor used for it
      for (const [i, name] of printed.entries()) {
        const t = tiers[name];
        const cells = await rows.nth(i).locator('td').allTextContents();
        expect(cells[2]).toBe(String(t.reason ?? t.evidence ?? t.because ?? ''));
        expect(cells[3]).toBe(String(t.action ?? t.enable ?? ''));
      }
      expect(await page.locator('[data-page=machine] .qv-badge--running').count()).toBe(
        Object.values(tiers).filter((t) => t.on ?? t.available ?? t.enabled).length,
      );
      expect(await page.locator('[data-page=machine] p.muted').textContent()).toMatch(
        /^quarnvale runs on this Linux machine as your own user\. Ready in \d+\.\d s this launch\.$/,
      );
      expect(app.calls.filter((c) => c.cmd === 'host_doctor').length).toBe(1);
      await page.screenshot({ path: join(SHOTS, 'machine-page.png'), fullPage: true });

      // Every visit asks again.
      await page
        .getByRole('tab', { name: 'Agents' })
        .click()
        .catch(() => {});
      await page.getByRole('tab', { name: 'This machine' }).click();
      await pwExpect(() => app.calls.filter((c) => c.cmd === 'host_doctor').length).toBe(2);
    } finally {
      await app.close();
    }
  });

  it('shows an answer without tiers whole, and a failing doctor with its message', async () => {
    const odd = { version: '0.2.0', checks: [{ ok: true }] };
    let answer: () => Promise<unknown> = async () => odd;
    const app = await machinePage('lima', () => answer());
    try {
      const { page } = app;
      const whole = page.locator('[data-page=machine] pre.qv-code');
      await pwExpect(() => whole.count()).toBe(1);
      expect(await whole.textContent()).toBe(JSON.stringify(odd, null, 2));
      expect(await page.locator('[data-page=machine] table').count()).toBe(0);
      expect(await page.locator('[data-page=machine] p.muted').textContent()).toMatch(
        /^quarnvale runs in a Linux VM the app made with Lima\. /,
      );

      const failure =
        'quarnvale doctor failed: exit status 3\n<b>quarnvale doctor: the stand-in was told to fail</b>';
      answer = async () => {
        throw failure;
      };
      await page.getByRole('tab', { name: 'Sandboxes' }).click();
      await page.getByRole('tab', { name: 'This machine' }).click();
      const banner = page.locator('[data-page=machine] .qv-banner--danger');
      await pwExpect(() => banner.count()).toBe(1);
      expect(await banner.locator('b').textContent()).toBe('quarnvale doctor did not answer.');
      expect(await banner.locator('code').textContent()).toBe(failure);
      expect(await page.locator('[data-page=machine] table, [data-page=machine] pre').count()).toBe(
        0,
      );
      await page.screenshot({ path: join(SHOTS, 'machine-failed.png'), fullPage: true });
    } finally {
      await app.close();
    }
  });
});
