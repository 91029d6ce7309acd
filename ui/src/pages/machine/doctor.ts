// Reads the doctor's report loosely: its shape belongs to the server program.

export interface TierRow {
  name: string;
  state: boolean | null;
  reason: string;
  action: string;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null;
}

function text(value: unknown): string {
  if (value === undefined || value === null) return '';
  if (typeof value === 'string') return value;
  if (typeof value === 'object') return JSON.stringify(value);
  return String(value);
}

function firstPresent(record: Record<string, unknown>, keys: string[]): string {
  for (const key of keys) {
    const v = record[key];
    if (v !== undefined && v !== null) return text(v);
  }
  return '';
}

function row(name: string, value: unknown): TierRow {
  const record: Record<string, unknown> = isObject(value) && !Array.isArray(value) ? value : {};
  let state: boolean | null = null;
  for (const key of ['on', 'available', 'enabled']) {
    if (typeof record[key] === 'boolean') {
      state = record[key] as boolean;
      break;
    }
  }
  return {
    name,
    state,
    reason: firstPresent(record, ['reason', 'evidence', 'because']),
    action: firstPresent(record, ['action', 'enable']),
  };
}

/** One row per isolation tier, in the order the doctor wrote them. */
export function doctorRows(answer: unknown): TierRow[] {
  if (!isObject(answer) || Array.isArray(answer)) return [];
  const source = answer.tiers ?? answer.capabilities;
  if (!isObject(source)) return [];
  if (Array.isArray(source)) {
    return source.map((element) =>
      row(isObject(element) && !Array.isArray(element) ? text(element.name) : '', element),
    );
  }
  return Object.entries(source).map(([name, value]) => row(name, value));
}

export function layerSentence(layer: string | undefined): string {
  if (layer === 'native') return 'quarnvale runs on this Linux machine as your own user.';
  if (layer === 'lima') return 'quarnvale runs in a Linux VM the app made with Lima.';
  return 'quarnvale runs in the app’s own WSL2 distribution.';
}

export function readyText(readyMs: number): string {
  return `Ready in ${(readyMs / 1000).toFixed(1)} s this launch.`;
}

export function stateBadge(state: boolean | null): { text: string; running: boolean } {
  if (state === true) return { text: 'on', running: true };
  if (state === false) return { text: 'off', running: false };
  return { text: 'unknown', running: false };
}
