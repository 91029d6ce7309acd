// What the live tab makes of the metrics stream: the charts it draws, the
// time of each record and the points each chart keeps.

export interface MetricChart {
  key: string;
  label: string;
  unit: string;
  colour: string;
  scale: number;
}

export const metricCharts: readonly MetricChart[] = [
  { key: 'cpuCores', label: 'cpu', unit: 'cores', colour: '--coral', scale: 1 },
  { key: 'memoryBytes', label: 'memory', unit: 'MiB', colour: '--sea', scale: 1 / 1_048_576 },
  { key: 'dataUsedBytes', label: 'disk', unit: 'MiB', colour: '--kraft', scale: 1 / 1_048_576 },
  { key: 'networkRxBytes', label: 'network in', unit: 'KiB', colour: '--glass', scale: 1 / 1_024 },
];

export const WAITING_TEXT = 'waiting for the first sample (one per heartbeat)';
export const MAX_POINTS = 240;
export const WINDOW_SECONDS = 120;
export const ROOM_SECONDS = 5;

/** One chart's points: sample times in seconds and the scaled values, always of equal length. */
export interface Series {
  times: number[];
  values: number[];
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/**
 * The time of a metrics record in seconds since the epoch, or null. The
 * metrics' own `at` wins; otherwise the record's `at`, a database-style
 * timestamp ("2025-01-02 03:04:05+01"), is brought into a form Date reads.
 */
export function sampleTime(record: unknown): number | null {
  if (!isObject(record)) return null;
  const m = record.metrics;
  let text: string | null = null;
  if (isObject(m) && typeof m.at === 'string') text = m.at;
  else if (typeof record.at === 'string') {
    text = record.at.replace(' ', 'T');
    if (/[+-]\d\d$/.test(text)) text += ':00';
  }
  if (text === null) return null;
  const ms = Date.parse(text);
  return Number.isNaN(ms) ? null : ms / 1000;
}

/**
 * Takes one record into the charts' state. Answers null when the record is
 * skipped (no metrics or no readable time); otherwise the indexes of the
 * charts that got a point and so need a redraw. `latest` gets the scaled
 * value of every metric, null where the record has none.
 */
export function applySample(
  record: unknown,
  latest: (number | null)[],
  series: Series[],
): number[] | null {
  const time = sampleTime(record);
  const m = isObject(record) ? record.metrics : undefined;
  if (!isObject(m) || time === null) return null;
  const changed: number[] = [];
  metricCharts.forEach((chart, i) => {
    const raw = m[chart.key];
    const value = typeof raw === 'number' && Number.isFinite(raw) ? raw * chart.scale : null;
    latest[i] = value;
    if (value === null) return;
    const s = series[i];
    s.times.push(time);
    s.values.push(value);
    if (s.times.length > MAX_POINTS) {
      s.times.shift();
      s.values.shift();
    }
    changed.push(i);
  });
  return changed;
}

/** The bar's reading of a metric: "12.35 MiB", or "unknown". */
export function latestText(value: number | null, unit: string): string {
  return value === null ? 'unknown' : `${value.toFixed(2)} ${unit}`;
}

/** The visible x range: 120 s up to the newest sample and 5 s of room after it. */
export function timeWindow(newest: number): [number, number] {
  return [newest - WINDOW_SECONDS, newest + ROOM_SECONDS];
}

export function chartWidth(containerWidth: number): number {
  return Math.max(240, containerWidth - 16);
}

export function noSamplesText(label: string): string {
  return `No ${label} samples from quarnvale for this sandbox yet.`;
}

/**
 * The y axis's tick labels: as many decimals as the tick step needs, so
 * small values do not all read "0" (at most six).
 */
export function axisValues(ticks: readonly number[], step: number): string[] {
  const decimals =
    step > 0 && Number.isFinite(step) ? Math.min(6, Math.max(0, -Math.floor(Math.log10(step)))) : 0;
  return ticks.map((t) => (t === null || t === undefined ? '' : t.toFixed(decimals)));
}

/**
 * Width of the y axis for its labels: the widest label, the tick marks and
 * the gaps, so no label is cut at the chart's left edge.
 */
export function axisWidth(labelWidths: readonly number[]): number {
  const widest = labelWidths.length ? Math.max(...labelWidths) : 0;
  return Math.ceil(widest) + AXIS_TICKS_AND_GAPS;
}
export const AXIS_TICKS_AND_GAPS = 20;

/** The time axis's labels: the wall-clock time to the second, in the user's locale. */
export function timeFormat(locales?: string | string[]): Intl.DateTimeFormat {
  return new Intl.DateTimeFormat(locales, {
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
  });
}

/**
 * The width of the widest label `format` writes, as `measure` finds it. A
 * label is as wide as its hour part (with the day period, where the locale
 * has one) plus its minutes plus its seconds, so the widest is the widest
 * hour with the widest minutes in both places: every hour of the day, then
 * every minute (and second alike) at that hour. The locale's own digits and
 * words are what gets measured, 84 labels rather than a day's 86,400.
 */
export function widestTimeLabel(
  format: Intl.DateTimeFormat,
  measure: (text: string) => number,
): number {
  const width = (hour: number, minute: number) =>
    measure(format.format(new Date(2000, 0, 1, hour, minute, minute)));
  let hour = 0;
  let widest = width(0, 0);
  for (let h = 1; h < 24; h++) {
    const w = width(h, 0);
    if (w > widest) [hour, widest] = [h, w];
  }
  for (let m = 1; m < 60; m++) widest = Math.max(widest, width(hour, m));
  return widest;
}

/** Clear space between two neighbouring time labels, in px. */
export const TIME_LABEL_GAP = 16;

/**
 * The time axis's settings for labels up to `widest` px wide: ticks at
 * least a label and a gap apart, and room right of the plot for half of the
 * newest label, which centres on its tick.
 */
export function timeAxisLayout(widest: number): { space: number; room: number } {
  return { space: Math.ceil(widest) + TIME_LABEL_GAP, room: Math.ceil(widest / 2) };
}
