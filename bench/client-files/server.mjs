// The fake server and agent the client-files benchmark talks to, in its own
// process so that its work never shows in the client's event loop. Trees are
// served from folders on disk (argv[2]): /files-N is <root>/files-N.
// A sandbox named "running" answers through its agent (archives), one named
// "stopped" through the server's stored data (listings, file by file). The
// listing of "huge" holds 1,000,000 entries, sent as the client reads it; that
// of "fat" 300 MiB of entries that each carry 4,000 bytes besides their names.
import { createServer } from 'node:http';
import { execFile } from 'node:child_process';
import { readdir, readFile } from 'node:fs/promises';
import { join } from 'node:path';

const root = process.argv[2];
const HUGE = 1_000_000;
const archives = new Map();
let hugeSent = 0;

const json = (res, value, status = 200) => {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
  res.end(body);
};

/** The tree's archive as GNU tar writes it, made once. */
function archive(path) {
  if (!archives.has(path)) {
    archives.set(
      path,
      new Promise((resolve, reject) =>
        execFile('tar', ['-C', join(root, path), '-cf', '-', '.'], { encoding: 'buffer', maxBuffer: 1 << 30 }, (error, out) => (error ? reject(error) : resolve(out))),
      ),
    );
  }
  return archives.get(path);
}

/** 1,000,000 entries in pieces of 1000, each sent once the last has gone out. */
function huge(res) {
  res.writeHead(200, { 'content-type': 'application/json' });
  hugeSent = 0;
  let at = 0;
  const more = () => {
    while (at < HUGE) {
      const piece = Array.from({ length: 1000 }, (_, i) => `${at + i ? ',' : '{"files":['}{"name":"file-${String(at + i).padStart(7, '0')}","type":"file"}`).join('');
      at += 1000;
      const text = at >= HUGE ? `${piece}]}` : piece;
      hugeSent += text.length;
      if (!res.write(text)) return res.once('drain', more);
    }
    res.end();
  };
  res.on('close', () => (at = HUGE + 1));
  more();
}

/** 300 MiB of entries of 4 KB each, in pieces of 100, each sent once the last has gone out. */
function fat(res) {
  res.writeHead(200, { 'content-type': 'application/json' });
  const pad = 'x'.repeat(4000);
  const total = Math.ceil((300 << 20) / 4040);
  let at = 0;
  const more = () => {
    while (at < total) {
      const piece = Array.from({ length: 100 }, (_, i) => `${at + i ? ',' : '{"files":['}{"name":"file-${String(at + i).padStart(7, '0')}","type":"file","pad":"${pad}"}`).join('');
      at += 100;
      if (!res.write(at >= total ? `${piece}]}` : piece)) return res.once('drain', more);
    }
    res.end();
  };
  res.on('close', () => (at = total + 1));
  more();
}

const server = createServer(async (req, res) => {
  try {
    const url = new URL(req.url, 'http://x');
    const path = url.searchParams.get('path') ?? '';
    const sandbox = /^\/v1\/sandboxes\/([a-z]+)(\/.*)?$/.exec(url.pathname);
    const agent = /^\/agent\/[a-z]+(\/.*)$/.exec(url.pathname);
    if (url.pathname === '/stats') return json(res, { hugeSent });
    if (sandbox && !sandbox[2]) return json(res, { id: sandbox[1], state: sandbox[1], workdir: '/w' });
    if (sandbox?.[2] === '/token') {
      return json(res, { url: `http://${req.headers.host}/agent/${sandbox[1]}/`, token: 't', expiresAt: Date.now() / 1000 + 3600, maxExecSeconds: 900 });
    }
    if (sandbox?.[2] === '/data/list') {
      if (path === 'huge') return huge(res);
      if (path === 'fat') return fat(res);
      const names = (await readdir(join(root, path), { withFileTypes: true })).map((d) => ({ name: d.name, type: d.isDirectory() ? 'directory' : 'file' }));
      return json(res, { files: names });
    }
    if (sandbox?.[2] === '/data/content') {
      const bytes = await readFile(join(root, path));
      res.writeHead(200, { 'content-length': bytes.length });
      return res.end(bytes);
    }
    if (agent?.[1] === '/_quarnvale/health') return json(res, { apiVersion: 2 });
    if (agent?.[1] === '/_quarnvale/files/archive' && req.method === 'GET') {
      const bytes = await archive(path);
      res.writeHead(200, { 'content-length': bytes.length });
      return res.end(bytes);
    }
    if (agent?.[1] === '/_quarnvale/files/archive' && req.method === 'PUT') {
      let bytes = 0;
      for await (const piece of req) bytes += piece.length;
      return json(res, { bytes });
    }
    json(res, { error: { code: 'not_found', message: `${req.method} ${url.pathname}` } }, 404);
  } catch (error) {
    json(res, { error: { code: 'internal', message: String(error) } }, 500);
  }
});
server.keepAliveTimeout = 60_000;
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
