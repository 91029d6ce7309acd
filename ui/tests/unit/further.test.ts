import { mkdtempSync, mkdirSync, readFileSync, statSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { fakeFetch, json, type Seen } from './fake-fetch';
import { QuarnvaleClient } from '../../src/lib/client';
import { pack, unpack } from '../../src/lib/client/local-files';

const AGENT = 'http://agent.local:9000';

function setup(state: string, route: (req: Seen) => Response | undefined = () => undefined, health: Record<string, number> = { apiVersion: 2 }) {
  const f = fakeFetch((req) => {
    const answer = route(req);
    if (answer) return answer;
    if (req.url.endsWith('/v1/sandboxes/sb/token')) return json({ url: AGENT + '/', token: 'tok', expiresAt: Date.now() / 1000 + 3600 });
    if (req.url.endsWith('/_quarnvale/health')) return json(health);
    if (req.url === 'http://s/v1/sandboxes/sb') return json({ id: 'sb', state, workdir: '/w' });
    return json({ ok: true, url: '/f?t=1', files: [], snapshots: [{ id: 'sn1' }] });
  });
  const c = new QuarnvaleClient({ url: 'http://s', key: 'k', fetch: f.fetch });
  return { sandbox: () => c.sandbox('sb', { wake: false }), seen: f.seen };
}
const last = (seen: Seen[]) => `${seen.at(-1)!.method} ${seen.at(-1)!.url.replace('http://s', '').replace(AGENT, 'A:')}`;

describe('file routes follow the sandbox state', () => {
  it.each([
    { state: 'running', op: (s: any) => s.files.write('a b.txt', 'x'), want: 'PUT A:/_quarnvale/files/content?path=a%20b.txt' },
    { state: 'stopped', op: (s: any) => s.files.write('a b.txt', 'x'), want: 'PUT /v1/sandboxes/sb/data/content?path=a%20b.txt' },
    { state: 'running', op: (s: any) => s.files.list(), want: 'GET A:/_quarnvale/files/list?path=.' },
    { state: 'sleeping', op: (s: any) => s.files.list('src'), want: 'GET /v1/sandboxes/sb/data/list?path=src' },
    { state: 'running', op: (s: any) => s.files.url('out.log'), want: 'POST A:/_quarnvale/files/token' },
  ])('$state: $want', async ({ state, op, want }) => {
    const { sandbox, seen } = setup(state);
    await op(await sandbox());
    expect(last(seen)).toBe(want);
  });

  it('a signed file URL is prefixed with the agent address', async () => {
    const { sandbox } = setup('running');
    expect((await (await sandbox()).files.url('x')).url).toBe(`${AGENT}/f?t=1`);
  });

  it('exists reads a 404 as false', async () => {
    const { sandbox } = setup('running', (req) => (req.url.includes('/stat') ? json({ error: { code: 'nope' } }, 404) : undefined));
    expect(await (await sandbox()).files.exists('gone')).toBe(false);
  });
});

describe('health checks', () => {
  it.each([
    { health: {} as Record<string, number>, op: (s: any) => s.killAll(), message: 'This operation requires agent API version 2' },
    { health: { apiVersion: 2 }, op: (s: any) => s.python(), message: 'This agent does not provide language kernels' },
    { health: { apiVersion: 2 }, op: (s: any) => s.desktop.click(1, 2), message: 'This agent does not provide native tools' },
  ])('refuses with "$message"', async ({ health, op, message }) => {
    const { sandbox } = setup('running', undefined, health);
    await expect(op(await sandbox())).rejects.toMatchObject({ status: 0, code: 'unsupported', message });
  });

  it('a passed check is kept until the token is dropped; a failed one is asked again', async () => {
    let version = 1;
    const { sandbox, seen } = setup('running', (req) => (req.url.endsWith('/health') ? json({ apiVersion: version }) : undefined));
    const s = await sandbox();
    await expect(s.killAll()).rejects.toMatchObject({ code: 'unsupported' });
    version = 2;
    await s.killAll();
    await s.killAll();
    const healthCalls = () => seen.filter((r) => r.url.endsWith('/health')).length;
    expect(healthCalls()).toBe(2);
    await s.refresh();
    await s.killAll();
    expect(healthCalls()).toBe(3);
  });
});

describe('snapshots and lifetime', () => {
  it('fork sends the creation body with an idempotency key; delete uses both ids', async () => {
    const { sandbox, seen } = setup('running', (req) => (req.url.includes('/v1/snapshots/') ? json({ id: 'sb2', state: 'running' }) : undefined));
    const [snap] = await (await sandbox()).snapshots();
    const forked = await snap.fork({ name: 'copy', idempotencyKey: 'idem-9' });
    expect(forked.id).toBe('sb2');
    expect(seen.at(-1)).toMatchObject({ method: 'POST', url: 'http://s/v1/snapshots/sn1/sandboxes', body: '{"name":"copy"}' });
    expect(seen.at(-1)!.headers['idempotency-key']).toBe('idem-9');
    await snap.delete();
    expect(last(seen)).toBe('DELETE /v1/sandboxes/sb/snapshots/sn1');
  });

  it('durations are sent in seconds', async () => {
    const { sandbox, seen } = setup('running', (req) => (req.url.endsWith('/lifetime') ? json({ id: 'sb', state: 'running' }) : undefined));
    await (await sandbox()).setTtl('2h');
    expect(seen.at(-1)!.body).toBe('{"ttl":7200}');
  });
});

describe('archives', () => {
  const header = (name: string, type = '0', size = 0) => {
    const h = new Uint8Array(512);
    h.set(new TextEncoder().encode(name), 0);
    h.set(new TextEncoder().encode(size.toString(8).padStart(11, '0')), 124);
    h.set(new TextEncoder().encode('0000644'), 100);
    h[156] = type.charCodeAt(0);
    return h;
  };
  const archive = (...blocks: Uint8Array[]) => {
    const out = new Uint8Array(blocks.length * 512 + 1024);
    blocks.forEach((b, i) => out.set(b, i * 512));
    return out;
  };

  it('round-trips directories and files with their modes', async () => {
    const from = mkdtempSync(join(tmpdir(), 'qv-pack-'));
    mkdirSync(join(from, 'sub'), { mode: 0o750 });
    writeFileSync(join(from, 'sub', 'run.sh'), '#!/bin/sh\n', { mode: 0o755 });
    writeFileSync(join(from, 'a.txt'), 'hello');
    const to = mkdtempSync(join(tmpdir(), 'qv-unpack-'));
    expect(await unpack(await pack(from), to)).toBe(3);
    expect(readFileSync(join(to, 'a.txt'), 'utf8')).toBe('hello');
    expect(statSync(join(to, 'sub', 'run.sh')).mode & 0o777).toBe(0o755);
    expect(statSync(join(to, 'sub')).mode & 0o777).toBe(0o750);
  });

  it.each([
    { name: '../escape', type: '0' },
    { name: '/etc/passwd', type: '0' },
    { name: 'a\\b', type: '0' },
    { name: 'link', type: '2' },
    { name: 'fifo', type: '6' },
  ])('refuses $name (type $type) and writes nothing outside', async ({ name, type }) => {
    const to = mkdtempSync(join(tmpdir(), 'qv-unpack-'));
    await expect(unpack(archive(header(name, type)), to)).rejects.toThrow();
    expect(existsSync(join(to, '..', 'escape'))).toBe(false);
  });
});
