// Streams a large body through api_fetch the way the UI's transport takes it in (each chunk
// decoded from Base64 and queued on the stream of a Response, read by a reader) and reports the
// bytes and the time back to the program.
(async () => {
  const ipc = window.__QV_IPC__;
  if (!ipc) return;

  // As ui/src/lib/base64.ts decodes.
  function base64ToBytes(data) {
    const text = atob(data);
    const out = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i);
    return out;
  }

  // mode "ui": the transport's path. mode "bridge": the chunk texts are only counted, which
  // leaves the bridge and the channel without the decoding and the stream.
  function fetchOnce(id, url, mode) {
    return new Promise((resolve, reject) => {
      const t0 = performance.now();
      let headMs = 0;
      let chunks = 0;
      let textBytes = 0;
      let counted = 0; // decoded size, from the texts' lengths and padding
      let controller;
      const body = new ReadableStream({
        start(c) {
          controller = c;
        },
      });
      const finish = (bytes) =>
        resolve({ mode, bytes, chunks, textBytes, headMs, ms: performance.now() - t0 });
      const channel = new ipc.Channel();
      channel.onmessage = (ev) => {
        switch (ev.kind) {
          case "head": {
            headMs = performance.now() - t0;
            if (mode !== "ui") return;
            const response = new Response(body, { status: ev.status, headers: ev.headers });
            (async () => {
              const reader = response.body.getReader();
              let bytes = 0;
              for (;;) {
                const { done, value } = await reader.read();
                if (done) break;
                bytes += value.length;
              }
              finish(bytes);
            })().catch((e) => reject(String(e)));
            return;
          }
          case "chunk":
            chunks++;
            textBytes += ev.data.length;
            counted +=
              (ev.data.length / 4) * 3 - (ev.data.endsWith("==") ? 2 : ev.data.endsWith("=") ? 1 : 0);
            if (mode === "ui") controller.enqueue(base64ToBytes(ev.data));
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

  const config = await ipc.invoke("bench_config");
  const rounds = [];
  try {
    let id = 1;
    for (const mode of config.plan) rounds.push(await fetchOnce(id++, config.url, mode));
    await ipc.invoke("bench_done", { rounds });
  } catch (e) {
    await ipc.invoke("bench_done", { rounds, error: String(e) });
  }
})();
