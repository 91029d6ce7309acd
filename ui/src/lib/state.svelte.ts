// Everything the page knows, in one reactive store, and the start flow that
// brings the server up and creates the client.
import { channel, invoke } from './bridge';
import { desktopFetch, NoAnswerError } from './transport';
import { QuarnvaleClient, type SandboxView } from './client';

export const PLACEHOLDER_KEY = 'placeholder-key-for-pages';
export const POLL_MS = 2000;
/** How long a list request may take before it is given up and the list shows why. */
export const LIST_DEADLINE_MS = 10_000;

export interface Progress {
  step: string;
  detail?: string;
  done?: number | null;
  total?: number | null;
}

export interface HostInfo {
  layer?: string;
  quarnvale?: string;
  [key: string]: unknown;
}

// "stopped": the server of a ready start has gone; shown like "failed", with "Try again".
export type Phase = 'starting' | 'ready' | 'failed' | 'stopped';

export const appState = $state({
  phase: 'starting' as Phase,
  steps: [] as Progress[],
  error: '',
  url: '',
  info: null as HostInfo | null,
  sandboxes: [] as SandboxView[],
  listError: '',
  selected: null as string | null,
  page: 'sandboxes' as string,
  startedAt: performance.now(),
  readyMs: 0,
});

let client: QuarnvaleClient | null = null;
let pollTimer: ReturnType<typeof setInterval> | null = null;
let refreshing: Promise<void> | null = null;
// Each start attempt's number; messages of an earlier attempt's channel are stale.
let attempt = 0;
// What the current attempt's server said when it ended ("stopped" record), if it has.
let stoppedText: string | null = null;
// Counts the page's own changes of the sandboxes (a create, a lifecycle action, a
// delete): a list asked for before the latest of them may not show it yet.
let listGeneration = 0;

export function requireClient(): QuarnvaleClient {
  if (!client) throw new Error('quarnvale is not running yet');
  return client;
}

/** The text a screen shows for any failure. */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}

function startFailureText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

/** One step of the start's progress: a repeat of the last step replaces it. */
export function mergeProgress(steps: Progress[], record: Progress): void {
  if (steps.length > 0 && steps[steps.length - 1].step === record.step)
    steps[steps.length - 1] = record;
  else steps.push(record);
}

/**
 * The server behind a ready page has gone: no sandbox may stay listed as
 * running, the polling stops, and the start screen offers "Try again".
 */
function serverStopped(text: string): void {
  appState.phase = 'stopped';
  appState.error = text;
  appState.sandboxes = [];
  appState.selected = null;
  client = null;
  if (pollTimer !== null) clearInterval(pollTimer);
  pollTimer = null;
}

export async function startApp(): Promise<void> {
  const mine = ++attempt;
  stoppedText = null;
  appState.phase = 'starting';
  appState.error = '';
  appState.steps = [];
  appState.startedAt = performance.now();
  const startedAt = appState.startedAt;
  try {
    const info = invoke<HostInfo>('host_info');
    const onProgress = channel<Progress>((record) => {
      if (mine !== attempt) return;
      if (record.step !== 'stopped') return mergeProgress(appState.steps, record);
      // The server this start brought up has ended: now, or as soon as the start is done.
      stoppedText = record.detail ?? 'quarnvale stopped';
      if (appState.phase === 'ready' || appState.phase === 'stopped') serverStopped(stoppedText);
    });
    // host_start goes out right behind host_info, not after its answer: that answer reaches the
    // page only once the first screen has been laid out and painted, and the server's checks
    // can run meanwhile. The answers still count in this order; when host_info fails, that is
    // the start's failure and host_start's outcome is not read.
    const started = invoke<{ url: string }>('host_start', { onProgress });
    started.catch(() => {});
    appState.info = await info;
    const answer = await started;
    appState.url = answer.url;
    client = new QuarnvaleClient({ url: answer.url, key: PLACEHOLDER_KEY, fetch: desktopFetch });
  } catch (error) {
    appState.error = startFailureText(error);
    appState.phase = 'failed';
    return;
  }
  await refreshSandboxes();
  appState.readyMs = Math.round(performance.now() - startedAt);
  if (stoppedText !== null) return serverStopped(stoppedText);
  appState.phase = 'ready';
  if (pollTimer !== null) clearInterval(pollTimer);
  pollTimer = setInterval(pollSandboxes, POLL_MS);
}

// The timer's refresh: while one is still waiting for its answer, a tick
// starts nothing, so a server that hangs never piles up requests. A refresh
// never waits longer than its deadline, so a hung one ends with the list's
// error and the next tick asks again.
function pollSandboxes(): void {
  if (refreshing) return;
  const run = refreshSandboxes();
  refreshing = run;
  run.finally(() => {
    if (refreshing === run) refreshing = null;
  });
}

/**
 * Runs a request with a deadline: past it the request is aborted (so the
 * proxy stops waiting too) and the promise fails with `text`, even when the
 * request itself never settles.
 */
export function withDeadline<T>(
  run: (signal: AbortSignal) => Promise<T>,
  ms: number,
  text: string,
): Promise<T> {
  const controller = new AbortController();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const expired = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      const reason = new Error(text);
      controller.abort(reason);
      reject(reason);
    }, ms);
  });
  return Promise.race([run(controller.signal), expired]).finally(() => clearTimeout(timer));
}

/**
 * Reads the list and shows it. `changed` says the page has just changed a
 * sandbox (created one, ran an action on it, deleted it): a list asked for
 * before that change may be answered after it, and would undo it on the page
 * (the new sandbox gone and unselected, the old state back), so such an answer
 * is dropped; the list asked for now, after the change, is the one shown.
 */
export async function refreshSandboxes(options: { changed?: boolean } = {}): Promise<void> {
  if (options.changed) listGeneration++;
  const generation = listGeneration;
  let asked: QuarnvaleClient | null = null;
  try {
    const current = requireClient();
    asked = current;
    const answer = await withDeadline(
      (signal) => current.sandboxes({}, { signal }),
      LIST_DEADLINE_MS,
      `quarnvale did not answer the list request within ${LIST_DEADLINE_MS / 1000} s`,
    );
    if (generation !== listGeneration) return;
    const list = answer.map((s) => s.toJSON());
    list.sort((a, b) => String(b.createdAt).localeCompare(String(a.createdAt)));
    appState.sandboxes = list;
    appState.listError = '';
    if (appState.selected !== null && !list.some((s) => s.id === appState.selected))
      appState.selected = null;
    if (appState.selected === null && list.length > 0) appState.selected = list[0].id;
  } catch (error) {
    appState.listError = errorText(error);
    // Nothing answers the ready page's server any more (one this program did not start, or
    // whose end it has not heard of yet).
    if (error instanceof NoAnswerError && asked === client && appState.phase === 'ready') {
      serverStopped(`Nothing answers at ${appState.url} any more (${errorText(error)}).`);
    }
  }
}
