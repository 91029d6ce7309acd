// A stand-in for the application's page bridge: records every command call
// and lets a test answer it and drive its channels.
export interface Call {
  cmd: string;
  args: Record<string, unknown>;
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
}

export class FakeChannel {
  static next = 1;
  id = FakeChannel.next++;
  onmessage: ((message: unknown) => void) | null = null;
  toJSON() {
    return `__CHANNEL__:${this.id}`;
  }
  send(message: unknown) {
    this.onmessage?.(message);
  }
}

export function installBridge(answer?: (cmd: string, args: Record<string, unknown>) => unknown) {
  const calls: Call[] = [];
  const bridge = {
    invoke(cmd: string, args: Record<string, unknown> = {}) {
      return new Promise((resolve, reject) => {
        calls.push({ cmd, args, resolve, reject });
        if (answer) {
          try {
            const value = answer(cmd, args);
            if (value !== undefined) Promise.resolve(value).then(resolve, reject);
          } catch (e) {
            reject(e);
          }
        }
      });
    },
    Channel: FakeChannel,
  };
  (globalThis as Record<string, unknown>).__QV_IPC__ = bridge;
  return {
    calls,
    of: (cmd: string) => calls.filter((c) => c.cmd === cmd),
    last: (cmd: string) => calls.filter((c) => c.cmd === cmd).at(-1)!,
  };
}

export const flush = () => new Promise((r) => setTimeout(r, 0));
