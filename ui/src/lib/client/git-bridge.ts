// Git in a wasm sandbox cannot speak TLS. A small bridge in the sandbox takes
// git's plain HTTP requests on a loopback port and hands each one to this
// library as a frame on its standard output; the library makes the HTTPS
// request to the one remote host and writes the answer back as frames on the
// bridge's standard input. The bridge forwards to no other host.
import { base64ToBytes, bytesToBase64 } from '../base64';
import { QuarnvaleError } from './errors';
import { sdkLimits } from './limits';
import type { Process } from './process';
import type { Sandbox } from './sandbox';

// The program run inside the sandbox (argument: the largest request body).
// Frames out: listening {port}; request {id, method, path, headers, body}.
// Frames in: head {id, status, headers}; data {id, bytes}; end {id}; error {id}.
const BRIDGE_PROGRAM = String.raw`
import base64, json, os, queue, sys, threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
LIMIT = int(sys.argv[1])
out = threading.Lock()
waiting = {}
counter = [0]
def emit(frame):
    with out:
        sys.stdout.write(json.dumps(frame) + "\n")
        sys.stdout.flush()
def body(h):
    if "chunked" in (h.headers.get("Transfer-Encoding") or "").lower():
        parts, total = [], 0
        while True:
            n = int(h.rfile.readline(64).split(b";")[0].strip() or b"0", 16)
            if n == 0:
                while h.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                    pass
                return b"".join(parts)
            total += n
            if total > LIMIT:
                return None
            parts.append(h.rfile.read(n))
            h.rfile.readline(8)
    n = int(h.headers.get("Content-Length") or 0)
    return None if n > LIMIT else h.rfile.read(n)
class Handler(BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass
    def handle_one(self):
        data = body(self)
        if data is None:
            self.send_error(413)
            return
        with out:
            counter[0] += 1
            rid = counter[0]
        q = waiting[rid] = queue.Queue()
        emit({"type": "request", "id": rid, "method": self.command, "path": self.path,
              "headers": [[k, v] for k, v in self.headers.items()],
              "body": base64.b64encode(data).decode()})
        sent = False
        try:
            while True:
                f = q.get()
                if f["type"] == "head":
                    sent = True
                    self.send_response(f["status"])
                    for k, v in f["headers"]:
                        self.send_header(k, v)
                    self.send_header("Connection", "close")
                    self.end_headers()
                elif f["type"] == "data":
                    self.wfile.write(base64.b64decode(f["bytes"]))
                elif f["type"] == "end":
                    return
                else:
                    if not sent:
                        self.send_error(502)
                    return
        finally:
            waiting.pop(rid, None)
    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_OPTIONS = handle_one
server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
threading.Thread(target=server.serve_forever, daemon=True).start()
emit({"type": "listening", "port": server.server_address[1]})
for line in iter(sys.stdin.buffer.readline, b""):
    if line.strip():
        f = json.loads(line)
        q = waiting.get(f.get("id"))
        if q:
            q.put(f)
os._exit(0)
`;

const HOP = new Set([
  'connection',
  'keep-alive',
  'proxy-authorization',
  'proxy-connection',
  'te',
  'trailer',
  'transfer-encoding',
  'upgrade',
  'expect',
  'host',
  'content-length',
  'content-encoding',
]);
const CHUNK = 256 * 1024;
// A request frame carries its body as Base64 plus a little JSON around it.
const LINE_BUDGET = Math.ceil(sdkLimits.guestFrameBytes / 3) * 4 + 64 * 1024;

const failed = (message: string, details?: unknown) =>
  new QuarnvaleError(0, 'git_proxy_failed', message, details);

/** The request's URL on the one remote host; a path that would lead anywhere else is refused. */
function onOrigin(origin: string, path: unknown): string {
  const url = typeof path === 'string' && path.startsWith('/') ? new URL(origin + path) : null;
  if (!url || url.origin !== origin)
    throw new TypeError('The Git HTTP bridge forwards only to its remote host');
  return url.href;
}

interface Frame {
  type?: string;
  id?: number;
  port?: number;
  method?: string;
  path?: string;
  headers?: [string, string][];
  body?: string;
}

/** The bridge's standard output as JSON frames, within the line budget. */
async function* bridgeFrames(process: Process, stderr: { text: string }): AsyncGenerator<Frame> {
  let buffer = '';
  for await (const piece of process.pieces()) {
    if (piece.kind === 'exit') return;
    if (piece.stream === 'stderr') {
      stderr.text = (stderr.text + piece.data).slice(-4096);
      continue;
    }
    if (piece.truncated) throw failed('Git HTTP bridge output exceeded its budget');
    buffer += piece.data;
    let nl: number;
    while ((nl = buffer.indexOf('\n')) >= 0) {
      const line = buffer.slice(0, nl);
      buffer = buffer.slice(nl + 1);
      if (line.trim()) yield JSON.parse(line) as Frame;
    }
    if (buffer.length > LINE_BUDGET) throw failed('Git HTTP bridge output exceeded its budget');
  }
}

/** One running bridge: git reaches `origin` through `url`. */
export class GitBridge {
  readonly url: string;
  readonly #process: Process;
  readonly #relay: Promise<void>;
  #failure: unknown = null;
  #writes: Promise<void> = Promise.resolve();

  private constructor(
    process: Process,
    port: number,
    frames: AsyncGenerator<Frame>,
    fetchOrigin: (frame: Frame) => Promise<Response>,
  ) {
    this.#process = process;
    this.url = `http://127.0.0.1:${port}`;
    this.#relay = this.#serve(frames, fetchOrigin);
  }

  /** Starts the bridge in the sandbox and waits until it listens. */
  static async start(sandbox: Sandbox, origin: string, timeout: number): Promise<GitBridge> {
    let process: Process;
    try {
      process = await sandbox.spawn(
        ['python3', '-c', BRIDGE_PROGRAM, String(sdkLimits.guestFrameBytes)],
        { stdin: true, timeout },
      );
    } catch (error) {
      throw failed('Git HTTP bridge failed to start', {
        cause: error instanceof Error ? error.message : String(error),
      });
    }
    const stderr = { text: '' };
    const frames = bridgeFrames(process, stderr);
    const kill = () => process.kill().catch(() => {});
    let first: IteratorResult<Frame>;
    try {
      first = await frames.next();
    } catch (error) {
      await kill();
      throw error instanceof QuarnvaleError && error.code === 'git_proxy_failed'
        ? error
        : failed('Git HTTP bridge failed to start', { cause: String(error) });
    }
    if (first.done || first.value.type !== 'listening' || typeof first.value.port !== 'number') {
      await kill();
      throw failed('Git HTTP bridge exited before listening', { stderr: stderr.text });
    }
    const fetchOrigin = (frame: Frame) => {
      const headers: [string, string][] = (frame.headers ?? []).filter(
        ([k]) => !HOP.has(k.toLowerCase()),
      );
      const method = frame.method ?? 'GET';
      const bytes = base64ToBytes(frame.body ?? '');
      const init: RequestInit = { method, headers, redirect: 'manual' };
      if (method !== 'GET' && method !== 'HEAD') init.body = bytes;
      return sandbox.http.fetch(onOrigin(origin, frame.path), init);
    };
    return new GitBridge(process, first.value.port, frames, fetchOrigin);
  }

  /** The first failure of the bridge itself, if any. */
  get failure(): unknown {
    return this.#failure;
  }

  #write(frame: Record<string, unknown>): Promise<void> {
    const text = JSON.stringify(frame) + '\n';
    this.#writes = this.#writes.then(() => this.#process.stdin.write(text));
    return this.#writes;
  }

  async #serve(
    frames: AsyncGenerator<Frame>,
    fetchOrigin: (frame: Frame) => Promise<Response>,
  ): Promise<void> {
    const answers: Promise<void>[] = [];
    try {
      for await (const frame of frames) {
        if (frame.type === 'request' && typeof frame.id === 'number')
          answers.push(this.#answer(frame, fetchOrigin));
      }
    } catch (error) {
      this.#failure = error;
      await this.#process.kill().catch(() => {});
    }
    await Promise.allSettled(answers);
  }

  async #answer(frame: Frame, fetchOrigin: (frame: Frame) => Promise<Response>): Promise<void> {
    const id = frame.id;
    try {
      const response = await fetchOrigin(frame);
      const headers: [string, string][] = [];
      response.headers.forEach((v, k) => {
        if (!HOP.has(k)) headers.push([k, v]);
      });
      await this.#write({ type: 'head', id, status: response.status, headers });
      if (response.body) {
        const reader = response.body.getReader();
        for (;;) {
          const { done, value } = await reader.read();
          if (done) break;
          for (let i = 0; i < value.length; i += CHUNK)
            await this.#write({
              type: 'data',
              id,
              bytes: bytesToBase64(value.subarray(i, i + CHUNK)),
            });
        }
      }
      await this.#write({ type: 'end', id });
    } catch (error) {
      await this.#write({
        type: 'error',
        id,
        message: error instanceof Error ? error.message : String(error),
      }).catch(() => {});
    }
  }

  /** Stops the bridge: its input is closed, then the process is killed. */
  async close(): Promise<void> {
    await this.#writes.catch(() => {});
    await this.#process.stdin.close().catch(() => {});
    await this.#process.kill().catch(() => {});
    await this.#relay;
  }
}
