/** Byte counts as whole megabytes of 1,000,000 bytes. */
export function mb(bytes: number): string {
  return `${Math.round(bytes / 1_000_000)} MB`;
}

export const layerLabels: Record<string, string> = {
  native: 'this machine',
  lima: 'Linux VM (Lima)',
  wsl: 'WSL2',
};

export const pages: { key: string; label: string }[] = [
  { key: 'sandboxes', label: 'Sandboxes' },
  { key: 'agents', label: 'Agents' },
  { key: 'machine', label: 'This machine' },
];

/** Fill of the download meter in per cent, or null when no meter shows. */
export function meterPercent(
  record: { done?: number | null; total?: number | null } | undefined,
): number | null {
  if (!record || !record.total || record.done === undefined || record.done === null) return null;
  return Math.min(100, (100 * record.done) / record.total);
}

export const START_LOG = 'quarnvale-up.log';

/**
 * Where the failed start's log is, or null when the attempt never got to
 * start the server (an install that was refused, a download that failed):
 * the log is written from the "start" step on. The path is the data folder
 * (`dataDir` of host_info) with the log's name; the name alone when the
 * folder is not known.
 */
export function startLogPath(dataDir: unknown, steps: readonly { step: string }[]): string | null {
  if (!steps.some((s) => s.step === 'start')) return null;
  if (typeof dataDir !== 'string' || dataDir === '') return START_LOG;
  const sep = dataDir.includes('\\') && !dataDir.includes('/') ? '\\' : '/';
  return dataDir.replace(/[\\/]+$/, '') + sep + START_LOG;
}
