// The client library's further operations against the stand-in server: real
// routes, real processes in a sandbox directory, real git.
import {
  chmodSync,
  mkdirSync,
  readdirSync,
  readFileSync,
  statSync,
  symlinkSync,
  writeFileSync,
} from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { startStandin, type Standin } from '../e2e/harness';
import { tempDir } from './temp-dir';
import { QuarnvaleClient, type Sandbox } from '../../src/lib/client';

let standin: Standin;
let client: QuarnvaleClient;
let serial = 0;

// Real processes on a loaded machine: generous time for each case.
vi.setConfig({ testTimeout: 60_000 });

beforeAll(async () => {
  standin = await startStandin();
  client = new QuarnvaleClient({ url: standin.url, key: standin.key });
}, 60_000);
afterAll(async () => {
  await standin?.stop();
});

// A name alone would be a lookup: the idempotency key makes it a creation.
const fresh = (extra: Record<string, unknown> = {}) =>
  client.sandbox({ name: `t${++serial}`, idempotencyKey: crypto.randomUUID(), ...extra });
type Entry = {
  event: string;
  method: string;
  path: string;
  body: string;
  headers: [string, string][];
};
const requests = () => standin.entries().filter((e) => e.event === 'request') as unknown as Entry[];
const lastRequest = (method: string, pattern: RegExp) =>
  requests()
    .filter((e) => e.method === method && pattern.test(e.path))
    .at(-1)!;
const header = (e: Entry, name: string) => e.headers.find(([k]) => k.toLowerCase() === name)?.[1];

describe('client operations', () => {
  it('looks up by name, waking a sleeping sandbox unless told not to', async () => {
    const s = await fresh();
    await s.sleep();
    expect((await client.sandbox({ name: s.view.name as string, wake: false })).state).toBe(
      'sleeping',
    );
    expect((await client.sandbox({ name: s.view.name as string })).state).toBe('running');
    await expect(client.sandbox({ name: 'nobody-here' })).rejects.toMatchObject({
      status: 404,
      code: 'not_found',
      message: 'No sandbox with that name',
    });
  });

  it('lists with the defined query members, labels as JSON text', async () => {
    const s = await fresh({ labels: { team: 'blue' } });
    await fresh({ labels: { team: 'red' } });
    const listed = await client.sandboxes({ labels: { team: 'blue' }, name: undefined });
    expect(listed.map((x) => x.id)).toEqual([s.id]);
    expect(lastRequest('GET', /^\/v1\/sandboxes\?/).path).toBe(
      '/v1/sandboxes?labels=%7B%22team%22%3A%22blue%22%7D',
    );
  });

  it('sends durations in seconds, an entrypoint with an image, and keeps client members out of the body', async () => {
    await fresh({
      idle: '5m',
      ttl: 90,
      image: 'alpine',
      idempotencyKey: 'idem-body',
      branch: 'x',
      token: 'nope',
      wake: true,
    });
    const sent = lastRequest('POST', /^\/v1\/sandboxes$/);
    const body = JSON.parse(sent.body);
    expect(Object.keys(body).sort()).toEqual(['entrypoint', 'idle', 'image', 'name', 'ttl']);
    expect(body).toMatchObject({
      idle: 300,
      ttl: 90,
      image: 'alpine',
      entrypoint: ['sh', '-c', expect.stringContaining('tail -f /dev/null')],
    });
    expect(header(sent, 'idempotency-key')).toBe('idem-body');
  });

  it('reads the project, and keeps a webhook secret apart from its view', async () => {
    expect(await client.project()).toMatchObject({ defaults: { isolation: 'process' } });
    const hook = await client.webhook({ url: 'http://127.0.0.1:9/hook' });
    expect(hook.secret).toMatch(/^[0-9a-f]{32}$/);
    expect(JSON.stringify(hook)).not.toContain(hook.secret);
    expect(hook.view).not.toHaveProperty('secret');
    expect((await client.webhooks()).map((w) => (w as { id: string }).id)).toContain(hook.id);
    expect(await hook.deadletters()).toEqual([]);
    await hook.delete();
    expect((await client.webhooks()).map((w) => (w as { id: string }).id)).not.toContain(hook.id);
  });

  // Nothing listens on the discard port of the loopback address.
  it('a repository that cannot be cloned: a creation keeps its sandbox, run and a template build delete theirs', async () => {
    const repo = 'http://127.0.0.1:9/missing.git';
    const labelled = async (kind: string) =>
      (await client.sandboxes({ labels: { badRepo: kind } })).map((x) => x.id);
    const kept = await fresh({ repo, labels: { badRepo: 'creation' } }).catch((e) => e);
    expect(kept).toMatchObject({
      status: 0,
      code: 'git_failed',
      details: { sandboxId: expect.any(String) },
    });
    expect(await labelled('creation')).toEqual([kept.details.sandboxId]);

    await expect(
      client.run('alpine', 'true', { repo, labels: { badRepo: 'run' } }),
    ).rejects.toMatchObject({ code: 'git_failed' });
    await expect(
      client.template('from-bad-repo', { from: { repo, labels: { badRepo: 'template' } } }),
    ).rejects.toMatchObject({ code: 'git_failed' });
    expect(await labelled('run')).toEqual([]);
    expect(await labelled('template')).toEqual([]);
  });

  it('run makes a sandbox for one command and deletes it afterwards', async () => {
    const before = (await client.sandboxes()).length;
    const result = await client.run('alpine', 'echo ran; exit 4', { name: 'one-shot' });
    expect(result).toMatchObject({ stdout: 'ran\n', code: 4 });
    expect((await client.sandboxes()).length).toBe(before);
  });
});

describe('sandbox settings', () => {
  it.each([
    {
      name: 'network',
      call: (s: Sandbox) => s.network('none'),
      body: { network: 'none' },
      view: { network: 'none' },
    },
    {
      name: 'lifetime',
      call: (s: Sandbox) => s.lifetime({ ttl: 60 }),
      body: { ttl: 60 },
      view: { lifetime: { ttl: 60 } },
    },
    {
      name: 'keepAlive',
      call: (s: Sandbox) => s.keepAlive(true),
      body: { keepAlive: true },
      view: { lifetime: { keepAlive: true } },
    },
    {
      name: 'setTtl',
      call: (s: Sandbox) => s.setTtl('2h'),
      body: { ttl: 7200 },
      view: { lifetime: { ttl: 7200 } },
    },
    {
      name: 'setIdle',
      call: (s: Sandbox) => s.setIdle('1.5m'),
      body: { idle: 90 },
      view: { lifetime: { idle: 90 } },
    },
  ])('$name posts its body and takes the answer as the new view', async ({ call, body, view }) => {
    const s = await fresh();
    expect(await call(s)).toBe(s);
    expect(JSON.parse(requests().at(-1)!.body)).toEqual(body);
    expect(s.view).toMatchObject(view);
  });

  it('refresh, why and metrics read the server', async () => {
    const s = await fresh();
    await (await client.sandbox(s.id, { wake: false })).stop();
    expect(s.state).toBe('running');
    expect((await s.refresh()).state).toBe('stopped');
    expect(await s.why()).toBeTruthy();
    await s.metrics('2020-01-01T00:00:00Z');
    expect(requests().at(-1)!.path).toBe(
      `/v1/sandboxes/${s.id}/metrics?since=2020-01-01T00%3A00%3A00Z`,
    );
  });

  it('waitUntil polls to the state, and times out naming it', async () => {
    const s = await fresh();
    await (await client.sandbox(s.id, { wake: false })).sleep();
    expect((await s.waitUntil('sleeping')).state).toBe('sleeping');
    await expect(s.waitUntil('stopped', { timeout: '1s' })).rejects.toMatchObject({
      status: 0,
      code: 'wait_timeout',
      message: 'Sandbox did not reach stopped',
    });
  });

  it('snapshots fork with a creation body and an idempotency key, and delete', async () => {
    const s = await fresh();
    await s.files.write('kept.txt', 'in the snapshot');
    const snap = await s.snapshot();
    expect((await s.snapshots()).map((x) => x.id)).toContain(snap.id);
    const forked = await snap.fork({ name: `fork${serial}`, ttl: '1m' });
    const sent = lastRequest('POST', /^\/v1\/snapshots\//);
    expect(JSON.parse(sent.body)).toEqual({ name: `fork${serial}`, ttl: 60 });
    expect(header(sent, 'idempotency-key')).toMatch(/^[0-9a-f-]{36}$/);
    expect(await forked.files.read('kept.txt')).toBe('in the snapshot');
    await snap.delete();
    expect((await s.snapshots()).map((x) => x.id)).not.toContain(snap.id);
  });

  it('ports, unexpose, the MCP address and the exec limit', async () => {
    const s = await fresh();
    await s.expose(4321);
    expect(await s.ports()).toMatchObject({ ports: [{ port: 4321 }] });
    await s.unexpose(4321);
    expect(await s.ports()).toEqual({ ports: [] });
    const token = await s.token();
    expect(await s.mcpUrl()).toBe(
      `${token.url}/_quarnvale/mcp?token=${encodeURIComponent(token.token)}`,
    );
    expect(await s.execLimitSeconds()).toBe(3600);
  });

  it.each([
    {
      name: 'python',
      call: (s: Sandbox) => s.python(),
      message: 'This agent does not provide language kernels',
    },
    {
      name: 'kernels',
      call: (s: Sandbox) => s.kernels(),
      message: 'This agent does not provide language kernels',
    },
    {
      name: 'desktop',
      call: (s: Sandbox) => s.desktop(),
      message: 'This agent does not provide native tools',
    },
    {
      name: 'browser screenshot',
      call: (s: Sandbox) => s.browser.screenshot('http://x'),
      message: 'This agent does not provide native tools',
    },
    {
      name: 'ssh',
      call: (s: Sandbox) => s.ssh(),
      message: 'This agent does not provide native tools',
    },
    {
      name: 'mounts',
      call: (s: Sandbox) => s.mounts(),
      message: 'This agent does not provide native tools',
    },
  ])('$name is refused by the health check of an agent without it', async ({ call, message }) => {
    await expect(call(await fresh())).rejects.toMatchObject({
      status: 0,
      code: 'unsupported',
      message,
    });
  });
});

describe('processes', () => {
  let s: Sandbox;
  beforeAll(async () => {
    s = await fresh();
  });
  const lastStart = () => JSON.parse(lastRequest('POST', /\/_quarnvale\/processes$/).body);

  it.each([
    {
      name: 'command',
      call: () => s.command('true'),
      want: { cwd: expect.any(String), command: 'true', timeout: 30 },
    },
    {
      name: 'spawn',
      call: () => s.spawn('true'),
      want: { cwd: expect.any(String), command: 'true' },
    },
    {
      name: 'command with a timeout',
      call: () => s.command(['true'], { timeout: '2m' }),
      want: { command: ['true'], timeout: 120 },
    },
  ])('$name starts in the workdir', async ({ call, want }) => {
    await (await call()).wait();
    const body = lastStart();
    expect(body).toMatchObject(want);
    expect(body.cwd).toBe(s.view.workdir);
    if (!('timeout' in want)) expect(body).not.toHaveProperty('timeout');
  });

  it('stream hands pieces to one consumer and still collects the result', async () => {
    const stream = await s.stream('printf "a\\nb\\n"; printf "e\\n" >&2');
    const lines: string[] = [];
    for await (const l of stream.lines()) lines.push(`${l.stream}:${l.line}`);
    expect(lines.sort()).toEqual(['stderr:e', 'stdout:a', 'stdout:b']);
    expect(await stream.result()).toMatchObject({ stdout: 'a\nb\n', stderr: 'e\n', code: 0 });
    await expect(stream[Symbol.asyncIterator]().next()).rejects.toThrow(
      'A command stream has one consumer; use result() for its result',
    );
  });

  it('standard input, wait, signal, kill, resize and the listing', async () => {
    const cat = await s.spawn(['cat'], { stdin: 'fed in\n' });
    expect(await cat.wait()).toMatchObject({ code: 0 });
    expect(await cat.result()).toMatchObject({ stdout: 'fed in\n' });
    const open = await s.spawn(['cat'], { stdin: true });
    await open.stdin.write('by hand\n');
    await open.stdin.close();
    expect((await open.result()).stdout).toBe('by hand\n');
    const sleeper = await s.spawn('sleep 30');
    await sleeper.resize(100, 30);
    await sleeper.signal('TERM');
    expect((await sleeper.result()).code).toBe(null);
    const other = await s.spawn('sleep 30');
    await other.kill();
    expect(await other.result()).toMatchObject({ killed: true });
    expect((await s.processes()).map((p) => (p as { id: string }).id)).toContain(other.id);
    expect((await s.process(other.id)).record).toMatchObject({ id: other.id, running: false });
    const left = await s.spawn('sleep 30');
    await s.killAll();
    expect(await left.result()).toMatchObject({ killed: true });
  });

  it('events, stream, lines and logs read the output', async () => {
    const p = await s.spawn('echo one; echo two >&2; sleep 30');
    await p.waitForLog(/two/);
    const logs = await p.logs();
    expect(logs).toMatchObject({ stdout: 'one\n', stderr: 'two\n', exited: false });
    await p.kill();
    const frames: { type: string }[] = [];
    for await (const f of p.events()) frames.push(f as { type: string });
    expect(frames.at(-1)!.type).toBe('exit');
    const pieces: string[] = [];
    for await (const piece of p.stream()) pieces.push(piece.data);
    expect(pieces.join('')).toContain('one\n');
    const lines: string[] = [];
    for await (const l of p.lines()) lines.push(l.line);
    expect(lines.sort()).toEqual(['one', 'two']);
    expect(await p.logs({ follow: true })).toMatchObject({ exited: true, killed: true });
  });

  it('waits for a port, a log line and the exit', async () => {
    // The server binds a free port of its own and names it: a port drawn here may be another
    // program's (a connection's local end) by the time the server binds it.
    const server = await s.spawn(
      'echo starting; exec python3 -u -m http.server 0 --bind 127.0.0.1',
    );
    expect(await server.waitForLog(/start(ing)?/)).toMatchObject({ ready: true });
    expect(JSON.parse(lastRequest('POST', /\/ready$/).body)).toEqual({
      kind: 'log',
      pattern: 'start(ing)?',
      timeout: 30,
    });
    await server.waitForLog(/ port \d+ /);
    const port = Number(/ port (\d+) /.exec((await server.logs()).stdout)![1]);
    expect(await server.waitForPort(port, { timeout: 20 })).toMatchObject({
      ready: true,
      kind: 'port',
    });
    expect(JSON.parse(lastRequest('POST', /\/ready$/).body)).toEqual({
      kind: 'port',
      port,
      timeout: 20,
    });
    expect(() => server.waitForLog(/x/i)).toThrow(TypeError);
    await server.kill();
    expect(await server.waitForExit({ timeout: '1m' })).toMatchObject({
      ready: true,
      kind: 'exit',
    });
  });

  it('sandbox logs are decoded into lines', async () => {
    const box = await fresh();
    await box.run('echo logged');
    const lines: unknown[] = [];
    for await (const l of box.logs()) lines.push(l);
    expect(lines).toEqual([
      { process: expect.any(String), ts: expect.any(String), stream: 'stdout', line: 'logged' },
    ]);
    expect(requests().at(-1)!.path).toMatch(/\/_quarnvale\/logs\?follow=false$/);
  });

  it('a shell runs commands in the workdir until closed', async () => {
    const shell = await s.shell();
    expect(JSON.parse(lastRequest('POST', /\/shells$/).body)).toEqual({ cwd: s.view.workdir });
    expect(await shell.run('pwd')).toMatchObject({
      code: 0,
      stdout: expect.stringContaining(s.id),
    });
    expect(JSON.parse(requests().at(-1)!.body)).toEqual({ command: 'pwd', timeout: 30 });
    await shell.close();
    await expect(shell.run('pwd')).rejects.toMatchObject({ status: 404 });
  });
});

describe('files', () => {
  it.each(['running', 'stopped'])('write, read and list while %s', async (state) => {
    const s = await fresh();
    if (state === 'stopped') await s.stop();
    await s.files.write('dir/a b.txt', 'hello');
    expect(await s.files.read('dir/a b.txt')).toBe('hello');
    expect(await s.files.readBytes('dir/a b.txt')).toEqual(new TextEncoder().encode('hello'));
    expect(((await s.files.list('dir')) as { name: string }[]).map((f) => f.name)).toEqual([
      'a b.txt',
    ]);
    expect(await s.files.stat('dir/a b.txt')).toMatchObject({ size: 5 });
    expect([await s.files.exists('dir/a b.txt'), await s.files.exists('nope')]).toEqual([
      true,
      false,
    ]);
    const route =
      state === 'running'
        ? /\/_quarnvale\/files\/content\?path=dir%2Fa%20b\.txt$/
        : /\/v1\/sandboxes\/[^/]+\/data\/content\?path=dir%2Fa%20b\.txt$/;
    expect(lastRequest('GET', /content/).path).toMatch(route);
  });

  it('mkdir, move, delete, find, grep, replace, chmod and a signed URL', async () => {
    const s = await fresh();
    await s.files.mkdir('src');
    await s.files.write('src/main.txt', 'version 1\n');
    await s.files.move('src/main.txt', 'src/app.txt');
    expect(await s.files.find('*.txt')).toEqual(['src/app.txt']);
    expect(await s.files.grep('version')).toEqual([
      { path: 'src/app.txt', line: 1, text: 'version 1' },
    ]);
    await s.files.replace('version \\d', 'version 2', { path: 'src' });
    expect(await s.files.read('src/app.txt')).toBe('version 2\n');
    await s.files.chmod('src/app.txt', '0600');
    expect(await s.files.stat('src/app.txt')).toMatchObject({ mode: 0o600 });
    const signed = (await s.files.url('src/app.txt')) as { url: string };
    expect(signed.url.startsWith((await s.token()).url)).toBe(true);
    expect(await (await fetch(signed.url)).text()).toBe('version 2\n');
    await s.files.delete('src/app.txt');
    expect(await s.files.exists('src/app.txt')).toBe(false);
  });

  it('copies local files and trees both ways, and syncs what changed', async () => {
    const s = await fresh();
    const local = tempDir('local');
    mkdirSync(join(local, 'tree', 'sub'), { recursive: true, mode: 0o750 });
    writeFileSync(join(local, 'tree', 'sub', 'run.sh'), '#!/bin/sh\n', { mode: 0o755 });
    writeFileSync(join(local, 'tree', 'a.txt'), 'a');
    await s.files.upload(join(local, 'tree', 'a.txt'), 'up/a.txt');
    expect(await s.files.read('up/a.txt')).toBe('a');
    await s.files.download('up/a.txt', join(local, 'down.txt'));
    expect(statSync(join(local, 'down.txt')).mode & 0o777).toBe(0o600);
    await s.files.uploadDir(join(local, 'tree'), 'copy');
    expect(lastRequest('PUT', /\/files\/archive/).path).toMatch(/archive\?path=copy$/);
    await s.files.downloadDir('copy', join(local, 'back'));
    expect(readFileSync(join(local, 'back', 'sub', 'run.sh'), 'utf8')).toBe('#!/bin/sh\n');
    expect(statSync(join(local, 'back', 'sub', 'run.sh')).mode & 0o777).toBe(0o755);
    await s.stop();
    await s.files.downloadDir('copy', join(local, 'stopped'));
    expect(readFileSync(join(local, 'stopped', 'a.txt'), 'utf8')).toBe('a');
    await s.files.upload(join(local, 'tree', 'sub', 'run.sh'), 'up/while-stopped.sh');
    expect(await s.files.read('up/while-stopped.sh')).toBe('#!/bin/sh\n');
    await s.start();
    writeFileSync(join(local, 'tree', 'a.txt'), 'changed');
    expect(await s.files.sync(join(local, 'tree'), 'copy')).toEqual({
      uploaded: ['a.txt'],
      unchanged: ['sub/run.sh'],
    });
    expect(await s.files.read('copy/a.txt')).toBe('changed');
  });

  it('uploadDir sends a path longer than a header holds, and it arrives whole', async () => {
    const s = await fresh();
    const local = tempDir('long');
    const path = `${'a'.repeat(100)}/${'b'.repeat(100)}/${'é'.repeat(60)}.txt`;
    mkdirSync(join(local, path, '..'), { recursive: true });
    writeFileSync(join(local, path), 'long');
    await s.files.uploadDir(local, 'copy');
    expect(await s.files.read(`copy/${path}`)).toBe('long');
  });

  // A link already in the target leads out of it: a directory download, by
  // archive while running and file by file while stopped, refuses it and
  // writes, makes and changes nothing through it.
  it.each(['running', 'stopped'])(
    'a directory download while %s refuses a link in its target',
    async (state) => {
      const s = await fresh();
      await s.files.write('tree/top.txt', 'top');
      await s.files.write('tree/sub/evil', 'pwned');
      await s.files.chmod('tree/sub', '0777');
      if (state === 'stopped') await s.stop();
      const outside = tempDir('outside');
      chmodSync(outside, 0o755);
      const target = tempDir('target');
      symlinkSync(outside, join(target, 'sub'));
      const error = (await s.files.downloadDir('tree', target).catch((e) => e)) as Error;
      expect(error).toMatchObject({ status: 0, code: 'unsupported' });
      expect(error.message).toMatch(/^Refused sub(\/evil)?: sub in the target is a symbolic link$/);
      expect(readdirSync(outside)).toEqual([]);
      expect(statSync(outside).mode & 0o777).toBe(0o755);
    },
  );
});

describe('templates', () => {
  it('builds: files, steps, snapshot, stop, and a plan without copy, files and preview', async () => {
    const template = await client.template('site', {
      from: { labels: { build: 'site' } },
      files: { 'www/index.html': '<h1>hi</h1>', 'a.txt': 'x' },
      run: ['test -f www/index.html', ['sh', '-c', 'echo built > built.txt']],
      ready: 'test -f built.txt',
      start: 'python3 -m http.server 8080',
      preview: { port: 8080 },
    });
    expect(template).toMatchObject({ name: 'site', version: expect.any(Number), rebuild: false });
    const sent = JSON.parse(lastRequest('POST', /^\/v1\/templates\/site\/versions$/).body);
    expect(sent.start).toBe('python3 -m http.server 8080');
    expect(sent.preview).toEqual({ port: 8080 });
    expect(sent.plan).toEqual({
      from: { labels: { build: 'site' } },
      run: ['test -f www/index.html', ['sh', '-c', 'echo built > built.txt']],
      ready: 'test -f built.txt',
      start: 'python3 -m http.server 8080',
    });
    const [build] = await client.sandboxes({ labels: { build: 'site' } });
    expect(build.state).toBe('stopped');
  });

  it('a failing step fails the build and removes the build sandbox', async () => {
    const error = await client
      .template('broken', { from: { labels: { build: 'broken' } }, run: ['echo boom >&2; exit 3'] })
      .catch((e) => e);
    expect(error).toMatchObject({
      status: 0,
      code: 'template_failed',
      message: 'Template command failed (exit 3): boom\n',
    });
    expect(await client.sandboxes({ labels: { build: 'broken' } })).toEqual([]);
  });
});
