// The beach on the sandboxes page against the stand-in, whose new sandboxes
// pass through "starting": every name tag comes to read what the list says.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { expect as pwExpect } from './expect';
import { api, hostOn, makeSandboxes, openApp, serveDist, startStandin } from './harness';

let site: Awaited<ReturnType<typeof serveDist>>;
beforeAll(async () => {
  site = await serveDist();
});
afterAll(async () => {
  await site?.close();
});

const NEW = ['n1', 'n2', 'n3', 'n4', 'n5'];

describe('the beach follows the list', () => {
  it.each(['no-preference', 'reduce'] as const)(
    'five sandboxes made at once all read running once listed running (motion %s)',
    async (motion) => {
      const standin = await startStandin({ QUARNVALE_STANDIN_BOOT_DELAY: '1' });
      await makeSandboxes(standin, ['first']);
      const app = await openApp(site.url + '/', hostOn(standin), standin);
      try {
        const { page } = app;
        await page.emulateMedia({ reducedMotion: motion });
        await page.reload();
        const tags = () =>
          page.evaluate(() =>
            [...document.querySelectorAll('.beach .qv-scene-tag')]
              .map((t) => `${t.textContent}:${t.getAttribute('data-state')}`)
              .sort()
              .join(' '),
          );
        await pwExpect(tags).toBe('first:running');

        const made = await Promise.all(
          NEW.map((name) => api(standin, 'POST', '/v1/sandboxes', { name })),
        );
        expect(made.map((s) => s.state)).toContain('starting');
        const listed = () =>
          page.evaluate(() =>
            [...document.querySelectorAll('.row .qv-status')]
              .map((r) => r.getAttribute('data-state'))
              .join(' '),
          );
        await pwExpect(listed, 20_000).toBe(Array(6).fill('running').join(' '));
        await pwExpect(tags).toBe(['first', ...NEW].map((n) => `${n}:running`).join(' '));
      } finally {
        await app.close();
        await standin.stop();
      }
    },
    60_000,
  );
});
