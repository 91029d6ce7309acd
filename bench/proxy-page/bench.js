// Streams a large body through api_fetch the way the UI's transport takes it in (each chunk
// decoded from Base64 and queued on the stream of a Response, read by a reader), fetches the same
// body straight from the loopback server as the ceiling, sends a large body up through api_fetch,
// and reports bytes, time, the program's heap and the process tree's memory back to the program.
(async () => {
  const ipc = window.__QV_IPC__;
  if (!ipc) return;

  // As ui/src/lib/base64.ts decodes: the platform's decoder where it has one, else a table.
  const VALUES = new Uint8Array(128).fill(255);
  for (let i = 0; i < 64; i++) {
    VALUES["ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/".charCodeAt(i)] = i;
  }
  function decodeBase64(data) {
    let end = data.length;
    while (end > 0 && data.charCodeAt(end - 1) === 61) end--;
    if (data.length % 4 !== 0 || data.length - end > 2) throw new SyntaxError("invalid Base64 text");
    const out = new Uint8Array(Math.floor((end * 3) / 4));
    let bits = 0;
    let held = 0;
    let at = 0;
    for (let i = 0; i < end; i++) {
      const code = data.charCodeAt(i);
      const value = code < 128 ? VALUES[code] : 255;
      if (value === 255) throw new SyntaxError("invalid Base64 text");
      bits = (bits << 6) | value;
      held += 6;
      if (held >= 8) {
        held -= 8;
        out[at++] = (bits >> held) & 0xff;
      }
    }
    return out;
  }
  const nativeBase64 = typeof Uint8Array.fromBase64 === "function";
  const base64ToBytes = nativeBase64 ? (data) => Uint8Array.fromBase64(data) : decodeBase64;

  // As ui/src/lib/base64.ts encodes a request body.
  function bytesToBase64(bytes) {
    let text = "";
    for (let i = 0; i < bytes.length; i += 8192) {
      text += String.fromCharCode(...bytes.subarray(i, i + 8192));
    }
    return btoa(text);
  }

  // The server makes the body as it sends it: byte i is byte (i % 4) of a hash of i / 4 (as
  // pattern_byte in proxy_page_bench.cpp). Each piece is checked at its ends and every 4093rd
  // byte, so a lost, repeated or reordered piece shows without reading every byte.
  function patternByte(i) {
    let h = Math.imul(Math.floor(i / 4), 0x9e3779b1) >>> 0;
    h = (h ^ (h >>> 15)) >>> 0;
    return (h >>> (8 * (i % 4))) & 0xff;
  }
  function checkPiece(value, at) {
    const check = (k) => {
      if (value[k] !== patternByte(at + k)) throw new Error(`wrong byte at offset ${at + k}`);
    };
    for (let k = 0; k < value.length - 1; k += 4093) check(k);
    if (value.length > 0) check(value.length - 1);
  }

  async function readAll(stream) {
    const reader = stream.getReader();
    let bytes = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return bytes;
      checkPiece(value, bytes);
      bytes += value.length;
    }
  }

  // mode "ui": the transport's path. mode "bridge": the chunk texts are only counted, which
  // leaves the bridge and the channel without the decoding and the stream.
  function proxyFetch(id, url, mode) {
    return new Promise((resolve, reject) => {
      const t0 = performance.now();
      let headMs = 0;
      let chunks = 0;
      let counted = 0; // decoded size, from the texts' lengths and padding
      let controller;
      const body = new ReadableStream({
        start(c) {
          controller = c;
        },
      });
      const finish = (bytes) => resolve({ bytes, chunks, headMs, ms: performance.now() - t0 });
      const channel = new ipc.Channel();
      channel.onmessage = (ev) => {
        switch (ev.kind) {
          case "head": {
            headMs = performance.now() - t0;
            if (mode !== "ui") return;
            const response = new Response(body, { status: ev.status, headers: ev.headers });
            readAll(response.body).then(finish, (e) => reject(String(e)));
            return;
          }
          case "chunk":
            chunks++;
            if (mode === "ui") controller.enqueue(base64ToBytes(ev.data));
            else
              counted +=
                (ev.data.length / 4) * 3 -
                (ev.data.endsWith("==") ? 2 : ev.data.endsWith("=") ? 1 : 0);
            return;
          case "end":
            if (mode === "ui") controller.close();
            else finish(counted);
            return;
          default:
            reject(ev.message || "unexpected event " + JSON.stringify(ev));
        }
      };
      const request = {
        id,
        method: "GET",
        url,
        headers: [["authorization", "Bearer placeholder-key-for-pages"]],
        body: null,
      };
      ipc.invoke("api_fetch", { request, onEvent: channel }).catch((e) => reject(String(e)));
    });
  }

  // The ceiling: the same body fetched by the page itself, without the program in the way.
  async function directFetch(url) {
    const t0 = performance.now();
    const response = await fetch(url);
    const headMs = performance.now() - t0;
    const bytes = await readAll(response.body);
    return { bytes, chunks: 0, headMs, ms: performance.now() - t0 };
  }

  // A large body up through api_fetch, as the transport sends one: the answer is tiny.
  function upload(id, url, size) {
    // The same pattern as the downloads: the server checks every byte as it arrives.
    const bytes = new Uint8Array(size);
    for (let i = 0; i < size; i++) bytes[i] = patternByte(i);
    const request = {
      id,
      method: "POST",
      url,
      headers: [["authorization", "Bearer placeholder-key-for-pages"]],
      body: bytesToBase64(bytes),
    };
    return new Promise((resolve, reject) => {
      const t0 = performance.now();
      let headMs = 0;
      const channel = new ipc.Channel();
      channel.onmessage = (ev) => {
        if (ev.kind === "head") headMs = performance.now() - t0;
        else if (ev.kind === "end")
          resolve({ bytes: size, chunks: 0, headMs, ms: performance.now() - t0 });
        else if (ev.kind !== "chunk") reject(ev.message || "unexpected event");
      };
      ipc.invoke("api_fetch", { request, onEvent: channel }).catch((e) => reject(String(e)));
    });
  }

  // Waits until the tree stopped giving memory back (a quarter second whose Pss peak is within
  // 2 MiB of the one before, at most 5 s), so what an earlier round left to free is not counted
  // in the next one's peak.
  async function settle() {
    let last = Infinity;
    for (let i = 0; i < 20; i++) {
      await ipc.invoke("bench_begin");
      await new Promise((resolve) => setTimeout(resolve, 250));
      const { peakPss } = await ipc.invoke("bench_end");
      if (Math.abs(last - peakPss) < 2 * 1024 * 1024) return;
      last = peakPss;
    }
  }

  const config = await ipc.invoke("bench_config");
  const rounds = [];
  try {
    let id = 1;
    const heapStart = await ipc.invoke("bench_heap");
    // The tree at rest, for the rounds' peaks to be read against.
    await ipc.invoke("bench_begin");
    await new Promise((resolve) => setTimeout(resolve, 1000));
    const idle = await ipc.invoke("bench_end");
    for (const step of config.plan) {
      await settle();
      await ipc.invoke("bench_begin");
      const result =
        step.mode === "direct"
          ? await directFetch(config.directUrl)
          : step.mode === "upload"
            ? await upload(id++, config.uploadUrl, config.uploadBytes)
            : await proxyFetch(id++, config.url, step.mode);
      const watched = await ipc.invoke("bench_end");
      const heap = step.mode === "upload" ? null : await ipc.invoke("bench_heap");
      rounds.push({ ...step, ...result, ...watched, heap });
    }
    await ipc.invoke("bench_done", { rounds, heapStart, idle, nativeBase64 });
  } catch (e) {
    await ipc.invoke("bench_done", { rounds, error: String(e) });
  }
})();
