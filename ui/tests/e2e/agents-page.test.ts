import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { expect as pwExpect } from './expect';
import { hostOn, openApp, serveDist, startStandin, type FakeApp, type Standin } from './harness';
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

// The application's agent commands, played by the test: six rows whose
// states follow the connects and disconnects, and a refusal for VS Code.
function fakeAgents() {
  const rows = [
    { agent: 'claude-code', name: 'Claude Code', state: 'connected', how: 'claude mcp add' },
    {
      agent: 'claude-desktop',
      name: 'Claude Desktop',
      state: 'found',
      how: 'claude_desktop_config.json',
    },
    { agent: 'cursor', name: 'Cursor', state: 'found', how: "Cursor's install link" },
    { agent: 'vs-code', name: 'VS Code', state: 'not-found', how: 'code --add-mcp' },
    { agent: 'codex', name: 'Codex', state: 'found', how: 'codex mcp add' },
    {
      agent: 'chatgpt',
      name: 'ChatGPT',
      state: 'needs-remote',
      how: 'needs a public MCP endpoint',
    },
  ];
  const refusal = 'VS Code is not on this machine: `code` <b>not found</b> on PATH';
  const set = (id: string, state: string) => (rows.find((r) => r.agent === id)!.state = state);
  const api = {
    rows,
    refusal,
    handlers: {
      ...hostOn(standin),
      agents_list: async () => rows.map((r) => ({ ...r })),
      mcp_server: async () => ({
        command: '/home/me/.local/bin/quarnvale',
        args: ['mcp'],
        env: [],
      }),
      agent_connect: async (args: Record<string, unknown>) => {
        const id = args.id as string;
        if (id === 'vs-code') throw api.refusal;
        if (!rows.some((r) => r.agent === id)) throw 'unknown agent';
        set(id, 'connected');
        return {
          state: 'connected',
          open: id === 'cursor' ? 'cursor://anysphere.cursor-deeplink/mcp/install' : null,
          restart: id === 'claude-desktop',
        };
      },
      agent_disconnect: async (args: Record<string, unknown>) => {
        set(args.id as string, 'found');
        return 'found';
      },
    },
  };
  return api;
}

describe('agents page', () => {
  it('lists the detected agents, connects and undoes through the commands, and shows a refusal as it is', async () => {
    const fake = fakeAgents();
    app = await openApp(site.url + '/', fake.handlers, standin);
    const { page, calls } = app;
    await pwExpect(() => page.locator('[role=tab]', { hasText: 'Agents' }).count()).toBe(1);
    await page.getByRole('tab', { name: 'Agents' }).click();

    const items = page.locator('.qv-connect__item');
    await pwExpect(() => items.count()).toBe(5);
    expect(calls.filter((c) => c.cmd === 'agents_list').length).toBe(1);
    expect(await page.locator('.qv-connect__name').allTextContents()).toEqual([
      'Claude Code',
      'Claude Desktop',
      'Cursor',
      'VS Code',
      'Codex',
    ]);
    expect(await page.locator('.qv-connect__meta').allTextContents()).toEqual([
      'MCP server · quarnvale · claude mcp add',
      'found · not connected · claude_desktop_config.json',
      "found · not connected · Cursor's install link",
      'not detected · code --add-mcp',
      'found · not connected · codex mcp add',
    ]);
    const row = (id: string) => page.locator(`.qv-connect__item[data-agent="${id}"]`);
    expect(await row('claude-code').locator('.qv-connect__state[data-s=on]').textContent()).toBe(
      'connected',
    );
    expect(await row('vs-code').getByRole('button').isDisabled()).toBe(true);
    expect(await row('codex').getByRole('button').textContent()).toBe('connect');

    const settings = await page.locator('.settings pre').textContent();
    expect(JSON.parse(settings!)).toEqual({
      mcpServers: { quarnvale: { command: '/home/me/.local/bin/quarnvale', args: ['mcp'] } },
    });
    expect(settings).toContain('\n  "mcpServers"');
    await page.screenshot({ path: join(SHOTS, 'agents-page.png'), fullPage: true });
    await page.locator('.settings').scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(SHOTS, 'agents-settings.png') });

    const banner = page.locator('.result');
    const connectCalls = () => calls.filter((c) => c.cmd === 'agent_connect').map((c) => c.args.id);

    // Cursor answers with its install link; the list is read again.
    await row('cursor').getByRole('button', { name: 'connect' }).click();
    await pwExpect(() => banner.textContent()).toBe(
      'Cursor opened its install dialog; confirm it there.',
    );
    expect(await banner.getAttribute('class')).toContain('qv-banner--sleeping');
    await pwExpect(() => row('cursor').locator('.qv-connect__state').count()).toBe(1);
    expect(calls.filter((c) => c.cmd === 'agents_list').length).toBe(2);

    // Claude Desktop must be restarted.
    await row('claude-desktop').getByRole('button', { name: 'connect' }).click();
    await pwExpect(() => banner.textContent()).toBe(
      'Claude Desktop is connected. Restart it to pick up quarnvale.',
    );

    // Codex through its "add to" link, which does not navigate.
    await page.locator('.qv-agent__target[data-agent=codex]').click();
    await pwExpect(() => banner.textContent()).toBe(
      'Codex is connected. Ask it: make a Quarnvale sandbox and run uname -a in it.',
    );
    expect(new URL(page.url()).hash).toBe('');

    // VS Code is not found: its button is disabled, but its link still asks, and the refusal shows as sent.
    await page.locator('.qv-agent__target[data-agent=vs-code]').click();
    await pwExpect(() => banner.textContent()).toBe(fake.refusal);
    expect(await banner.getAttribute('class')).toContain('qv-banner--danger');
    expect(await banner.locator('b').count()).toBe(0);
    expect(connectCalls()).toEqual(['cursor', 'claude-desktop', 'codex', 'vs-code']);
    await page.screenshot({ path: join(SHOTS, 'agents-refused.png'), fullPage: true });

    // Undo Claude Code: the command is called and the row follows the new list.
    await row('claude-code').getByRole('button', { name: 'undo' }).click();
    await pwExpect(() => row('claude-code').getByRole('button').textContent()).toBe('connect');
    expect(calls.filter((c) => c.cmd === 'agent_disconnect').map((c) => c.args)).toEqual([
      { id: 'claude-code' },
    ]);
    // A successful undo ends the earlier failure's banner.
    expect(await banner.count()).toBe(0);

    // A long failure is cut to a few lines; the whole text stays in the banner's title.
    fake.refusal = Array.from({ length: 40 }, (_, i) => `opener line ${i + 1}`).join('\n');
    await page.locator('.qv-agent__target[data-agent=vs-code]').click();
    await pwExpect(() => banner.getAttribute('title')).toBe(fake.refusal);
    expect(await banner.textContent()).toBe(
      'opener line 1\nopener line 2\nopener line 3\nopener line 4 …',
    );
    expect((await banner.boundingBox())!.height).toBeLessThan(120);
    await page.screenshot({ path: join(SHOTS, 'agents-long-refusal.png') });
    // A later connect that succeeds replaces it.
    await row('codex').getByRole('button', { name: 'undo' }).click();
    await pwExpect(() => row('codex').getByRole('button', { name: 'connect' }).count()).toBe(1);
    await row('codex').getByRole('button', { name: 'connect' }).click();
    await pwExpect(() => banner.getAttribute('class')).toContain('qv-banner--sleeping');
  });

  it('copy buttons copy, fall back to selecting the text, and always come back to their label', async () => {
    const page = app!.page;
    // The page's clock stands still from here and is stepped: the labels come back on their
    // timers, however slowly this machine runs.
    const clock = app!.context.clock;
    await clock.install();
    await clock.pauseAt(Date.now() + 1000);
    const prompt = page.getByRole('button', { name: 'Copy the prompt for your agent' });
    const install = page.getByRole('button', { name: 'Copy the install line' });

    // A clipboard that refuses: the line beside the button is selected instead.
    await page.evaluate(() => {
      (navigator.clipboard as any).writeText = () =>
        Promise.reject(new DOMException('refused', 'NotAllowedError'));
    });
    await install.click();
    await pwExpect(() => install.textContent()).toBe('copy by hand');
    expect(await page.evaluate(() => String(window.getSelection()))).toBe(
      await page.locator('.qv-agent__cmd code').textContent(),
    );
    await clock.runFor(1999);
    expect(await install.textContent()).toBe('copy by hand');
    await clock.runFor(1);
    await pwExpect(() => install.textContent()).toBe('copy');

    await page.evaluate(() => delete (navigator.clipboard as any).writeText);
    await app!.context.grantPermissions(['clipboard-read', 'clipboard-write'], {
      origin: site.url,
    });
    await prompt.click();
    await pwExpect(() => prompt.textContent()).toBe('copied');
    expect(await prompt.getAttribute('data-copied')).toBe('');
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    expect(copied.split('\n').length).toBe(6);
    expect(copied).toContain('Run `curl -fsSL https://');
    // A second click while it reads "copied" still ends on the button's own label.
    await clock.runFor(800);
    await prompt.click();
    await clock.runFor(1500); // the first click's 2 s are over, the second's are not
    expect(await prompt.textContent()).toBe('copied');
    await clock.runFor(500);
    await pwExpect(() => prompt.textContent()).toBe('copy prompt');
    expect(await prompt.getAttribute('data-copied')).toBeNull();

    await page.getByRole('button', { name: 'Copy the MCP server settings' }).click();
    await pwExpect(
      async () =>
        JSON.parse(await page.evaluate(() => navigator.clipboard.readText())).mcpServers.quarnvale
          .command,
    ).toBe('/home/me/.local/bin/quarnvale');
  });
});
