// A git remote over smart HTTP on loopback: git's own http-backend behind a
// small server that asks for Basic credentials when a token is set.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export interface GitServer {
  url: string;
  root: string;
  /** Authorization headers as they arrived, one per request. */
  seen: { method: string; path: string; authorization: string | undefined }[];
  git: (...args: string[]) => string;
  close: () => Promise<void>;
}

const IDENTITY = {
  GIT_AUTHOR_NAME: 't',
  GIT_AUTHOR_EMAIL: 't@example.test',
  GIT_COMMITTER_NAME: 't',
  GIT_COMMITTER_EMAIL: 't@example.test',
};

/** Serves `repo.git` (one commit on main holding README) from a fresh directory. */
export async function startGitServer(token?: string): Promise<GitServer> {
  const root = mkdtempSync(join(tmpdir(), 'qv-git-'));
  const git = (...args: string[]) =>
    execFileSync('git', args, {
      cwd: root,
      env: { ...process.env, ...IDENTITY },
      encoding: 'utf8',
    });
  git('init', '-q', '--bare', '-b', 'main', 'repo.git');
  git('--git-dir=repo.git', 'config', 'http.receivepack', 'true');
  git('init', '-q', '-b', 'main', 'seed');
  execFileSync(
    'sh',
    [
      '-c',
      'echo hello > README && git add README && git commit -qm first && git push -q ../repo.git main',
    ],
    {
      cwd: join(root, 'seed'),
      env: { ...process.env, ...IDENTITY },
    },
  );
  const seen: GitServer['seen'] = [];
  const expected = token
    ? `Basic ${Buffer.from(`x-access-token:${token}`).toString('base64')}`
    : undefined;
  const server: Server = createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://x');
    seen.push({
      method: req.method ?? 'GET',
      path: url.pathname + url.search,
      authorization: req.headers.authorization,
    });
    if (expected && req.headers.authorization !== expected) {
      res.writeHead(401, { 'www-authenticate': 'Basic realm="git"' }).end();
      return;
    }
    const child = spawn('git', ['http-backend'], {
      env: {
        ...process.env,
        GIT_PROJECT_ROOT: root,
        GIT_HTTP_EXPORT_ALL: '1',
        REQUEST_METHOD: req.method ?? 'GET',
        PATH_INFO: url.pathname,
        QUERY_STRING: url.search.slice(1),
        CONTENT_TYPE: req.headers['content-type'] ?? '',
        HTTP_CONTENT_ENCODING: req.headers['content-encoding'] ?? '',
        HTTP_GIT_PROTOCOL: String(req.headers['git-protocol'] ?? ''),
        REMOTE_USER: 'x-access-token',
        REMOTE_ADDR: '127.0.0.1',
      },
    });
    req.pipe(child.stdin);
    let head = Buffer.alloc(0);
    let started = false;
    child.stdout.on('data', (data: Buffer) => {
      if (started) return void res.write(data);
      head = Buffer.concat([head, data]);
      const end = head.indexOf('\r\n\r\n');
      if (end < 0) return;
      started = true;
      let status = 200;
      const headers: Record<string, string> = {};
      for (const line of head.subarray(0, end).toString().split('\r\n')) {
        const colon = line.indexOf(':');
        const name = line.slice(0, colon).trim();
        const value = line.slice(colon + 1).trim();
        if (name.toLowerCase() === 'status') status = parseInt(value, 10);
        else headers[name] = value;
      }
      res.writeHead(status, headers);
      res.write(head.subarray(end + 4));
    });
    child.on('close', () => (started ? res.end() : res.writeHead(500).end()));
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  const port = (server.address() as { port: number }).port;
  return {
    url: `http://127.0.0.1:${port}`,
    root,
    seen,
    git,
    close: async () => {
      server.closeAllConnections();
      await new Promise((r) => server.close(r));
      rmSync(root, { recursive: true, force: true });
    },
  };
}
