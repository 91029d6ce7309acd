// The sandbox detail against the stand-in: lifecycle, snapshot and delete,
// the terminal and the preview tab.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page, WebSocket } from 'playwright-core';
import { expect as pwExpect } from './expect';
import {
  api,
  focused,
  hold,
  hostOn,
  makeSandboxes,
  openApp,
  PASSING_STATES,
  refuse,
  release,
  serveDist,
  startStandin,
  type FakeApp,
  type Standin,
} from './harness';
import { mkdirSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';

const SHOTS = join(import.meta.dirname, 'out');

let site: Awaited<ReturnType<typeof serveDist>>;
let standin: Standin;
let app: FakeApp;
let ids: Record<string, string>;
const previews: { url: string; title: string }[] = [];
let previewFailure: string | null = null;

interface Logged {
  event: string;
  method: string;
  path: string;
  authorization: string | null;
  subprotocols: string[];
  request?: number;
  seq: number;
}
const logged = () => standin.log() as unknown as Logged[];
// Every entry of the stand-in's log, the "closed" ones of ended sockets included.
const all = () => standin.entries() as unknown as Logged[];
const sent = (method: string, path: string) =>
  logged().filter((e) => e.method === method && e.path === path).length;

async function select(page: Page, name: string) {
  await page.locator('.row', { hasText: name }).click();
  await pwExpect(() => page.locator('.detail h1').textContent()).toBe(name);
}

const status = (page: Page) => page.locator('.detail .title-row .qv-status');
const button = (page: Page, label: string) =>
  page.locator('.detail').getByRole('button', { name: label, exact: true });
const listedState = async (name: string) =>
  (await api(standin, 'GET', '/v1/sandboxes')).sandboxes.find((s: any) => s.name === name)?.state;

/**
 * The next list request the page sends is read by the server at once, but its
 * answer reaches the page only once `route` (method and path) has been answered
 * and the first list asked for after it has been answered too: a poll asked
 * before an action and answered after the action's own list. The lists asked
 * for after that wait until `__releaseLists()`, so the page shows what those
 * two answers left until the test has read it. Resolves once the late request
 * has gone out; `__lateDelivered` is set in the page once its answer is in.
 */
async function listAcross(page: Page, route: RegExp) {
  await page.evaluate((source) => {
    const w = window as any;
    const real = w.__QV_IPC__.invoke.bind(w.__QV_IPC__);
    const action = new RegExp(source);
    const routeOf = (args: any) => `${args.request.method} ${new URL(args.request.url).pathname}`;
    const ended = (m: any) => m.kind === 'end' || m.kind === 'error';
    let late: (() => void) | null = null;
    let acted = false;
    let open!: () => void;
    const gate = new Promise<void>((r) => (open = r));
    const holdLists = (cmd: string, args: any) =>
      cmd === 'api_fetch' && routeOf(args) === 'GET /v1/sandboxes'
        ? gate.then(() => real(cmd, args))
        : real(cmd, args);
    // Also what lets go of everything when the test stops half way.
    w.__releaseLists = () => {
      w.__QV_IPC__.invoke = real;
      open();
      late?.();
    };
    w.__lateAsked = w.__lateDelivered = false;
    w.__QV_IPC__.invoke = (cmd: string, args: any) => {
      if (cmd !== 'api_fetch') return real(cmd, args);
      const ch = args.onEvent;
      const deliver = ch.onmessage;
      if (late === null && routeOf(args) === 'GET /v1/sandboxes') {
        let kept: unknown[] | null = [];
        ch.onmessage = (m: any) => {
          if (kept) return void kept.push(m);
          deliver(m);
          if (ended(m)) w.__lateDelivered = true;
        };
        late = () => {
          const held = kept ?? [];
          kept = null;
          for (const m of held) ch.onmessage(m);
        };
        w.__lateAsked = true;
      } else if (late !== null && action.test(routeOf(args))) {
        ch.onmessage = (m: any) => {
          deliver(m);
          if (ended(m)) acted = true;
        };
      } else if (acted && routeOf(args) === 'GET /v1/sandboxes') {
        w.__QV_IPC__.invoke = holdLists;
        ch.onmessage = (m: any) => {
          deliver(m);
          if (ended(m)) late!();
        };
      }
      return real(cmd, args);
    };
  }, route.source);
  await pwExpect(() => page.evaluate(() => (window as any).__lateAsked)).toBe(true);
}

beforeAll(async () => {
  mkdirSync(SHOTS, { recursive: true });
  site = await serveDist();
  // Starts and wakes pass through "starting" and "restoring", as a real server's do.
  standin = await startStandin(PASSING_STATES);
  ids = await makeSandboxes(standin, ['web', 'lc', 'sleepy', 'shell', 'early']);
  await api(standin, 'POST', `/v1/sandboxes/${ids.sleepy}/sleep`);
  app = await openApp(
    site.url + '/',
    {
      ...hostOn(standin),
      open_preview: async (args) => {
        previews.push(args as { url: string; title: string });
        if (previewFailure) {
          const text = previewFailure;
          previewFailure = null;
          throw text;
        }
        return null;
      },
    },
    standin,
  );
  await pwExpect(() => app.page.locator('.sandbox-names .row').count()).toBe(5);
});
afterAll(async () => {
  await app?.close();
  await standin?.stop();
  await site?.close();
});

describe('sandbox detail', () => {
  it('opens a sleeping sandbox without waking it', async () => {
    const { page } = app;
    await select(page, 'sleepy');
    await pwExpect(() => button(page, 'Wake').isEnabled()).toBe(true);
    expect(sent('GET', `/v1/sandboxes/${ids.sleepy}`)).toBe(1);
    expect(sent('POST', `/v1/sandboxes/${ids.sleepy}/wake`)).toBe(0);
    expect(await status(page).getAttribute('data-state')).toBe('sleeping');
    expect(await page.locator('.pane').textContent()).toContain(
      'The shell opens when the sandbox is running. It is sleeping.',
    );
    // A sleeping sandbox allows wake, stop and rest.
    const enabled = await page.locator('.qv-seg button:enabled').allTextContents();
    expect(enabled).toEqual(['Stop', 'Wake', 'Rest']);
    expect(await listedState('sleepy')).toBe('sleeping');
  });

  it('asks about a deletion with the keyboard held: Cancel has it, Tab cycles inside, Escape cancels', async () => {
    const { page } = app;
    await select(page, 'sleepy');
    const opener = button(page, 'Delete');
    await pwExpect(() => opener.isEnabled()).toBe(true);
    const pageTab = (label: string) =>
      page.locator('[aria-label=Pages] [role=tab]', { hasText: label });
    const agentsAt = (await pageTab('Agents').boundingBox())!;
    const dialog = page.getByRole('dialog');
    const inDialog = () => focused(page, '.qv-dialog');
    const deletePath = `/v1/sandboxes/${ids.sleepy}`;

    await opener.click();
    await pwExpect(async () => (await inDialog()).what).toBe('button Cancel');
    for (const key of ['Tab', 'Shift+Tab']) {
      const seen = new Set<string>();
      for (let i = 0; i < 6; i++) {
        await page.keyboard.press(key);
        const now = await inDialog();
        expect(now.inside, `${key} ${i + 1} reached ${now.what}`).toBe(true);
        seen.add(now.what);
      }
      expect([...seen].sort()).toEqual(['button Cancel', 'button Delete']);
    }
    // Six presses each way: back on Cancel. A page tab cannot take the focus, so Enter stays in the dialog.
    expect((await inDialog()).what).toBe('button Cancel');
    await pageTab('Agents').focus();
    expect((await inDialog()).what).toBe('button Cancel');
    await page.keyboard.press('Enter');
    await pwExpect(() => dialog.count()).toBe(0);
    expect(await page.locator('[data-page=sandboxes]').count()).toBe(1);
    expect((await focused(page, '.detail')).what).toBe('button Delete');

    // Nor the pointer: a click where a page tab is leaves the dialog and the page as they are.
    await opener.click();
    await pwExpect(() => dialog.count()).toBe(1);
    await page.mouse.click(agentsAt.x + agentsAt.width / 2, agentsAt.y + agentsAt.height / 2);
    expect(await dialog.count()).toBe(1);
    expect(await pageTab('Agents').getAttribute('aria-selected')).toBe('false');

    // Escape is Cancel, and the key goes back to Delete.
    await page.keyboard.press('Escape');
    await pwExpect(() => dialog.count()).toBe(0);
    expect((await focused(page, '.detail')).what).toBe('button Delete');
    await page.waitForTimeout(200);
    expect(sent('DELETE', deletePath)).toBe(0);
    expect(await listedState('sleepy')).toBe('sleeping');
  });

  it('runs every lifecycle action, snapshot and delete through the server, and the status follows', async () => {
    const { page } = app;
    await select(page, 'lc');
    await pwExpect(() => button(page, 'Stop').isEnabled()).toBe(true);
    const eyebrow = await page.locator('.qv-lifecycle .qv-eyebrow').textContent();
    expect(eyebrow).toMatch(
      new RegExp(`^${ids.lc.slice(0, 8)} · node standin- · ownDirectory, ownProcesses$`),
    );

    // While the stop runs: its words, the blinking pip of "starting", nothing enabled,
    // and the lifecycle group as wide as before.
    const group = page.locator('.qv-seg');
    const width = async () => (await group.boundingBox())!.width;
    const idleWidth = await width();
    await hold(page, `/${ids.lc}/stop`);
    await button(page, 'Stop').click();
    await pwExpect(() => status(page).textContent()).toBe('stopping');
    expect(await width()).toBe(idleWidth);
    expect(await status(page).getAttribute('data-state')).toBe('starting');
    expect(await page.locator('.qv-seg button[aria-busy=true]').textContent()).toBe('stopping…');
    expect(await page.locator('.detail button:enabled').count()).toBe(4); // the four tabs only
    await page.screenshot({ path: join(SHOTS, 'sandboxes-detail-stopping.png') });
    await release(page);
    await pwExpect(() => status(page).getAttribute('data-state')).toBe('stopped');
    expect(sent('POST', `/v1/sandboxes/${ids.lc}/stop`)).toBe(1);
    expect(await page.locator('.pane').textContent()).toContain('It is stopped.');

    // A start and a wake pass through the state the server lists meanwhile, with
    // every lifecycle button disabled.
    const steps: [string, string, string | null][] = [
      ['Start', 'running', 'starting'],
      ['Sleep', 'sleeping', null],
      ['Wake', 'running', 'restoring'],
      ['Rest', 'resting', null],
      ['Start', 'running', 'starting'],
    ];
    // The status word once no action is pending (the listed state), and how many lifecycle buttons are enabled.
    const listedNow = () =>
      page.evaluate(() =>
        document.querySelector('.qv-seg button[aria-busy]')
          ? 'pending'
          : `${document.querySelector('.detail .title-row .qv-status')?.textContent} ${document.querySelectorAll('.qv-seg button:enabled').length}`,
      );
    for (const [label, after, passing] of steps) {
      const path = `/v1/sandboxes/${ids.lc}/${label.toLowerCase()}`;
      const before = sent('POST', path);
      await pwExpect(() => button(page, label).isEnabled()).toBe(true);
      await button(page, label).click();
      if (passing) await pwExpect(listedNow).toBe(`${passing} 0`);
      await pwExpect(() => status(page).getAttribute('data-state')).toBe(after);
      expect(sent('POST', path)).toBe(before + 1);
      expect(await listedState('lc')).toBe(after);
    }

    // Snapshot keeps its label while it runs; the status says what is going on.
    await pwExpect(() => button(page, 'Snapshot').isEnabled()).toBe(true);
    const snap = page.locator('.detail .snapshot');
    await hold(page, `/${ids.lc}/snapshots`);
    await snap.click();
    await pwExpect(() => snap.getAttribute('aria-busy')).toBe('true');
    expect(await snap.textContent()).toBe('Snapshot');
    expect(await status(page).textContent()).toBe('snapshotting');
    expect(await status(page).getAttribute('data-state')).toBe('snapshotting');
    // Like every button while an action runs, Snapshot itself is disabled.
    expect(await snap.isEnabled()).toBe(false);
    expect(await page.locator('.detail button:enabled').count()).toBe(4); // the four tabs only
    await page.screenshot({ path: join(SHOTS, 'sandboxes-detail-snapshotting.png') });
    await release(page);
    await pwExpect(() => snap.getAttribute('aria-busy')).toBe(null);
    expect(await snap.textContent()).toBe('Snapshot');
    await pwExpect(() => status(page).textContent()).toBe('running');
    expect(sent('POST', `/v1/sandboxes/${ids.lc}/snapshots`)).toBe(1);
    expect((await api(standin, 'GET', `/v1/sandboxes/${ids.lc}/snapshots`)).snapshots.length).toBe(
      1,
    );
    await pwExpect(() => button(page, 'Snapshot').isEnabled()).toBe(true);
    expect(await snap.textContent()).toBe('Snapshot');

    // The server refuses an action whose state changed under it: the banner shows its words.
    await hold(page, `/${ids.lc}/sleep`);
    await button(page, 'Sleep').click();
    await api(standin, 'POST', `/v1/sandboxes/${ids.lc}/stop`);
    await release(page);
    const banner = page.locator('.detail [role=alert]');
    await pwExpect(() => banner.count()).toBe(1);
    expect(await banner.locator('b').textContent()).toBe('quarnvale said no.');
    expect(await banner.locator('code').textContent()).toBe(
      'cannot sleep a sandbox that is stopped',
    );
    await pwExpect(() => status(page).getAttribute('data-state')).toBe('stopped');
    await page.screenshot({ path: join(SHOTS, 'sandboxes-detail-refused.png') });
    // Snapshot needs a running sandbox; the next action clears the banner.
    expect(await button(page, 'Snapshot').isEnabled()).toBe(false);
    await button(page, 'Start').click();
    await pwExpect(() => status(page).getAttribute('data-state')).toBe('running');
    expect(await banner.count()).toBe(0);

    // Delete asks first; the scrim and Cancel send nothing.
    const deletePath = `/v1/sandboxes/${ids.lc}`;
    await button(page, 'Delete').click();
    const dialog = page.getByRole('dialog');
    expect(await dialog.locator('h2').textContent()).toBe('Delete lc?');
    await page.screenshot({ path: join(SHOTS, 'sandboxes-delete.png') });
    await page.locator('.qv-scrim').click({ position: { x: 5, y: 5 } });
    expect(await dialog.count()).toBe(1);
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    expect(await dialog.count()).toBe(0);
    expect(sent('DELETE', deletePath)).toBe(0);
    await button(page, 'Delete').click();
    await dialog.getByRole('button', { name: 'Delete' }).click();
    await pwExpect(() => sent('DELETE', deletePath)).toBe(1);
    await pwExpect(() => page.locator('.row', { hasText: /^lc/ }).count()).toBe(0);
    // The newest sandbox is selected once this one is gone.
    await pwExpect(() => page.locator('.detail h1').textContent()).toBe('early');
  });

  it('runs echo in the sandbox shell and shows its output', async () => {
    const { page } = app;
    // The sizes the page sends on the shell's socket, the first as it opens.
    const resizes: { cols: number; rows: number }[] = [];
    const watch = (ws: WebSocket) => {
      if (!ws.url().includes(`/sandboxes/${ids.shell}/_quarnvale/terminal`)) return;
      ws.on('framesent', ({ payload }) => {
        const frame =
          typeof payload === 'string' && payload.startsWith('{') ? JSON.parse(payload) : null;
        if (frame?.type === 'resize') resizes.push(frame);
      });
    };
    page.on('websocket', watch);
    await select(page, 'shell');
    const termStatus = page.locator('.term-status');
    await pwExpect(() => termStatus.textContent()).toBe('pty');
    const socket = logged().filter((e) => e.path === `/sandboxes/${ids.shell}/_quarnvale/terminal`);
    expect(socket.length).toBe(1);
    expect(socket[0].subprotocols[0]).toBe('quarnvale');
    expect(socket[0].subprotocols[1]).toMatch(/^quarnvale-token\./);
    expect(await page.locator('.qv-term__bar b').textContent()).toBe('shell');

    await page.keyboard.type('echo hello-$((6*7))\n');
    const screen = page.locator('.xterm-rows');
    await pwExpect(() => screen.textContent()).toContain('hello-42');
    await page.screenshot({ path: join(SHOTS, 'sandboxes-terminal.png') });

    // A smaller window refits the emulator, and the shell learns the new size.
    const sizes = async () => ((await screen.textContent()) ?? '').match(/size=\d+x\d+/g) ?? [];
    await page.keyboard.type('echo size=$(stty size | tr " " x)\n');
    await pwExpect(async () => (await sizes()).length).toBe(1);
    const wide = resizes.at(-1)!.cols;
    await page.setViewportSize({ width: 900, height: 760 });
    // The refit has sent the new size before the next command on the same socket.
    await pwExpect(() => resizes.at(-1)!.cols < wide).toBe(true);
    await page.keyboard.type('echo size=$(stty size | tr " " x)\n');
    await pwExpect(async () => (await sizes()).length).toBe(2);
    const [before, after] = (await sizes()) as [string, string];
    expect(after.split('x')[0]).toBe(before.split('x')[0]); // same height: rows stay
    expect(Number(after.split('x')[1])).toBeLessThan(Number(before.split('x')[1]));
    await page.setViewportSize({ width: 1100, height: 760 });
    await page.keyboard.type('exit\n');
    await pwExpect(() => termStatus.textContent()).toBe('exit 0');
    expect(await screen.textContent()).toContain('hello-42'); // the output stays, nothing reopens
    await page.waitForTimeout(300);
    expect(
      logged().filter((e) => e.path === `/sandboxes/${ids.shell}/_quarnvale/terminal`).length,
    ).toBe(1);

    // Coming back to the tab after the shell ended gives a new shell.
    await page.getByRole('tab', { name: 'Live' }).click();
    await page.getByRole('tab', { name: 'Terminal' }).click();
    await pwExpect(() => termStatus.textContent()).toBe('pty');
    expect(
      logged().filter((e) => e.path === `/sandboxes/${ids.shell}/_quarnvale/terminal`).length,
    ).toBe(2);
    await page.keyboard.type('echo again-$((40+2))\n');
    await pwExpect(() => screen.textContent()).toContain('again-42');
    expect(await screen.textContent()).not.toContain('hello-42');
    page.off('websocket', watch);
  });

  it('keeps the terminal, and a server running in it, while the other tabs are shown', async () => {
    const { page } = app;
    const port = await new Promise<number>((done) => {
      const probe = createServer().listen(0, '127.0.0.1', () => {
        const { port } = probe.address() as { port: number };
        probe.close(() => done(port));
      });
    });
    const terminalPath = `/sandboxes/${ids.web}/_quarnvale/terminal`;
    const sockets = () => all().filter((e) => e.event === 'request' && e.path === terminalPath);
    const closed = (seq: number) => all().some((e) => e.event === 'closed' && e.request === seq);
    await select(page, 'web');
    await pwExpect(() => page.locator('.term-status').textContent()).toBe('pty');
    const screen = page.locator('.xterm-rows');
    await page.keyboard.type(
      `echo before-the-server; python3 -m http.server ${port} --bind 127.0.0.1\n`,
    );
    await pwExpect(() => screen.textContent(), 20_000).toContain(`port ${port}`);

    // Preview: expose the port the foreground server listens on and open it.
    await page.getByRole('tab', { name: /Preview/ }).click();
    const form = page.getByRole('form', { name: 'expose a port' });
    await form.getByRole('spinbutton', { name: 'Port' }).fill(String(port));
    const opened = previews.length;
    await form.getByRole('button', { name: 'Expose and open' }).click();
    await pwExpect(() => previews.length).toBe(opened + 1);
    const preview = previews[opened];
    expect(preview).toEqual({
      url: `${standin.url}/preview/${ids.web}/${port}/`,
      title: `web · :${port}`,
    });
    // What the preview window loads: the server's directory listing.
    const shown = await fetch(preview.url);
    expect(shown.status).toBe(200);
    expect(await shown.text()).toContain('Directory listing for /');
    expect(await form.locator('[role=alert]').count()).toBe(0);

    // Through Live and Events and back: the same socket, its scroll-back, and the server's log line.
    await page.getByRole('tab', { name: 'Live' }).click();
    await page.getByRole('tab', { name: 'Events' }).click();
    await page.getByRole('tab', { name: 'Terminal' }).click();
    await pwExpect(() => screen.textContent()).toContain('"GET / HTTP/1.1" 200');
    expect(await screen.textContent()).toContain('before-the-server');
    expect(sockets().length).toBe(1);
    expect(closed(sockets()[0].seq)).toBe(false);
    await page.screenshot({ path: join(SHOTS, 'sandboxes-terminal-kept.png') });

    // The shell has the keyboard again: stop the server and go on typing.
    await page.keyboard.press('Control+C');
    await page.keyboard.type('echo after-$((20+22))\n');
    await pwExpect(() => screen.textContent()).toContain('after-42');
    expect(sockets().length).toBe(1);

    // Another sandbox ends this session.
    await select(page, 'sleepy');
    await pwExpect(() => closed(sockets()[0].seq)).toBe(true);
  });

  it('closes a terminal socket that was still opening when its sandbox was left', async () => {
    const { page } = app;
    const terminalPath = `/sandboxes/${ids.early}/_quarnvale/terminal`;
    const socketsOf = () =>
      logged().filter((e) => e.event === 'request' && e.path === terminalPath);
    await select(page, 'shell');
    const before = socketsOf().length;
    // A fresh detail fetches a fresh token before its socket: hold it there.
    await hold(page, `/${ids.early}/token`);
    await select(page, 'early');
    await pwExpect(() => page.locator('.term-status').textContent()).toBe('connecting');
    await select(page, 'sleepy');
    await release(page);
    await pwExpect(() => socketsOf().length).toBe(before + 1);
    const opened = socketsOf()[before];
    await pwExpect(() => all().some((e) => e.event === 'closed' && e.request === opened.seq)).toBe(
      true,
    );
  });

  it('shows a failed load and a terminal that did not open', async () => {
    const { page } = app;
    await select(page, 'sleepy');
    await refuse(page, `/v1/sandboxes/${ids.shell}`, 'the proxy said no');
    await select(page, 'shell');
    const banner = page.locator('.detail [role=alert]');
    await pwExpect(() => banner.locator('code').textContent()).toContain('the proxy said no');
    expect(await banner.locator('b').textContent()).toBe('quarnvale said no.');
    expect(await page.locator('.pane').textContent()).toBe('Opening shell…');
    expect(
      await page.locator('.detail .title-row button:enabled, .qv-seg button:enabled').count(),
    ).toBe(0);
    await release(page);

    await select(page, 'sleepy');
    await refuse(page, `/v1/sandboxes/${ids.shell}/token`, 'no token today');
    await select(page, 'shell');
    await pwExpect(() => page.locator('.term-status').textContent()).toBe('failed');
    await pwExpect(() => page.locator('.xterm-rows').textContent()).toContain(
      'The terminal did not open: ',
    );
    expect(await page.locator('.xterm-rows').textContent()).toContain('no token today');
    await page.screenshot({ path: join(SHOTS, 'sandboxes-terminal-failed.png') });
    await release(page);
  });

  it('exposes a port and asks for a preview window', async () => {
    const { page } = app;
    await select(page, 'shell');
    await page.getByRole('tab', { name: /Preview/ }).click();
    await pwExpect(() => page.locator('.nothing').count()).toBe(1);
    const form = page.getByRole('form', { name: 'expose a port' });
    const port = form.getByRole('spinbutton', { name: 'Port' });
    expect(await port.inputValue()).toBe('3000');
    await port.fill('8080');
    const url = `${standin.url}/preview/${ids.shell}/8080/`;
    const start = previews.length;
    for (let i = 1; i <= 2; i++) {
      await form.getByRole('button', { name: 'Expose and open' }).click();
      await pwExpect(() => previews.length).toBe(start + i);
    }
    expect(previews.slice(start)).toEqual([
      { url, title: 'shell · :8080' },
      { url, title: 'shell · :8080' },
    ]);
    expect(sent('POST', `/sandboxes/${ids.shell}/_quarnvale/ports`)).toBe(2);
    const rows = page.locator('.endpoint');
    const listed = async () =>
      (await rows.allTextContents()).map((t) => t.replace(/\s+/g, ' ').trim());
    expect(await listed()).toEqual([':8080 preview']);
    expect(await page.locator('.qv-card__bar b').textContent()).toBe('1');
    await pwExpect(() => page.locator('.qv-tab .qv-count').textContent()).toBe('1');

    await rows.getByRole('button', { name: 'preview' }).click();
    await pwExpect(() => previews.length).toBe(start + 3);

    // The window did not open: the command's text shows, the endpoint stays.
    previewFailure = "not a preview of this machine's server";
    await port.fill('9090');
    await form.getByRole('button', { name: 'Expose and open' }).click();
    await pwExpect(() => form.locator('[role=alert] code').textContent()).toBe(
      "not a preview of this machine's server",
    );
    expect(await form.locator('[role=alert] b').textContent()).toBe('No preview.');
    expect(await listed()).toEqual([':8080 preview', ':9090 preview']);
    await page.screenshot({ path: join(SHOTS, 'sandboxes-preview.png') });

    // A new tab lists what the server knows.
    await page.getByRole('tab', { name: 'Terminal' }).click();
    await page.getByRole('tab', { name: /Preview/ }).click();
    await pwExpect(() => page.locator('.endpoint').count()).toBe(2);

    await api(standin, 'POST', `/v1/sandboxes/${ids.shell}/stop`);
    await pwExpect(() => form.getByRole('button', { name: 'Expose and open' }).isEnabled()).toBe(
      false,
    );
  });

  it("keeps each action's outcome when a list asked before it is answered after the action's own", async () => {
    const { page } = app;
    const { late: id } = await makeSandboxes(standin, ['late']);
    const row = page.locator('.row', { hasText: 'late' });
    await pwExpect(() => row.count()).toBe(1);
    await select(page, 'late');
    const tab = (label: string) => page.locator('.detail [role=tab]', { hasText: label });
    const delivered = () => page.evaluate(() => (window as any).__lateDelivered);
    const releaseLists = () => page.evaluate(() => (window as any).__releaseLists());
    // The action, the tab it is pressed on, the state listed before it, which the late answer
    // carries, and the state it leads to.
    const actions: [string, string, string, string][] = [
      ['Stop', 'Terminal', 'running', 'stopped'],
      ['Start', 'Live', 'stopped', 'running'],
      ['Stop', 'Live', 'running', 'stopped'],
      // On the Terminal tab a start reads the list once more before it is over.
      ['Start', 'Terminal', 'stopped', 'running'],
    ];
    try {
      for (const [label, on, before, after] of actions) {
        await tab(on).click();
        await pwExpect(() => button(page, label).isEnabled()).toBe(true);
        await listAcross(page, new RegExp(`^POST /v1/sandboxes/${id}/${label.toLowerCase()}$`));
        await button(page, label).click();
        await pwExpect(delivered).toBe(true);
        expect(
          await row.locator('.qv-status').getAttribute('data-state'),
          `${label} on the ${on} tab`,
        ).not.toBe(before);
        await releaseLists();
        await pwExpect(() => status(page).getAttribute('data-state'), 20_000).toBe(after);
      }

      // Deleted, the sandbox does not come back to the list.
      await listAcross(page, new RegExp(`^DELETE /v1/sandboxes/${id}$`));
      await button(page, 'Delete').click();
      await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
      await pwExpect(delivered).toBe(true);
      expect(await row.count(), 'the deleted sandbox in the list').toBe(0);
    } finally {
      await releaseLists();
    }
    // Five actions, each through a start or stop the server takes its time over.
  }, 180_000);
});
