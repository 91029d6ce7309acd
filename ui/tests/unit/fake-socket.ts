// A WebSocket double: opens (or fails) on the next microtask, records what is
// sent, and lets a test deliver frames.
export class FakeSocket extends EventTarget {
  static made: FakeSocket[] = [];
  static failNext = false;
  binaryType = 'blob';
  sent: string[] = [];
  closed = false;
  /** A peer that never answers the close frame: close() then brings no close event. */
  silent = false;
  constructor(
    public url: string,
    public protocols: string[],
  ) {
    super();
    FakeSocket.made.push(this);
    const fail = FakeSocket.failNext;
    queueMicrotask(() => this.dispatchEvent(new Event(fail ? 'error' : 'open')));
  }
  send(data: string) {
    this.sent.push(data);
  }
  close() {
    if (this.closed) return;
    this.closed = true;
    if (!this.silent) queueMicrotask(() => this.dispatchEvent(new Event('close')));
  }
  receive(data: unknown) {
    this.dispatchEvent(new MessageEvent('message', { data }));
  }
}

const original = globalThis.WebSocket;

/** Puts the double in place of the global WebSocket; call from beforeEach and afterEach. */
export const fakeSockets = {
  install() {
    FakeSocket.made = [];
    FakeSocket.failNext = false;
    (globalThis as Record<string, unknown>).WebSocket = FakeSocket;
  },
  restore() {
    (globalThis as Record<string, unknown>).WebSocket = original;
  },
};
