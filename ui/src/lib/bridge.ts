// The only way the page talks to the application: the command bridge the
// application injects at document start. Tests install a fake with the same
// shape before the page's script runs.

export interface BridgeChannel<T = unknown> {
  id: number;
  onmessage: ((message: T) => void) | null;
}

interface IpcBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  Channel: new () => BridgeChannel;
}

declare global {
  interface Window {
    __QV_IPC__?: IpcBridge;
  }
}

function ipc(): IpcBridge {
  const bridge = (globalThis as { __QV_IPC__?: IpcBridge }).__QV_IPC__;
  if (!bridge) throw 'the application bridge is missing';
  return bridge;
}

/** Calls one application command; rejects with the command's message text. */
export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return ipc().invoke(cmd, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

/** A fresh channel whose messages reach `handler` one at a time, in order. */
export function channel<T>(handler: (message: T) => void): BridgeChannel<T> {
  const Channel = ipc().Channel;
  const ch = new Channel() as BridgeChannel<T>;
  ch.onmessage = handler;
  return ch;
}
