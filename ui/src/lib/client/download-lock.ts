// Downloads into one target take their last moves (the new files into their
// places, the modes, the files set aside removed) and their undo in turn: each
// checks what a name holds and then moves or removes it, and another download
// between those two steps would lose its file, or have its file put back over.
// The lock is a folder in the target, taken with mkdir and kept fresh while
// held, so it holds across processes and users; one that a killed holder left
// goes stale and is taken over. A target this user may not write to (only
// folders in it) has it in the system's temporary folder instead, named by the
// target's identity: there it keeps out this user's other downloads.
import { QuarnvaleError } from './errors';
import { platform } from './local-paths';

/** The lock's name in its target. */
export const LOCK_NAME = '.quarnvale-downloads.lock';

/** A lock not kept fresh for this long is a killed holder's. */
const STALE_MS = 10_000;

/** The longest wait between two tries while another download holds the lock. */
const MOST_WAIT_MS = 250;

export interface TargetLock {
  /** Fails once the lock was lost (taken over as stale while held): a move after that is no longer in turn. */
  check(): void;
  release(): Promise<void>;
}

/** The codes of a lock the target will not hold for this user. */
const NOT_HERE = new Set(['EACCES', 'EPERM', 'EROFS']);

/**
 * Takes the lock of the target whose caller's path is `target` (and whose
 * identity is `id`), made at `at`, the lock's path through the folder held
 * open; waits while another download holds it. One that cannot be made
 * otherwise fails at once.
 */
export async function lockTarget(
  target: string,
  at: string,
  id: { dev: number; ino: number },
): Promise<TargetLock> {
  const { path, os } = platform();
  return takeLock(target, at).catch((error: NodeJS.ErrnoException) => {
    if (!NOT_HERE.has(error.code ?? '')) throw error;
    return takeLock(target, path.join(os.tmpdir(), `quarnvale-downloads-${id.dev}-${id.ino}.lock`));
  });
}

async function takeLock(target: string, at: string): Promise<TargetLock> {
  const { lock } = await import('proper-lockfile');
  let lost: Error | null = null;
  const options = {
    lockfilePath: at,
    realpath: false,
    stale: STALE_MS,
    onCompromised: (error: Error) => void (lost = error),
  };
  for (let wait = 10; ; wait = Math.min(wait * 2, MOST_WAIT_MS)) {
    try {
      const release = await lock(target, options);
      return {
        check() {
          if (lost)
            throw new QuarnvaleError(
              0,
              'file_interrupted',
              `${target}: the lock that keeps other downloads out was lost (${(lost as Error).message})`,
            );
        },
        release: () => (lost ? Promise.resolve() : release()),
      };
    } catch (error) {
      if ((error as NodeJS.ErrnoException).code !== 'ELOCKED') throw error;
      await new Promise((resolve) => setTimeout(resolve, wait));
    }
  }
}
