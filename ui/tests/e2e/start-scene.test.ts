import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { expect as pwExpect } from './expect';
import { openApp, serveDist, type FakeApp } from './harness';

let site: Awaited<ReturnType<typeof serveDist>>;
let app: FakeApp | null = null;

beforeAll(async () => {
  site = await serveDist();
});
afterAll(async () => {
  await app?.close();
  await site?.close();
});

describe('start screen scene', () => {
  it('keeps one live scene across a failed start and two tries again', async () => {
    let attempts = 0;
    app = await openApp(site.url + '/', {
      host_info: async () => ({ layer: 'native', quarnvale: '0.2.0', app: '0.1.0' }),
      host_start: async () => {
        attempts++;
        throw 'quarnvale up exited with 1';
      },
    });
    const { page } = app;
    const tryAgain = page.getByRole('button', { name: 'Try again' });
    await pwExpect(() => tryAgain.count()).toBe(1);
    for (let i = 2; i <= 3; i++) {
      await tryAgain.click();
      await pwExpect(() => attempts).toBe(i);
      await pwExpect(() => tryAgain.count()).toBe(1);
    }

    const scene = page.locator('.start .beach');
    expect(await scene.locator('canvas').count()).toBe(1);
    // One label layer: the scene's own; nothing of an earlier scene is left over it.
    expect(await scene.evaluate((el) => el.children.length)).toBe(2);
    // What the user sees moves: a frozen frame on top would make both shots equal.
    const first = await scene.screenshot();
    await page.waitForTimeout(1000);
    const second = await scene.screenshot();
    expect(first.equals(second)).toBe(false);
  });
});
