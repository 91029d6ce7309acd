// What the sandboxes screens derive from the listed records, kept apart from
// the components so the rules can be checked without a page.
import type { SandboxView } from '../../lib/client';

const text = (value: unknown): string =>
  value === undefined || value === null ? '' : String(value);

/** The name shown for a sandbox: its name, or its id when the name is empty. */
export function displayName(view: { id: string; name?: unknown }): string {
  const name = text(view.name);
  return name === '' ? view.id : name;
}

/** Sandboxes whose name, id, state or tier contains the filter (case-sensitive). */
export function filterSandboxes(list: SandboxView[], filter: string): SandboxView[] {
  if (filter === '') return list;
  return list.filter((s) =>
    [s.name, s.id, s.state, s.isolation].some((v) => text(v).includes(filter)),
  );
}

export interface SceneRow {
  name: string;
  state: string;
  data: { id: string };
}

/** The beach scene's crabs: the six newest sandboxes, whatever the filter. */
export function sceneList(list: SandboxView[]): SceneRow[] {
  return list
    .slice(0, 6)
    .map((s) => ({ name: displayName(s), state: s.state as string, data: { id: s.id } }));
}

/** The small line under a row's name. */
export function rowMeta(view: SandboxView): string {
  return `${view.id.slice(0, 8)} · ${view.isolation === undefined || view.isolation === null ? 'tier unknown' : text(view.isolation)}`;
}

/** A suggested name: "box-" and up to four base-36 digits of a random number. */
export function randomBoxName(random: () => number = Math.random): string {
  const digits = random().toString(36).split('.')[1] ?? '';
  return `box-${digits.slice(0, 4)}`;
}

/** What the name field accepts; the browser anchors it to the whole value. */
export const NAME_PATTERN = '[a-z0-9][a-z0-9\\-]*';
/** The pattern in words, for the browser to show when it refuses a name. */
export const NAME_FORMAT =
  'A lower-case letter or digit, then lower-case letters, digits and hyphens';

export type Action = 'start' | 'stop' | 'sleep' | 'wake' | 'rest' | 'snapshot' | 'delete';

const ALLOWED: Record<string, Action[]> = {
  running: ['stop', 'sleep', 'rest'],
  sleeping: ['wake', 'stop', 'rest'],
  stopped: ['start', 'rest'],
  resting: ['start'],
  failed: ['start'],
};

/** Lifecycle actions that a listed state allows; an unknown state allows none. */
export function allowedActions(state: string | undefined): Action[] {
  return state !== undefined && Object.hasOwn(ALLOWED, state) ? ALLOWED[state] : [];
}

/** For each action: the pip state, then the word shown while it runs. */
export const pendingWords: Record<Action, [string, string]> = {
  start: ['starting', 'starting'],
  stop: ['starting', 'stopping'],
  sleep: ['starting', 'going to sleep'],
  wake: ['restoring', 'waking'],
  rest: ['starting', 'resting'],
  snapshot: ['snapshotting', 'snapshotting'],
  delete: ['deleting', 'deleting'],
};

/**
 * The lifecycle buttons in their order. `undo` is the action that undoes
 * this one, where the keyboard goes after it; `ends` marks the actions that
 * end the sandbox's processes (Sleep only pauses them), which the keyboard
 * never lands on by itself unless it is the undo.
 */
export const lifecycleButtons: { action: Action; label: string; undo: Action; ends: boolean }[] = [
  { action: 'start', label: 'Start', undo: 'stop', ends: false },
  { action: 'stop', label: 'Stop', undo: 'start', ends: true },
  { action: 'sleep', label: 'Sleep', undo: 'wake', ends: false },
  { action: 'wake', label: 'Wake', undo: 'sleep', ends: false },
  { action: 'rest', label: 'Rest', undo: 'start', ends: true },
];

export type TabKey = 'terminal' | 'preview' | 'live' | 'events';

/**
 * Whether the detail keeps its terminal: it opens when the Terminal tab is
 * shown for a running sandbox and then stays (hidden behind the other tabs,
 * so a server started in it keeps running) until the sandbox stops running.
 * A session that has ended (its shell exited, its socket closed or failed)
 * stays on screen while its tab is shown and goes when another tab is, so
 * coming back opens a new shell. Another sandbox or another page builds a new
 * detail, which starts over.
 */
export function terminalKept(
  kept: boolean,
  tab: TabKey,
  state: string | undefined,
  ended: boolean,
): boolean {
  return state === 'running' && (tab === 'terminal' || (kept && !ended));
}

export const detailTabs: { key: TabKey; label: string }[] = [
  { key: 'terminal', label: 'Terminal' },
  { key: 'preview', label: 'Preview' },
  { key: 'live', label: 'Live' },
  { key: 'events', label: 'Events' },
];

/** The status chip: the running action's words, else the listed state ("creating" when none). */
export function statusOf(view: SandboxView, pending: Action | ''): { pip: string; word: string } {
  if (pending !== '') {
    const [pip, word] = pendingWords[pending];
    return { pip, word };
  }
  const state = view.state === undefined || view.state === null ? 'creating' : text(view.state);
  return { pip: state, word: state };
}

/** Guarantees the sandbox has, in the record's order. */
export function guaranteeNames(guarantees: unknown): string[] {
  if (typeof guarantees !== 'object' || guarantees === null) return [];
  return Object.entries(guarantees as Record<string, unknown>)
    .filter(([, v]) => Boolean(v))
    .map(([k]) => k);
}

/** The detail's eyebrow: short id, node and guarantees. */
export function detailEyebrow(view: SandboxView): string {
  let line = view.id.slice(0, 8);
  // Any node the record holds is shown, an empty one too; null is JSON's "none".
  if (view.node !== undefined && view.node !== null)
    line += ` · node ${text(view.node).slice(0, 8)}`;
  const names = guaranteeNames(view.guarantees);
  if (names.length > 0) line += ` · ${names.join(', ')}`;
  return line;
}

/** The count on the Preview tab, or null when there is nothing to count. */
export function endpointCount(view: SandboxView): number | null {
  return Array.isArray(view.endpoints) && view.endpoints.length > 0 ? view.endpoints.length : null;
}

export interface KeptEndpoint {
  port: number | string;
  url: string;
}

/** The server's endpoint answer as the preview tab lists it: entries with a URL only. */
export function keptEndpoints(answer: unknown): KeptEndpoint[] {
  if (!Array.isArray(answer)) return [];
  const kept: KeptEndpoint[] = [];
  for (const entry of answer) {
    if (typeof entry !== 'object' || entry === null) continue;
    const { port, url } = entry as { port?: unknown; url?: unknown };
    if (url === undefined || url === null || url === '') continue;
    kept.push({
      port: port === undefined || port === null ? '' : (port as number | string),
      url: String(url),
    });
  }
  return kept;
}

/** Adds an exposed port unless an endpoint with that URL is already listed. */
export function withEndpoint(
  list: KeptEndpoint[],
  port: number | string,
  url: string,
): KeptEndpoint[] {
  return list.some((e) => e.url === url) ? list : [...list, { port, url }];
}

/** A preview window's title: "name · :port". */
export function previewTitle(view: { id: string; name?: unknown }, port: number | string): string {
  return `${displayName(view)} · :${port}`;
}
