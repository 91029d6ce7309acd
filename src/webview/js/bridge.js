// The page side of the command bridge, injected at document start into the main window's top
// frame. Calls go up as one JSON text through the script message handler; answers and channel
// messages come down through __QV_IPC__._receive, always as one JSON text of an array of batched
// messages.
//
// Every frame of the page can post to the message handler, so each call carries this page
// load's secret at its end; the native side answers nothing else. The secret is asked for here,
// before any script of the page runs and before any subframe exists, and the native side hands
// it out once per page load. It lives only in this closure: never on window, never in a value
// another frame or a later script can read.
(function () {
  "use strict";
  if (window.__QV_IPC__) return;
  const handlers = window.webkit.messageHandlers;
  // Bound now, so that a later script swapping these cannot watch the secret go by.
  const post = handlers.qvipc.postMessage.bind(handlers.qvipc);
  const stringify = JSON.stringify;
  // Kept private so the page cannot forge or steal answers.
  const calls = new Map();
  const channels = new Map();
  let nextCall = 1;
  let nextChannel = 1;
  const PREFIX = "__CHANNEL__:";

  let secret = null;
  let waiting = []; // calls made before the secret arrived, in order
  handlers.qvsecret.postMessage("").then(
    (s) => gotSecret(typeof s === "string" && s.length > 0 ? s : null),
    () => gotSecret(null),
  );
  function gotSecret(s) {
    const held = waiting;
    waiting = null;
    secret = s;
    for (const [id, text] of held) send(id, text);
  }
  function send(id, text) {
    if (waiting !== null) waiting.push([id, text]);
    else if (secret !== null) post(text + secret);
    else {
      const call = calls.get(id);
      calls.delete(id);
      if (call) call.reject("the page bridge is not available");
    }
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
      send(id, text);
    });
  }

  function receive(text) {
    for (const m of JSON.parse(text)) {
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
