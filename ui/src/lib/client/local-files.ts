// Copies between the local file system and a sandbox. Loaded only when one of
// these operations is used; inside the web view the platform modules are
// empty and every operation fails with a clear message.
import * as fsp from 'node:fs/promises';
import * as fs from 'node:fs';
import * as pathMod from 'node:path';
import * as cryptoMod from 'node:crypto';
import { QuarnvaleError } from './errors';
import { sdkLimits } from './limits';
import type { Sandbox } from './sandbox';

const enc = (s: string) => encodeURIComponent(s);

function platform() {
  const open = (fsp as { open?: typeof fsp.open }).open;
  if (typeof open !== 'function') {
    throw new QuarnvaleError(0, 'unsupported', 'Local file operations need a local file system');
  }
  return { fsp, fs, path: pathMod, crypto: cryptoMod };
}

const NOFOLLOW = () => (fs.constants?.O_NOFOLLOW ?? 0);

async function openRegular(local: string) {
  const { fsp: p, fs: f } = platform();
  const handle = await p.open(local, f.constants.O_RDONLY | NOFOLLOW());
  const st = await handle.stat();
  if (!st.isFile()) {
    await handle.close();
    throw new TypeError(`${local} is not a regular file`);
  }
  return { handle, st };
}

type Progress = (done: number, total: number | null) => void;

export async function upload(sandbox: Sandbox, local: string, remote: string, options: { onProgress?: Progress } = {}) {
  const { handle, st } = await openRegular(local);
  try {
    const bytes = new Uint8Array(await handle.readFile());
    await sandbox.files.write(remote, bytes);
    options.onProgress?.(bytes.length, st.size);
    return { bytes: bytes.length };
  } finally {
    await handle.close();
  }
}

export async function download(sandbox: Sandbox, remote: string, local: string, options: { onProgress?: Progress } = {}) {
  const { fsp: p, fs: f } = platform();
  const stream = await sandbox.files.readStream(remote);
  const handle = await p.open(local, f.constants.O_WRONLY | f.constants.O_CREAT | f.constants.O_TRUNC | NOFOLLOW(), 0o600);
  let done = 0;
  try {
    const reader = stream.getReader();
    for (;;) {
      const { done: end, value } = await reader.read();
      if (end) break;
      await handle.write(value);
      done += value.length;
      options.onProgress?.(done, null);
    }
  } finally {
    await handle.close();
  }
  return { bytes: done };
}

interface Entry {
  path: string;
  type: 'file' | 'dir';
}

export async function downloadTree(sandbox: Sandbox, remote: string, local: string) {
  const { fsp: p, path } = platform();
  const walk = async (rel: string): Promise<Entry[]> => {
    const files = (await sandbox.files.list(rel ? `${remote}/${rel}` : remote)) as { name: string; type?: string; isDir?: boolean }[];
    const out: Entry[] = [];
    for (const file of files) {
      const child = rel ? `${rel}/${file.name}` : file.name;
      safeRelative(child);
      if (file.type === 'dir' || file.type === 'directory' || file.isDir) {
        out.push({ path: child, type: 'dir' }, ...(await walk(child)));
      } else if (file.type === undefined || file.type === 'file') {
        out.push({ path: child, type: 'file' });
      }
      if (out.length > sdkLimits.archiveEntries) throw new QuarnvaleError(0, 'output_overflow', 'Archive exceeds its entry limit');
    }
    return out;
  };
  await p.mkdir(local, { recursive: true });
  const entries = await walk('');
  for (const e of entries) {
    const target = path.join(local, e.path);
    if (e.type === 'dir') await p.mkdir(target, { recursive: true });
    else await download(sandbox, `${remote}/${e.path}`, target);
  }
  return { entries: entries.length };
}

function safeRelative(name: string): string {
  if (!name || name.startsWith('/') || name.includes('\\') || name.includes('\u0000') || name.split('/').includes('..')) {
    throw new QuarnvaleError(0, 'agent_protocol', `Refused archive path ${JSON.stringify(name)}`);
  }
  return name.replace(/\/+$/, '');
}

// A minimal ustar writer and reader: directories and regular files only.
const BLOCK = 512;

function header(name: string, size: number, mode: number, type: '0' | '5'): Uint8Array {
  const h = new Uint8Array(BLOCK);
  const put = (text: string, offset: number, length: number) => h.set(new TextEncoder().encode(text).subarray(0, length), offset);
  let prefix = '';
  let base = name;
  if (new TextEncoder().encode(name).length > 100) {
    const cut = name.lastIndexOf('/', 155);
    prefix = name.slice(0, cut);
    base = name.slice(cut + 1);
  }
  put(base, 0, 100);
  put(mode.toString(8).padStart(7, '0'), 100, 8);
  put('0000000', 108, 8);
  put('0000000', 116, 8);
  put(size.toString(8).padStart(11, '0'), 124, 12);
  put(Math.floor(Date.now() / 1000).toString(8).padStart(11, '0'), 136, 12);
  put('        ', 148, 8);
  put(type, 156, 1);
  put('ustar\u000000', 257, 8);
  put(prefix, 345, 155);
  const sum = h.reduce((a, b) => a + b, 0);
  put(sum.toString(8).padStart(6, '0') + '\u0000 ', 148, 8);
  return h;
}

/** Archive bytes gathered chunk by chunk, refused past the byte limit, then joined. */
function archiveBuffer() {
  const chunks: Uint8Array[] = [];
  let total = 0;
  return {
    add(chunk: Uint8Array) {
      total += chunk.length;
      if (total > sdkLimits.archiveBytes) throw new QuarnvaleError(0, 'output_overflow', 'Archive exceeds its byte limit');
      chunks.push(chunk);
    },
    join(): Uint8Array {
      const out = new Uint8Array(total);
      let at = 0;
      for (const c of chunks) {
        out.set(c, at);
        at += c.length;
      }
      return out;
    },
  };
}

export async function pack(local: string): Promise<Uint8Array> {
  const { fsp: p, path } = platform();
  const archive = archiveBuffer();
  const add = archive.add;
  let entries = 0;
  const walk = async (rel: string) => {
    const dir = await p.readdir(path.join(local, rel), { withFileTypes: true });
    for (const d of dir.sort((a, b) => a.name.localeCompare(b.name))) {
      const child = rel ? `${rel}/${d.name}` : d.name;
      if (++entries > sdkLimits.archiveEntries) throw new QuarnvaleError(0, 'output_overflow', 'Archive exceeds its entry limit');
      if (d.isDirectory()) {
        const st = await p.lstat(path.join(local, child));
        add(header(`${child}/`, 0, st.mode & 0o7777, '5'));
        await walk(child);
      } else if (d.isFile()) {
        const { handle, st } = await openRegular(path.join(local, child));
        try {
          const data = new Uint8Array(await handle.readFile());
          add(header(child, data.length, st.mode & 0o7777, '0'));
          add(data);
          if (data.length % BLOCK) add(new Uint8Array(BLOCK - (data.length % BLOCK)));
        } finally {
          await handle.close();
        }
      } else {
        throw new QuarnvaleError(0, 'unsupported', `Refused ${child}: only directories and regular files are archived`);
      }
    }
  };
  await walk('');
  add(new Uint8Array(BLOCK * 2));
  return archive.join();
}

export async function unpack(archive: Uint8Array, local: string): Promise<number> {
  const { fsp: p, fs: f, path } = platform();
  const text = (a: number, b: number) => new TextDecoder().decode(archive.subarray(a, b)).replace(/\u0000.*$/s, '');
  const dirs: { target: string; mode: number }[] = [];
  let at = 0;
  let entries = 0;
  let bytes = 0;
  await p.mkdir(local, { recursive: true });
  while (at + BLOCK <= archive.length) {
    const h = archive.subarray(at, at + BLOCK);
    if (h.every((b) => b === 0)) break;
    const prefix = text(at + 345, at + 500);
    const raw = (prefix ? `${prefix}/` : '') + text(at, at + 100);
    if (raw.includes('\u0000')) throw new QuarnvaleError(0, 'agent_protocol', 'Refused archive path');
    const name = safeRelative(raw);
    const size = parseInt(text(at + 124, at + 136).trim() || '0', 8);
    const modeText = text(at + 100, at + 108).trim();
    const mode = modeText ? parseInt(modeText, 8) & 0o7777 : 0o600;
    const type = String.fromCharCode(h[156] || 48);
    at += BLOCK;
    if (++entries > sdkLimits.archiveEntries) throw new QuarnvaleError(0, 'output_overflow', 'Archive exceeds its entry limit');
    bytes += size;
    if (bytes > sdkLimits.archiveBytes) throw new QuarnvaleError(0, 'output_overflow', 'Archive exceeds its byte limit');
    const target = path.join(local, name);
    if (type === '5') {
      await p.mkdir(target, { recursive: true });
      dirs.push({ target, mode });
    } else if (type === '0') {
      // Many archives list a file without entries for its folders. The name
      // passed the checks above, so its folders lie inside the target.
      await p.mkdir(path.dirname(target), { recursive: true });
      const handle = await p.open(target, f.constants.O_WRONLY | f.constants.O_CREAT | f.constants.O_TRUNC | NOFOLLOW(), 0o600);
      try {
        await handle.write(archive.subarray(at, at + size));
        await handle.chmod(mode);
      } finally {
        await handle.close();
      }
    } else {
      throw new QuarnvaleError(0, 'unsupported', `Refused ${name}: links and special files are not extracted`);
    }
    at += Math.ceil(size / BLOCK) * BLOCK;
  }
  for (const d of dirs.reverse()) await p.chmod(d.target, d.mode);
  return entries;
}

export async function uploadDir(sandbox: Sandbox, local: string, remote: string) {
  await sandbox.agent.require('version');
  const archive = await pack(local);
  await sandbox.agent.raw(`/_quarnvale/files/archive?path=${enc(remote)}`, { method: 'PUT', body: archive as Uint8Array<ArrayBuffer> });
  return { bytes: archive.length };
}

export async function downloadDir(sandbox: Sandbox, remote: string, local: string) {
  if (sandbox.state !== 'running') return downloadTree(sandbox, remote, local);
  await sandbox.agent.require('version');
  const response = await sandbox.agent.raw(`/_quarnvale/files/archive?path=${enc(remote)}`);
  if (!response.body) throw new QuarnvaleError(0, 'file_interrupted', 'Archive has no body');
  return { entries: await unpack(await readArchive(response.body), local) };
}

/** The whole archive, read no further than its byte limit. */
async function readArchive(body: ReadableStream<Uint8Array>): Promise<Uint8Array> {
  const reader = body.getReader();
  const archive = archiveBuffer();
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      archive.add(value);
    }
  } finally {
    await reader.cancel().catch(() => {});
    reader.releaseLock();
  }
  return archive.join();
}

export async function sync(sandbox: Sandbox, local: string, remote: string) {
  const { fsp: p, crypto: c } = platform();
  const uploaded: string[] = [];
  const unchanged: string[] = [];
  const walk = async (rel: string) => {
    for (const d of await p.readdir(rel ? `${local}/${rel}` : local, { withFileTypes: true })) {
      const child = rel ? `${rel}/${d.name}` : d.name;
      if (d.isDirectory()) await walk(child);
      else if (d.isFile()) {
        const { handle } = await openRegular(`${local}/${child}`);
        const data = new Uint8Array(await handle.readFile());
        await handle.close();
        const mine = c.createHash('sha256').update(data).digest('hex');
        let theirs = '';
        try {
          theirs = c.createHash('sha256').update(await sandbox.files.readBytes(`${remote}/${child}`)).digest('hex');
        } catch (e) {
          if (!(e instanceof QuarnvaleError && e.status === 404)) throw e;
        }
        if (mine === theirs) unchanged.push(child);
        else {
          await sandbox.files.write(`${remote}/${child}`, data);
          uploaded.push(child);
        }
      }
    }
  };
  await walk('');
  return { uploaded, unchanged };
}

export async function localStat(local: string) {
  const { fsp: p } = platform();
  const st = await p.lstat(local);
  return { size: st.size, mode: st.mode & 0o7777, isFile: st.isFile(), isDirectory: st.isDirectory() };
}
