// A file-system module whose calls a test can fail, watch, or follow with a
// change of its own: a folder's final mode that fails, the files a download
// makes with their folders' modes, a folder made between a check and a write.
// A test file installs it in place of the real one:
//
//   vi.mock('node:fs/promises', async (real) => (await import('./faulty-fs')).faultyFs(await real()));
import { constants, statSync as stat } from 'node:fs';
import type * as Fsp from 'node:fs/promises';

export const hooks = {
  /** Names of folders whose final mode fails. */
  failMode: new Set<string>(),
  /** Each file made by a download, with the mode its folder had then. */
  made: [] as { folder: string; mode: number; name: string }[],
  /** Runs once, right after the next check (lstat) of a path that ends in the key. */
  afterCheck: new Map<string, () => void>(),
  /**
   * System calls that fail, by the call and the name they are given ("link
   * a", "unlink .a.*.replaced" for a file set aside, "unlink .*.download"
   * for a download's record), with their codes.
   */
  fail: new Map<string, string>(),
  /** Runs once, right after the next mkdir of a path that ends in the key. */
  afterMake: new Map<string, () => void>(),
  /** Runs just before a folder's final mode fails. */
  beforeModeFails: null as (() => Promise<void>) | null,
  /** Names of folders whose next open fails, with the code it fails with. */
  failOpen: new Map<string, string>(),
  /** Ends of paths whose next check (lstat) fails, with the code it fails with. */
  failCheck: new Map<string, string>(),
  /** Names of folders whose handles, opened from now on, fail every close (once really closed) with EIO. */
  failClose: new Set<string>(),
  /** Runs once, right after the next file made whose name is the key (".z.*.new-download" for one written beside z). */
  afterCreate: new Map<string, () => void>(),
  /** Names of folders whose next handle fails its first stat with the code given. */
  failStat: new Map<string, string>(),
  /** Told of each check (lstat) as it has answered, and of each mkdir as it is called. */
  called: null as ((syscall: 'lstat' | 'mkdir', path: string) => void) | null,
};

/** Clears every hook, for the next test. */
export function resetHooks(): void {
  hooks.failMode.clear();
  hooks.made.length = 0;
  hooks.afterCheck.clear();
  hooks.beforeModeFails = null;
  hooks.failOpen.clear();
  hooks.failCheck.clear();
  hooks.afterMake.clear();
  hooks.fail.clear();
  hooks.failClose.clear();
  hooks.failStat.clear();
  hooks.afterCreate.clear();
  hooks.called = null;
}

/** The name at the end of `at`, a download's id in it made "*" (".a.*.replaced"). */
const nameOf = (at: string) =>
  at
    .slice(at.lastIndexOf('/') + 1)
    .replace(/\.q[0-9a-f]{8}-\d+\./, '.*.')
    .replace(/^\.q[0-9a-f]{8}\.download$/, '.*.download');

/** A system error as the file-system module makes it. */
const systemError = (code: string, syscall: string, path: string) =>
  Object.assign(new Error(`${code}: failed here, ${syscall} '${path}'`), {
    code,
    errno: -5,
    syscall,
    path,
  });

/** `real` with its calls open to the hooks. */
export function faultyFs(real: typeof Fsp) {
  const open = (async (...args: Parameters<typeof real.open>) => {
    const at = String(args[0]);
    const code = hooks.failOpen.get(at.slice(at.lastIndexOf('/') + 1));
    if (code && typeof args[1] === 'number' && args[1] & constants.O_DIRECTORY) {
      hooks.failOpen.delete(at.slice(at.lastIndexOf('/') + 1));
      throw systemError(code, 'open', at);
    }
    const handle = await real.open(...args);
    // The download's own record of the folders it makes is not one of its files.
    if (
      typeof args[1] === 'number' &&
      args[1] & constants.O_CREAT &&
      !/\.q[0-9a-f]{8}\.download$/.test(at)
    )
      hooks.made.push({
        folder: at.slice(0, at.lastIndexOf('/')),
        mode: stat(at.slice(0, at.lastIndexOf('/'))).mode & 0o7777,
        name: at.slice(at.lastIndexOf('/') + 1),
      });
    const name = at.slice(at.lastIndexOf('/') + 1);
    const then = hooks.afterCreate.get(nameOf(at));
    if (then && typeof args[1] === 'number' && args[1] & constants.O_CREAT) {
      hooks.afterCreate.delete(nameOf(at));
      then();
    }
    if (typeof args[1] === 'number' && args[1] & constants.O_DIRECTORY) {
      if (hooks.failClose.has(name)) {
        const close = handle.close.bind(handle);
        handle.close = async () => {
          await close();
          throw systemError('EIO', 'close', at);
        };
      }
      const code = hooks.failStat.get(name);
      if (code) {
        hooks.failStat.delete(name);
        const stat = handle.stat.bind(handle);
        handle.stat = (async () => {
          handle.stat = stat;
          throw systemError(code, 'fstat', at);
        }) as typeof handle.stat;
      }
    }
    if (handle && hooks.failMode.size) {
      const held = await real.realpath(at).catch(() => at);
      if (hooks.failMode.has(held.slice(held.lastIndexOf('/') + 1))) {
        handle.chmod = async () => {
          const before = hooks.beforeModeFails;
          hooks.beforeModeFails = null;
          await before?.();
          throw Object.assign(new Error(`EPERM: operation not permitted, fchmod`), {
            code: 'EPERM',
            errno: -1,
            syscall: 'fchmod',
          });
        };
      }
    }
    return handle;
  }) as typeof real.open;
  const lstat = (async (...args: Parameters<typeof real.lstat>) => {
    for (const [end, code] of hooks.failCheck) {
      if (!String(args[0]).endsWith(end)) continue;
      hooks.failCheck.delete(end);
      throw systemError(code, 'lstat', String(args[0]));
    }
    try {
      return await real.lstat(...args);
    } finally {
      hooks.called?.('lstat', String(args[0]));
      for (const [end, swap] of hooks.afterCheck) {
        if (!String(args[0]).endsWith(end)) continue;
        hooks.afterCheck.delete(end);
        swap();
      }
    }
  }) as typeof real.lstat;
  /** A call that fails where `hooks.fail` names its system call and the end of its path. */
  const failing = <F extends (...args: never[]) => Promise<unknown>>(call: F, syscall: string): F =>
    (async (...args: Parameters<F>) => {
      const at = String(args[0]);
      const code = hooks.fail.get(`${syscall} ${nameOf(at)}`);
      if (code) throw systemError(code, syscall, at);
      return call(...args);
    }) as F;
  const link = failing(real.link, 'link');
  const unlink = failing(real.unlink, 'unlink');
  const mkdir = (async (...args: Parameters<typeof real.mkdir>) => {
    hooks.called?.('mkdir', String(args[0]));
    const made = await real.mkdir(...args);
    for (const [end, then] of hooks.afterMake) {
      if (!String(args[0]).endsWith(end)) continue;
      hooks.afterMake.delete(end);
      then();
    }
    return made;
  }) as typeof real.mkdir;
  return {
    ...real,
    open,
    lstat,
    mkdir,
    link,
    unlink,
    default: { ...real, open, lstat, mkdir, link, unlink },
  };
}
