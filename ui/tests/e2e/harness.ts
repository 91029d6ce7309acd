// End-to-end harness: the built page served over loopback, Debian's Chromium
// driven by playwright-core, and a fake application bridge whose proxy
// forwards the page's requests to a running stand-in server, swapping the
// placeholder key for the real one as the application's proxy does.
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer, request as httpRequest, type ClientRequest, type Server } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, resolve } from 'node:path';
import { chromium, type BrowserContext, type Page } from 'playwright-core';

export const UI = resolve(import.meta.dirname, '../..');
export const DIST = join(UI, 'dist');
export const PLACEHOLDER = 'placeholder-key-for-pages';

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
};
const CSP =
  "default-src 'self'; connect-src ipc: http://ipc.localhost ws://127.0.0.1:* ws://localhost:*; font-src 'self'; img-src 'self' data:; script-src 'self'; style-src 'self' 'unsafe-inline'";

/** Serves ui/dist like the application's asset table: unknown paths get the page. */
export async function serveDist(): Promise<{
  url: string;
  requested: string[];
  close: () => Promise<void>;
}> {
  if (!existsSync(join(DIST, 'index.html')))
    throw new Error('ui/dist is not built: run npm run build first');
  const requested: string[] = [];
  const server: Server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname);
    requested.push(path);
    let file = join(DIST, path);
    if (!file.startsWith(DIST) || path.endsWith('/') || !existsSync(file))
      file = join(DIST, 'index.html');
    const type = TYPES[extname(file)] ?? 'application/octet-stream';
    const headers: Record<string, string> = { 'content-type': type, 'cache-control': 'no-store' };
    if (type.startsWith('text/html')) headers['content-security-policy'] = CSP;
    res.writeHead(200, headers).end(readFileSync(file));
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  const port = (server.address() as { port: number }).port;
  return {
    url: `http://127.0.0.1:${port}`,
    requested,
    close: () => new Promise((r) => server.close(() => r())),
  };
}

export interface Standin {
  url: string;
  key: string;
  logFile: string;
  /** The request entries of the log. */
  log: () => { method: string; path: string; authorization: string | null; time: string }[];
  /** Every complete line of the log, "closed" entries of ended streams included. */
  entries: () => Record<string, unknown>[];
  /** Ends the server with a signal (SIGKILL by default) and waits for it; its files stay. */
  kill: (signal?: NodeJS.Signals) => Promise<void>;
  stop: () => Promise<void>;
}

/**
 * The stand-in appends to its log while tests read it, so a read can catch a
 * line half written: only lines that end in a line feed are taken.
 */
function logEntries(file: string): Record<string, unknown>[] {
  if (!existsSync(file)) return [];
  const text = readFileSync(file, 'utf8');
  return text
    .slice(0, text.lastIndexOf('\n') + 1)
    .split('\n')
    .filter(Boolean)
    .map((l) => JSON.parse(l) as Record<string, unknown>);
}

function standinProgram(): string {
  const installed = join(process.env.HOME ?? '/root', '.local/bin/quarnvale');
  const inRepo = resolve(UI, '../tools/standin/quarnvale');
  if (existsSync(inRepo)) return inRepo;
  if (existsSync(installed)) return installed;
  throw new Error('the stand-in server is missing: tools/standin/quarnvale');
}

/**
 * Runs `quarnvale up` from the stand-in in a throw-away directory and reads its
 * client.json; `switches` are added to (or replace) its environment.
 */
export async function startStandin(switches: Record<string, string> = {}): Promise<Standin> {
  const dir = mkdtempSync(join(tmpdir(), 'qv-e2e-'));
  const config = join(dir, 'client.json');
  const logFile = join(dir, 'requests.jsonl');
  const child: ChildProcess = spawn(standinProgram(), ['up'], {
    env: {
      ...process.env,
      HOME: dir,
      XDG_DATA_HOME: join(dir, 'data'),
      XDG_CONFIG_HOME: join(dir, 'config'),
      QUARNVALE_CONFIG: config,
      QUARNVALE_STANDIN_LOG: logFile,
      QUARNVALE_STANDIN_STATE: join(dir, 'state'),
      QUARNVALE_STANDIN_BOOT_DELAY: '0',
      ...switches,
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr?.on('data', (d) => (stderr += d));
  // A Python program starting on a busy machine: well over its usual second, within a hook's minute.
  const deadline = Date.now() + 45_000;
  while (!existsSync(config)) {
    if (child.exitCode !== null || Date.now() > deadline)
      throw new Error(`the stand-in did not start: ${stderr}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  const { url, key } = JSON.parse(readFileSync(config, 'utf8')) as { url: string; key: string };
  return {
    url,
    key,
    logFile,
    log: () =>
      logEntries(logFile).filter((e) => e.event === 'request') as ReturnType<Standin['log']>,
    entries: () => logEntries(logFile),
    kill: async (signal = 'SIGKILL') => {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const exited = new Promise((r) => child.once('exit', r));
      child.kill(signal);
      await exited;
    },
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await new Promise((r) => child.once('exit', r));
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

/** Calls the stand-in's API directly with its real key; a refusal throws with its status and text. */
export async function api(
  standin: Standin,
  method: string,
  path: string,
  body?: unknown,
): Promise<any> {
  const r = await fetch(standin.url + path, {
    method,
    headers: { authorization: `Bearer ${standin.key}`, 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!r.ok) throw new Error(`${method} ${path}: ${r.status} ${await r.text()}`);
  return r.json();
}

/**
 * The stand-in's switches that make a new sandbox, a start and a wake pass
 * through "starting" or "restoring" for a second before "running", as a real
 * server's do, so the page meets those states between an action and its end.
 */
export const PASSING_STATES: Record<string, string> = {
  QUARNVALE_STANDIN_BOOT_DELAY: '1',
  QUARNVALE_STANDIN_ACTION_DELAY: '1',
};

/** Waits until the server lists the sandbox `id` in `state`. */
export async function untilListed(
  standin: Standin,
  id: string,
  state: string,
  timeout = 15_000,
): Promise<void> {
  const deadline = Date.now() + timeout;
  for (;;) {
    const listed = (await api(standin, 'GET', '/v1/sandboxes')).sandboxes.find(
      (s: { id: string }) => s.id === id,
    )?.state;
    if (listed === state) return;
    if (Date.now() > deadline) throw new Error(`${id} is listed ${listed}, not ${state}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/**
 * Makes a sandbox for each name, oldest first and a little apart so that
 * "newest first" has one answer, and waits until each runs; their ids by name.
 */
export async function makeSandboxes(
  standin: Standin,
  names: string[],
): Promise<Record<string, string>> {
  const ids: Record<string, string> = {};
  for (const name of names) {
    ids[name] = (await api(standin, 'POST', '/v1/sandboxes', { name })).id;
    await new Promise((r) => setTimeout(r, 30));
  }
  for (const id of Object.values(ids)) await untilListed(standin, id, 'running');
  return ids;
}

export type Send = (message: unknown) => Promise<void>;
export type Handler = (
  args: Record<string, unknown>,
  channel: (name: string) => Send,
) => Promise<unknown>;

export interface FakeApp {
  page: Page;
  context: BrowserContext;
  calls: { cmd: string; args: Record<string, unknown>; at: number }[];
  close: () => Promise<void>;
}

// Installed in the page before its own script: the same shape as the
// application's bridge, backed by a function exposed from the test.
const BRIDGE_SCRIPT = `(() => {
  const channels = new Map();
  let next = 1;
  class Channel {
    constructor() { this.id = next++; this.onmessage = null; channels.set(this.id, this); }
    toJSON() { return '__CHANNEL__:' + this.id; }
  }
  window.__qvDeliver = (id, message) => {
    const ch = channels.get(id);
    if (ch && ch.onmessage) {
      try { ch.onmessage(message); } catch (e) { queueMicrotask(() => { throw e; }); }
    }
  };
  window.__QV_IPC__ = {
    Channel,
    invoke(cmd, args) {
      return window.__qvInvoke(cmd, JSON.parse(JSON.stringify(args ?? {}))).then((r) => (r.ok ? r.value : Promise.reject(r.error)));
    },
  };
})();`;

/** Opens the page in Chromium with a fake bridge; `handlers` answer the commands. */
export async function openApp(
  pageUrl: string,
  handlers: Record<string, Handler>,
  standin?: Standin,
  options: { clock?: boolean; viewport?: { width: number; height: number } } = {},
): Promise<FakeApp> {
  const profile = mkdtempSync(join(tmpdir(), 'qv-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    viewport: options.viewport ?? { width: 1100, height: 760 },
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const calls: FakeApp['calls'] = [];
  const inflight = new Map<number, ClientRequest>();

  const channel = (name: string): Send => {
    const id = Number(String(name).replace('__CHANNEL__:', ''));
    return async (message) => {
      await page
        .evaluate(([i, m]) => (window as any).__qvDeliver(i, m), [id, message] as const)
        .catch(() => {});
    };
  };

  const all: Record<string, Handler> = {
    api_fetch: async (args, ch) => proxy(args, ch(args.onEvent as string)),
    api_abort: async (args) => {
      inflight.get(args.id as number)?.destroy();
      inflight.delete(args.id as number);
      return null;
    },
    ...handlers,
  };

  // The proxy of the fake application: same admission rules for the parts the page relies on.
  async function proxy(args: Record<string, unknown>, send: Send): Promise<null> {
    const req = args.request as {
      id: number;
      url: string;
      method: string;
      headers: [string, string][];
      body: string | null;
    };
    if (!standin) throw 'quarnvale is not running yet';
    const target = new URL(req.url);
    if (target.origin !== new URL(standin.url).origin) {
      await send({ kind: 'error', message: 'refused: OtherHost' });
      return null;
    }
    const headers: [string, string][] = [];
    for (const [name, value] of req.headers) {
      if (name.toLowerCase() === 'host') continue;
      if (name.toLowerCase() === 'authorization' && value === `Bearer ${PLACEHOLDER}`) {
        if (target.pathname.startsWith('/v1/')) headers.push([name, `Bearer ${standin.key}`]);
        continue;
      }
      headers.push([name, value]);
    }
    await new Promise<void>((done) => {
      const out = httpRequest(
        target,
        { method: req.method, headers: Object.fromEntries(headers) },
        (res) => {
          const pairs: [string, string][] = [];
          for (let i = 0; i < res.rawHeaders.length; i += 2)
            pairs.push([res.rawHeaders[i].toLowerCase(), res.rawHeaders[i + 1]]);
          let queue = send({ kind: 'head', status: res.statusCode, headers: pairs });
          res.on(
            'data',
            (d: Buffer) =>
              (queue = queue.then(() => send({ kind: 'chunk', data: d.toString('base64') }))),
          );
          res.on('end', () => queue.then(() => send({ kind: 'end' })).then(done));
          res.on('error', (e) =>
            queue.then(() => send({ kind: 'error', message: e.message })).then(done),
          );
          res.on('aborted', () => done());
        },
      );
      inflight.set(req.id, out);
      out.on('error', (e) => send({ kind: 'error', message: e.message }).then(done));
      out.end(req.body ? Buffer.from(req.body, 'base64') : undefined);
    });
    inflight.delete(req.id);
    return null;
  }

  await page.exposeFunction('__qvInvoke', async (cmd: string, args: Record<string, unknown>) => {
    calls.push({ cmd, args, at: Date.now() });
    const handler = all[cmd];
    try {
      if (!handler) throw `unknown command ${cmd}`;
      return { ok: true, value: (await handler(args, channel)) ?? null };
    } catch (e) {
      return {
        ok: false,
        error: typeof e === 'string' ? e : e instanceof Error ? e.message : String(e),
      };
    }
  });
  await page.addInitScript(BRIDGE_SCRIPT);
  // A controlled clock lets a test step the page's timers exactly.
  if (options.clock) {
    const start = new Date('2026-01-01T00:00:00Z');
    await context.clock.install({ time: start });
    await context.clock.pauseAt(new Date(start.getTime() + 1000));
  }
  await page.goto(pageUrl);
  return {
    page,
    context,
    calls,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** The host commands of an application whose server, already running, is `standin`. */
export function hostOn(standin: Standin, layer = 'native'): Record<string, Handler> {
  return {
    host_info: async () => ({ layer, quarnvale: '0.2.0' }),
    host_start: async () => ({ url: standin.url, installed: false }),
  };
}

/** A promise and its resolver, for pacing a scripted command. */
export function gate<T = void>() {
  let open!: (v: T) => void;
  const promise = new Promise<T>((r) => (open = r));
  return { promise, open };
}

// Holds the page's proxied requests whose URL ends with `suffix` until released.
export async function hold(page: Page, suffix: string) {
  await page.evaluate((suffix) => {
    const w = window as any;
    const real = w.__QV_IPC__.invoke.bind(w.__QV_IPC__);
    let open!: () => void;
    const gate = new Promise<void>((r) => (open = r));
    w.__QV_IPC__.invoke = (cmd: string, args: any) =>
      cmd === 'api_fetch' && String(args.request.url).endsWith(suffix)
        ? gate.then(() => real(cmd, args))
        : real(cmd, args);
    w.__release = () => {
      w.__QV_IPC__.invoke = real;
      open();
    };
  }, suffix);
}
export const release = (page: Page) => page.evaluate(() => (window as any).__release());

// Refuses the page's proxied requests whose URL ends with `suffix`, with `text`, until released.
export async function refuse(page: Page, suffix: string, text: string) {
  await page.evaluate(
    ([suffix, text]) => {
      const w = window as any;
      const real = w.__QV_IPC__.invoke.bind(w.__QV_IPC__);
      w.__QV_IPC__.invoke = (cmd: string, args: any) =>
        cmd === 'api_fetch' && String(args.request.url).endsWith(suffix)
          ? Promise.reject(text)
          : real(cmd, args);
      w.__release = () => (w.__QV_IPC__.invoke = real);
    },
    [suffix, text] as const,
  );
}

/**
 * What has the keyboard focus (a short description), whether it lies inside
 * `within`, and whether it is a disabled control: one the engine has not yet
 * blurred (it does so at its next frame), which takes no key.
 */
export function focused(
  page: Page,
  within: string,
): Promise<{ what: string; inside: boolean; disabled: boolean }> {
  return page.evaluate((within) => {
    const a = document.activeElement;
    if (!a || a === document.body) return { what: 'body', inside: false, disabled: false };
    const name = a.getAttribute('name');
    const what =
      `${a.tagName.toLowerCase()}${name ? `[name=${name}]` : ''} ${(a.textContent ?? '').trim()}`.trim();
    return {
      what,
      inside: a.closest(within) !== null,
      disabled: (a as HTMLButtonElement).disabled === true,
    };
  }, within);
}

/**
 * Where the focus ring of `el` (the focused element by default) falls short of
 * being seen: no ring, a see-through element, or a ring that a scrolling or
 * clipping box around it cuts. Empty when the whole ring shows.
 */
export function ringProblems(page: Page, selector?: string): Promise<string[]> {
  return page.evaluate((selector) => {
    const el = selector ? document.querySelector(selector) : document.activeElement;
    if (!el || el === document.body) return ['nothing has the focus'];
    const name = `${el.tagName.toLowerCase()} "${(el.textContent ?? '').trim().slice(0, 24)}"`;
    const style = getComputedStyle(el);
    const width = parseFloat(style.outlineWidth) || 0;
    const offset = parseFloat(style.outlineOffset) || 0;
    if (style.outlineStyle === 'none' || width < 2) return [`${name} has no ring`];
    const problems: string[] = [];
    const r = el.getBoundingClientRect();
    const ring = {
      left: r.left - offset - width,
      top: r.top - offset - width,
      right: r.right + offset + width,
      bottom: r.bottom + offset + width,
    };
    for (let box: Element | null = el; box; box = box.parentElement) {
      const s = getComputedStyle(box);
      if (s.opacity === '0' || s.visibility === 'hidden')
        problems.push(`${name} is not seen (${box.className || box.tagName})`);
      if (box === el || (s.overflowX === 'visible' && s.overflowY === 'visible')) continue;
      const b = box.getBoundingClientRect();
      const left = b.left + box.clientLeft;
      const top = b.top + box.clientTop;
      const inside =
        ring.left >= left - 0.5 &&
        ring.top >= top - 0.5 &&
        ring.right <= left + box.clientWidth + 0.5 &&
        ring.bottom <= top + box.clientHeight + 0.5;
      if (!inside) problems.push(`${name}: its ring is cut by ${box.className || box.tagName}`);
    }
    return problems;
  }, selector);
}
