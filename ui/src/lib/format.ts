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
export function meterPercent(record: { done?: number | null; total?: number | null } | undefined): number | null {
  if (!record || !record.total || record.done === undefined || record.done === null) return null;
  return Math.min(100, (100 * record.done) / record.total);
}
