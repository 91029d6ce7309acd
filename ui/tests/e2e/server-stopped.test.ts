import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { expect as pwExpect } from './expect';
import { api, openApp, serveDist, startStandin, type FakeApp, type Standin } from './harness';

let site: Awaited<ReturnType<typeof serveDist>>;
const standins: Standin[] = [];
let app: FakeApp | null = null;

beforeAll(async () => {
  site = await serveDist();
});
afterAll(async () => {
  await app?.close();
  for (const s of standins) await s.stop();
  await site?.close();
});

describe('a server that dies under an open page', () => {
  it('shows that quarnvale stopped, and "Try again" brings the list back', async () => {
    const first = await startStandin();
    standins.push(first);
    await api(first, 'POST', '/v1/sandboxes', { name: 'box-before' });
    // The fake proxy forwards to whichever server `target` names at the time of each request.
    const target: Standin = { ...first };
    app = await openApp(
      site.url + '/',
      {
        host_info: async () => ({ layer: 'native', quarnvale: '0.2.0', app: '0.1.0' }),
        host_start: async () => ({ url: target.url, installedNow: false }),
      },
      target,
    );
    const { page } = app;
    await pwExpect(() => page.locator('.sandbox-names li').count()).toBe(1);
    expect(await page.locator('.sandbox-names li').textContent()).toContain('box-before');

    await first.kill('SIGKILL');
    const killedAt = Date.now();
    // The bound is a way out for a broken page, not a measure: the delay is reported.
    await pwExpect(() => page.locator('.qv-eyebrow').first().textContent(), 45_000).toBe(
      'quarnvale stopped',
    );
    console.log(
      `the page showed that quarnvale stopped ${(Date.now() - killedAt) / 1000} s after the kill`,
    );
    const banner = page.locator('[role=alert]');
    expect(await banner.count()).toBe(1);
    expect(await banner.locator('b').textContent()).toBe('quarnvale stopped on this machine.');
    expect(await banner.locator('pre').textContent()).toContain(
      `Nothing answers at ${first.url} any more`,
    );
    // Nothing is listed as running against the server that is gone.
    expect(await page.locator('.sandbox-names li').count()).toBe(0);
    expect(await page.locator('[role=tablist][aria-label=Pages]').count()).toBe(0);

    const second = await startStandin();
    standins.push(second);
    await api(second, 'POST', '/v1/sandboxes', { name: 'box-after' });
    Object.assign(target, second);
    await page.getByRole('button', { name: 'Try again' }).click();
    await pwExpect(() => page.locator('.sandbox-names li').count()).toBe(1);
    expect(await page.locator('.sandbox-names li').textContent()).toContain('box-after');
    expect(await page.locator('.api-url').textContent()).toBe(second.url);
  });
});
