// Keys typed ahead of a shell go to it once it has first written, or, when it
// writes nothing as it starts, after a moment. The page's clock is stopped and
// the terminal's socket runs through the test, which holds the shell's output
// back: each way of letting the keys go is seen on its own, the other unable to
// act meanwhile.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page, WebSocketRoute } from 'playwright-core';
import { expect as pwExpect } from './expect';
import {
  api,
  hostOn,
  makeSandboxes,
  openApp,
  serveDist,
  startStandin,
  untilListed,
  type FakeApp,
  type Standin,
} from './harness';

let site: Awaited<ReturnType<typeof serveDist>>;
let standin: Standin;
let app: FakeApp;
let ids: Record<string, string>;

// The terminal sockets, each through the test: what the page sent its shell, and the shell's frames held back.
interface Shell {
  page: WebSocketRoute;
  sent: string;
  held: (string | Buffer)[];
}
const shells: Shell[] = [];

beforeAll(async () => {
  site = await serveDist();
  standin = await startStandin();
  ids = await makeSandboxes(standin, ['quiet', 'talking']);
  for (const id of Object.values(ids)) await api(standin, 'POST', `/v1/sandboxes/${id}/stop`);
  app = await openApp(site.url + '/', hostOn(standin), standin, { clock: true });
  await app.page.routeWebSocket(/./, (ws) => {
    const server = ws.connectToServer();
    const shell: Shell = { page: ws, sent: '', held: [] };
    shells.push(shell);
    ws.onMessage((message) => {
      const frame = JSON.parse(String(message));
      if (frame.type === 'stdin') shell.sent += Buffer.from(frame.bytes, 'base64').toString();
      server.send(message);
    });
    server.onMessage((message) => shell.held.push(message));
  });
  await pwExpect(() => app.page.locator('.sandbox-names .row').count()).toBe(2);
});
afterAll(async () => {
  await app?.close();
  await standin?.stop();
  await site?.close();
});

const termStatus = (page: Page) =>
  page.evaluate(() => document.querySelector('.term-status')?.textContent ?? null);

/** Shows `name` (stopped) on its Terminal tab, presses Start and types `line` at once; the shell's socket, once open. */
async function startAndType(page: Page, name: string, line: string): Promise<Shell> {
  await page.locator('.row', { hasText: name }).click();
  await pwExpect(() => page.locator('.detail h1').textContent()).toBe(name);
  const before = shells.length;
  await page.locator('.detail').getByRole('button', { name: 'Start', exact: true }).focus();
  await page.keyboard.press('Enter');
  await page.keyboard.type(line);
  await untilListed(standin, ids[name], 'running');
  await pwExpect(() => termStatus(page)).toBe('pty');
  expect(shells.length).toBe(before + 1);
  const shell = shells[before];
  // The shell's first words are on their way; nothing typed has gone yet.
  await pwExpect(() => shell.held.length > 0).toBe(true);
  expect(shell.sent).toBe('');
  return shell;
}

const letGo = (shell: Shell) => shell.held.splice(0).forEach((m) => shell.page.send(m));

describe('keys typed ahead of a shell', () => {
  it('go to it as soon as it first writes', async () => {
    const shell = await startAndType(app.page, 'talking', 'echo early\r');
    letGo(shell);
    // The page's clock stands still: only the shell's output can have let them go.
    await pwExpect(() => shell.sent, 5_000).toBe('echo early\r');
  });

  it('go to a shell that writes nothing as it starts after a moment', async () => {
    const shell = await startAndType(app.page, 'quiet', 'echo quiet\r');
    await app.context.clock.runFor(1000);
    await pwExpect(() => shell.sent, 5_000).toBe('echo quiet\r');
    letGo(shell);
  });
});
