// Folders a test file makes in the system's temporary folder, removed after
// its tests, whatever modes the tests left on what is inside them.
import { chmodSync, lstatSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll } from 'vitest';

const made: string[] = [];

/** Opens every folder below `dir` to its owner, so what is in it can be removed. */
function openUp(dir: string): void {
  chmodSync(dir, 0o700);
  for (const name of readdirSync(dir)) {
    const at = join(dir, name);
    if (lstatSync(at).isDirectory()) openUp(at);
  }
}

afterAll(() => {
  for (const dir of made.splice(0)) {
    try {
      rmSync(dir, { recursive: true, force: true });
    } catch {
      openUp(dir);
      rmSync(dir, { recursive: true, force: true });
    }
  }
});

/** A new folder "qv-<name>-XXXXXX" in the system's temporary folder, removed after the file's tests. */
export function tempDir(name: string): string {
  const dir = mkdtempSync(join(tmpdir(), `qv-${name}-`));
  made.push(dir);
  return dir;
}
