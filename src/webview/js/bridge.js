// The page side of the command bridge, injected at document start into the main window's top
// frame. Calls go up as one JSON text through the script message handler (a large one in pieces,
// each sent once the previous one was taken); answers and channel messages come down through
// __QV_IPC__._receive, always as one JSON text of an array of batched messages and the long
// strings taken out of them, which each go back in as their message's member `k`.
//
// Every frame of the page can post to the message handlers, so each message carries this page
// load's secret at its end; the native side answers nothing else. The secret is asked for here,
// before any script of the page runs and before any subframe exists, and the native side hands
// it out once per page load. It lives only in this closure: never on window, never in a value
// another frame or a later script can read.
(function () {
  "use strict";
  if (window.__QV_IPC__) return;
  const handlers = window.webkit.messageHandlers;
  // Bound now, so that a later script swapping these cannot watch the secret go by.
  const postWhole = handlers.qvipc.postMessage.bind(handlers.qvipc);
  const postPiece = handlers.qvipcpiece.postMessage.bind(handlers.qvipcpiece);
  const stringify = JSON.stringify;
  // Kept private so the page cannot forge or steal answers.
  const calls = new Map();
  const channels = new Map();
  let nextCall = 1;
  let nextChannel = 1;
  const PREFIX = "__CHANNEL__:";
  // A call longer than this goes up in pieces of this size: the application converts each piece
  // on its main thread, which stays free between them.
  const PIECE = 1 << 20;

  const UNAVAILABLE = "the page bridge is not available";
  let secret = "";
  const ready = handlers.qvsecret.postMessage("").then(
    (s) => {
      if (typeof s !== "string" || s.length === 0) throw UNAVAILABLE;
      secret = s;
    },
    () => {
      throw UNAVAILABLE;
    },
  );
  // Calls leave in the order they were made: behind the secret's arrival and behind a large one
  // still going up, they wait.
  let sending = ready.catch(() => {});
  let waiting = 1;
  sending.then(() => waiting--);

  // The first piece says how long the whole text is ("#", the length, ":"), so the application
  // can make room for it at once; then "+" and a piece, and "." and the last one.
  // A piece never ends between the two halves of a surrogate pair: the application's conversion
  // of a piece stops at a lone half, and the piece would be refused.
  async function sendPieces(text) {
    for (let at = 0; at < text.length; ) {
      let end = Math.min(at + PIECE, text.length);
      const last = text.charCodeAt(end - 1);
      if (end < text.length && last >= 0xd800 && last <= 0xdbff) end--;
      const mark = at === 0 ? "#" + text.length + ":" : end === text.length ? "." : "+";
      await postPiece(mark + text.slice(at, end) + secret);
      at = end;
    }
  }

  // Resolves once the call has left, or at once (undefined) when it left straight away.
  function send(text) {
    const small = text.length <= PIECE;
    if (small && waiting === 0 && secret) {
      postWhole(text + secret);
      return undefined;
    }
    waiting++;
    const sent = sending
      .then(() => ready)
      .then(() => (small ? postWhole(text + secret) : sendPieces(text)))
      .finally(() => waiting--);
    sending = sent.catch(() => {});
    return sent;
  }

  class Channel {
    #id;
    #next = 0;
    #held = new Map();
    #closeAt = -1;
    onmessage = () => {};
    constructor() {
      this.#id = nextChannel++;
      channels.set(this.#id, this);
    }
    get id() {
      return this.#id;
    }
    toJSON() {
      return PREFIX + this.#id;
    }
    // Messages are numbered by the sender; hand them over strictly in order.
    _accept(index, message, isClose) {
      if (isClose) this.#closeAt = index;
      else this.#held.set(index, message);
      while (this.#held.has(this.#next)) {
        const m = this.#held.get(this.#next);
        this.#held.delete(this.#next);
        this.#next++;
        try {
          this.onmessage(m);
        } catch (e) {
          // A failing handler must not stop later messages.
          queueMicrotask(() => {
            throw e;
          });
        }
      }
      if (this.#closeAt === this.#next) channels.delete(this.#id);
    }
  }

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      let text;
      try {
        text = stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (e) {
        reject(String(e && e.message ? e.message : e));
        return;
      }
      calls.set(id, { resolve, reject });
      const sent = send(text);
      if (sent) {
        sent.catch((e) => {
          calls.delete(id);
          reject(String(e && e.message ? e.message : e));
        });
      }
    });
  }

  function receive(text, strings) {
    for (const m of JSON.parse(text)) {
      if (m.d !== undefined) (m.m !== undefined ? m.m : m.v)[m.k] = strings[m.d];
      if (m.r !== undefined) {
        const call = calls.get(m.r);
        if (!call) continue;
        calls.delete(m.r);
        if (m.ok) call.resolve(m.v);
        else call.reject(m.v);
      } else if (m.c !== undefined) {
        const ch = channels.get(m.c);
        if (ch) ch._accept(m.i, m.m, m.end === true);
      }
    }
  }

  Object.defineProperty(window, "__QV_IPC__", {
    value: Object.freeze({ invoke, Channel, _receive: receive }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
