import { describe, expect, it } from 'vitest';
import {
  agentName,
  bannerText,
  bindCopyButtons,
  connectedText,
  FULL_PROMPT,
  INSTALL_LINE,
  mcpSettingsText,
  metaLine,
  shownAgents,
  type AgentStatus,
  type CopyDeps,
} from '../../src/pages/agents/agents';

const rows: AgentStatus[] = [
  { agent: 'claude-code', name: 'Claude Code', state: 'connected', how: 'claude mcp add' },
  {
    agent: 'claude-desktop',
    name: 'Claude Desktop',
    state: 'found',
    how: 'claude_desktop_config.json',
  },
  { agent: 'cursor', name: 'Cursor', state: 'not-found', how: "Cursor's install link" },
  { agent: 'vs-code', name: 'VS Code', state: 'found', how: 'code --add-mcp' },
  { agent: 'codex', name: 'Codex', state: 'strange', how: 'codex mcp add' },
  { agent: 'chatgpt', name: 'ChatGPT', state: 'needs-remote', how: 'needs a public MCP endpoint' },
];

describe('agents list and texts', () => {
  it('lists every agent but ChatGPT, with its state and how it connects', () => {
    expect(shownAgents(rows).map(metaLine)).toEqual([
      'MCP server · quarnvale · claude mcp add',
      'found · not connected · claude_desktop_config.json',
      "not detected · Cursor's install link",
      'found · not connected · code --add-mcp',
      ' · codex mcp add',
    ]);
    expect(metaLine({ agent: 'x', name: 'X', state: 'found' })).toBe('found · not connected · ');
  });

  it.each([
    [
      'an install link',
      { state: 'found', open: 'cursor://install', restart: false },
      'Cursor opened its install dialog; confirm it there.',
    ],
    [
      'a restart',
      { state: 'connected', open: null, restart: true },
      'Cursor is connected. Restart it to pick up quarnvale.',
    ],
    [
      'neither',
      { state: 'connected', open: null, restart: false },
      'Cursor is connected. Ask it: make a Quarnvale sandbox and run uname -a in it.',
    ],
    [
      'no answer',
      null,
      'Cursor is connected. Ask it: make a Quarnvale sandbox and run uname -a in it.',
    ],
  ])('a connect answer with %s', (_name, answer, want) => {
    expect(connectedText('Cursor', answer)).toBe(want);
  });

  it('speaks of an agent by its detected name, or its id when it has no row', () => {
    expect(agentName(rows, 'vs-code')).toBe('VS Code');
    expect(agentName([], 'vs-code')).toBe('vs-code');
  });

  it('builds the MCP settings with env only when there are variables', () => {
    expect(
      mcpSettingsText({ command: '/home/u/.local/bin/quarnvale', args: ['mcp'], env: [] }),
    ).toBe(
      '{\n  "mcpServers": {\n    "quarnvale": {\n      "command": "/home/u/.local/bin/quarnvale",\n      "args": [\n        "mcp"\n      ]\n    }\n  }\n}',
    );
    const lima = JSON.parse(
      mcpSettingsText({
        command: '/l/limactl',
        args: ['shell', 'quarnvale', 'quarnvale', 'mcp'],
        env: [['LIMA_HOME', '/x']],
      }),
    );
    expect(Object.keys(lima.mcpServers.quarnvale)).toEqual(['command', 'args', 'env']);
    expect(lima.mcpServers.quarnvale.env).toEqual({ LIMA_HOME: '/x' });
  });

  it('puts the install line into the six-line prompt', () => {
    const lines = FULL_PROMPT.split('\n');
    expect(lines.length).toBe(6);
    expect(lines[1]).toBe('Run `' + INSTALL_LINE + '` as my ordinary user, never with sudo.');
    expect(INSTALL_LINE).toMatch(/^curl -fsSL https:\/\/[^/]+ \| sh$/);
    expect(lines[4]).toMatch(/^For anything else, follow https:\/\/\S+\/llms\.txt\.$/);
    expect(FULL_PROMPT.endsWith('\n')).toBe(false);
  });
});

// Just enough of the DOM for the copy buttons: elements with attributes,
// children, a parent and click listeners.
class El {
  attrs = new Map<string, string>();
  dataset: Record<string, string> = {};
  children: El[] = [];
  parentElement: El | null = null;
  textContent: string;
  listeners: (() => void)[] = [];
  constructor(
    public tag: string,
    text = '',
    attrs: Record<string, string> = {},
  ) {
    this.textContent = text;
    for (const [k, v] of Object.entries(attrs)) this.attrs.set(k, v);
  }
  add(...kids: El[]) {
    for (const k of kids) {
      k.parentElement = this;
      this.children.push(k);
    }
    return this;
  }
  all(): El[] {
    return this.children.flatMap((c) => [c, ...c.all()]);
  }
  querySelectorAll(sel: string) {
    return sel === '[data-copy-text]'
      ? this.all().filter((e) => e.attrs.has('data-copy-text'))
      : [];
  }
  querySelector(sel: string) {
    const tags = sel.split(',').map((s) => s.trim());
    return this.all().find((e) => tags.includes(e.tag)) ?? null;
  }
  getAttribute(name: string) {
    return this.attrs.get(name) ?? null;
  }
  setAttribute(name: string, value: string) {
    this.attrs.set(name, value);
  }
  removeAttribute(name: string) {
    this.attrs.delete(name);
  }
  addEventListener(_type: string, fn: () => void) {
    this.listeners.push(fn);
  }
  click() {
    for (const fn of this.listeners) fn();
  }
}

function fakeTimers() {
  let now = 0;
  let next = 1;
  const pending = new Map<number, { at: number; fn: () => void }>();
  return {
    setTimeout: (fn: () => void, ms: number) => {
      pending.set(next, { at: now + ms, fn });
      return next++;
    },
    clearTimeout: (h: unknown) => void pending.delete(h as number),
    advance(ms: number) {
      now += ms;
      for (const [h, t] of [...pending].sort((a, b) => a[1].at - b[1].at)) {
        if (t.at <= now) {
          pending.delete(h);
          t.fn();
        }
      }
    },
  };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

function page(writeText: CopyDeps['writeText']) {
  const label = new El('span', 'copy');
  const button = new El('button', '', { 'data-copy-text': 'curl -fsSL x | sh' }).add(
    new El('svg'),
    label,
  );
  const code = new El('code', 'curl -fsSL x | sh');
  const field = new El('div').add(code, button);
  const root = new El('div').add(field);
  const timers = fakeTimers();
  const selected: El[] = [];
  const written: string[] = [];
  const deps: CopyDeps = {
    writeText: (t) => (written.push(t), writeText(t)),
    select: (e) => selected.push(e as unknown as El),
    setTimeout: timers.setTimeout,
    clearTimeout: timers.clearTimeout,
  };
  bindCopyButtons(root as unknown as Element, deps);
  return { root, button, label, code, timers, selected, written, deps };
}

describe('banner text', () => {
  const lines = (n: number) => Array.from({ length: n }, (_, i) => `line ${i + 1}`).join('\n');
  it.each([
    { name: 'a short text stays whole', text: 'Codex refused', want: 'Codex refused' },
    { name: 'four lines stay whole', text: lines(4), want: lines(4) },
    { name: 'more lines are cut to four', text: lines(40), want: `${lines(4)} …` },
    {
      name: 'one very long line is cut to 400 characters',
      text: 'x'.repeat(1000),
      want: `${'x'.repeat(400)} …`,
    },
  ])('$name', ({ text, want }) => {
    expect(bannerText(text)).toBe(want);
  });
});

describe('copy buttons', () => {
  it('copy, show "copied", and come back to their own label however often they are clicked', async () => {
    const p = page(async () => {});
    p.button.click();
    await settle();
    expect(p.written).toEqual(['curl -fsSL x | sh']);
    expect(p.label.textContent).toBe('copied');
    expect(p.button.attrs.has('data-copied')).toBe(true);
    p.timers.advance(1500);
    p.button.click(); // while the label still reads "copied"
    await settle();
    p.timers.advance(600); // the first click's 2 s are over, the second's are not
    expect(p.label.textContent).toBe('copied');
    p.timers.advance(1400);
    expect(p.label.textContent).toBe('copy');
    expect(p.button.attrs.has('data-copied')).toBe(false);
    p.button.click();
    await settle();
    p.timers.advance(2000);
    expect(p.label.textContent).toBe('copy');
  });

  it('a refused copy says "copy by hand", selects the text beside it, then comes back', async () => {
    const p = page(() => Promise.reject(new Error('denied')));
    p.button.click();
    await settle();
    expect(p.label.textContent).toBe('copy by hand');
    expect(p.button.attrs.has('data-copied')).toBe(false);
    expect(p.selected).toEqual([p.code]);
    p.timers.advance(2000);
    expect(p.label.textContent).toBe('copy');
  });

  it('binds a button once, however often the page binds', async () => {
    const p = page(async () => {});
    bindCopyButtons(p.root as unknown as Element, p.deps);
    p.button.click();
    await settle();
    expect(p.written.length).toBe(1);
    expect(p.button.dataset.copyBound).toBe('1');
  });

  it('reads the text when clicked, so a button bound before its text arrived copies the text', async () => {
    const p = page(async () => {});
    p.button.setAttribute('data-copy-text', '{"mcpServers":{}}');
    p.button.click();
    await settle();
    expect(p.written).toEqual(['{"mcpServers":{}}']);
  });
});
