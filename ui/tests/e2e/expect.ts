// Polls a value until it meets the expectation, for UI states that arrive asynchronously.
import { expect as vexpect } from 'vitest';

// The deadline is generous: a state that holds returns at once, and a loaded machine is slow.
export function expect<T>(read: () => Promise<T> | T, timeout = 30_000) {
  const poll = async (check: (v: T) => void) => {
    const deadline = Date.now() + timeout;
    for (;;) {
      const value = await read();
      try {
        check(value);
        return;
      } catch (error) {
        if (Date.now() > deadline) throw error;
      }
      await new Promise((r) => setTimeout(r, 50));
    }
  };
  return {
    toBe: (want: T, _t?: number) => poll((v) => vexpect(v).toBe(want)),
    toContain: (want: string) => poll((v) => vexpect(String(v)).toContain(want)),
  };
}
