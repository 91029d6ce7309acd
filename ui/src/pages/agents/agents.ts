// The agents page's texts and the small rules behind them.

export interface AgentStatus {
  agent: string;
  name: string;
  state: string;
  how?: string;
}

export interface McpServer {
  command: string;
  args: string[];
  env: [string, string][];
}

export interface ConnectAnswer {
  state?: string;
  open?: unknown;
  restart?: unknown;
}

export const INSTALL_URL = 'https://get.quarnvale.dev';
export const LLMS_URL = 'https://docs.quarnvale.dev/llms.txt';
export const INSTALL_LINE = `curl -fsSL ${INSTALL_URL} | sh`;
export const SHORT_PROMPT = 'Install Quarnvale and set it up for me';
export const FULL_PROMPT = [
  'Install Quarnvale on this machine and connect yourself to it.',
  'Run `' + INSTALL_LINE + '` as my ordinary user, never with sudo.',
  'Then add `quarnvale mcp` to your MCP settings by its absolute path (~/.local/bin/quarnvale).',
  'It reads the credentials the installer saved, so never copy a key into a config file or this chat.',
  `For anything else, follow ${LLMS_URL}.`,
  'Prove it works: create a sandbox, run `echo hello` in it, show me the output, then delete it.',
].join('\n');
export const FOOT =
  'the install line and the prompt are for Linux (x86_64 or aarch64), no root, no Docker; here, each agent is added on this machine with its own command, and no key is written';

export const agentStateLabels: Record<string, string> = {
  connected: 'MCP server · quarnvale',
  found: 'found · not connected',
  'not-found': 'not detected',
  'needs-remote': 'needs a public MCP endpoint',
};

export const agentTargets: readonly { id: string; name: string }[] = [
  { id: 'claude-code', name: 'Claude' },
  { id: 'cursor', name: 'Cursor' },
  { id: 'vs-code', name: 'VS Code' },
  { id: 'codex', name: 'Codex' },
];

export function stateLabel(state: string): string {
  return Object.hasOwn(agentStateLabels, state) ? agentStateLabels[state] : '';
}

/** The meta line of a detected agent: its state's label and how it connects. */
export function metaLine(row: AgentStatus): string {
  return `${stateLabel(row.state)} · ${row.how ?? ''}`;
}

/** The agents the list shows: ChatGPT cannot use a server on this machine. */
export function shownAgents(rows: readonly AgentStatus[]): AgentStatus[] {
  return rows.filter((r) => r.agent !== 'chatgpt');
}

/** The name to speak of an agent by: its detected row's name, else its id. */
export function agentName(rows: readonly AgentStatus[], id: string): string {
  return rows.find((r) => r.agent === id)?.name ?? id;
}

export function connectedText(name: string, answer: ConnectAnswer | null | undefined): string {
  if (answer?.open) return `${name} opened its install dialog; confirm it there.`;
  if (answer?.restart) return `${name} is connected. Restart it to pick up quarnvale.`;
  return `${name} is connected. Ask it: make a Quarnvale sandbox and run uname -a in it.`;
}

/**
 * A failure as the banner shows it: its first few lines and at most `chars`
 * characters, then "…" when anything was cut (the whole text goes in the
 * banner's title). A tool's long output would otherwise push the page down.
 */
export function bannerText(text: string, lines = 4, chars = 400): string {
  let out = text.split('\n').slice(0, lines).join('\n');
  if (out.length > chars) out = out.slice(0, chars);
  return out.length < text.length ? `${out.trimEnd()} …` : text;
}

/** The settings any other MCP client takes, as two-space-indented JSON. */
export function mcpSettingsText(server: McpServer): string {
  const entry: Record<string, unknown> = { command: server.command, args: server.args };
  const env = Array.isArray(server.env) ? server.env : [];
  if (env.length > 0) entry.env = Object.fromEntries(env);
  return JSON.stringify({ mcpServers: { quarnvale: entry } }, null, 2);
}

export const COPIED_MS = 2000;

export interface CopyDeps {
  writeText: (text: string) => Promise<void>;
  select: (element: Element) => void;
  setTimeout: (fn: () => void, ms: number) => unknown;
  clearTimeout: (handle: unknown) => void;
}

function selectContents(element: Element): void {
  const selection = element.ownerDocument.defaultView?.getSelection();
  if (!selection) return;
  const range = element.ownerDocument.createRange();
  range.selectNodeContents(element);
  selection.removeAllRanges();
  selection.addRange(range);
}

const defaultDeps: CopyDeps = {
  writeText: async (text) => {
    await navigator.clipboard.writeText(text);
  },
  select: selectContents,
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
};

/**
 * Makes every element under `root` with a `data-copy-text` a copy button.
 * The label's own text is taken once, when the button is bound, and a new
 * click restarts the 2 s before it comes back; a label read at click time
 * would be "copied" on a second click and never come back.
 */
export function bindCopyButtons(root: Element, deps: CopyDeps = defaultDeps): void {
  for (const button of Array.from(root.querySelectorAll<HTMLElement>('[data-copy-text]'))) {
    if (button.dataset.copyBound) continue;
    button.dataset.copyBound = '1';
    const label: HTMLElement = button.querySelector('span') ?? button;
    const own = label.textContent ?? '';
    let restore: unknown = null;
    button.addEventListener('click', () => {
      const text = button.getAttribute('data-copy-text') ?? '';
      if (restore !== null) deps.clearTimeout(restore);
      restore = deps.setTimeout(() => {
        restore = null;
        button.removeAttribute('data-copied');
        label.textContent = own;
      }, COPIED_MS);
      const started = restore;
      let written: Promise<void>;
      try {
        written = Promise.resolve(deps.writeText(text));
      } catch (error) {
        written = Promise.reject(error);
      }
      written.then(
        () => {
          if (restore !== started) return; // a later click or the restore came first
          button.setAttribute('data-copied', '');
          label.textContent = 'copied';
        },
        () => {
          if (restore !== started) return;
          label.textContent = 'copy by hand';
          const beside = button.parentElement?.querySelector('code, q');
          if (beside) deps.select(beside);
        },
      );
    });
  }
}
