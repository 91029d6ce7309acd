import { describe, expect, it } from 'vitest';
import {
  applySample,
  axisValues,
  latestText,
  MAX_POINTS,
  metricCharts,
  sampleTime,
  TIME_LABEL_GAP,
  timeAxisLayout,
  timeFormat,
  timeWindow,
  widestTimeLabel,
  type Series,
} from '../../src/pages/sandboxes/live/metrics';

const fresh = () => ({
  latest: metricCharts.map(() => null as number | null),
  series: metricCharts.map((): Series => ({ times: [], values: [] })),
});
const t = (iso: string) => Date.parse(iso) / 1000;

describe('time of a metrics record', () => {
  it.each([
    [
      'metrics carry their own time',
      { at: '2025-01-02 09:00:00+00', metrics: { at: '2025-01-02T03:04:05Z' } },
      t('2025-01-02T03:04:05Z'),
    ],
    [
      'record time with an hour offset',
      { at: '2025-01-02 03:04:05+01', metrics: {} },
      t('2025-01-02T03:04:05+01:00'),
    ],
    [
      'record time with a full offset',
      { at: '2025-01-02 03:04:05.5+05:30', metrics: {} },
      t('2025-01-02T03:04:05.5+05:30'),
    ],
    [
      'metrics time that is not text falls back',
      { at: '2025-01-02 03:04:05+00', metrics: { at: 17 } },
      t('2025-01-02T03:04:05Z'),
    ],
    ['no time at all', { metrics: {} }, null],
    ['unreadable time', { at: 'yesterday-ish', metrics: {} }, null],
    ['not a record', 'hello', null],
  ])('%s', (_name, record, want) => {
    expect(sampleTime(record)).toBe(want);
  });
});

describe('taking samples into the charts', () => {
  it('scales each metric and keeps the latest value', () => {
    const { latest, series } = fresh();
    const changed = applySample(
      {
        at: '2025-01-02 03:04:05+00',
        metrics: {
          cpuCores: 0.5,
          memoryBytes: 4_194_304,
          dataUsedBytes: 1_048_576,
          networkRxBytes: 2048,
        },
      },
      latest,
      series,
    );
    expect(changed).toEqual([0, 1, 2, 3]);
    expect(metricCharts.map((c, i) => latestText(latest[i], c.unit))).toEqual([
      '0.50 cores',
      '4.00 MiB',
      '1.00 MiB',
      '2.00 KiB',
    ]);
    expect(series[1]).toEqual({ times: [t('2025-01-02T03:04:05Z')], values: [4] });
  });

  it('a metric that goes missing reads unknown while the others go on', () => {
    const { latest, series } = fresh();
    const m = { cpuCores: 1, memoryBytes: 0, dataUsedBytes: 0, networkRxBytes: 1024 };
    applySample({ at: '2025-01-02 03:04:05+00', metrics: m }, latest, series);
    const changed = applySample(
      {
        at: '2025-01-02 03:04:06+00',
        metrics: { ...m, networkRxBytes: undefined, cpuCores: 'lots' },
      },
      latest,
      series,
    );
    expect(changed).toEqual([1, 2]);
    expect(latest[0]).toBeNull();
    expect(latest[3]).toBeNull();
    expect(latestText(latest[3], 'KiB')).toBe('unknown');
    // what was drawn stays drawn
    expect(series[3].values).toEqual([1]);
    expect(series[1].values).toEqual([0, 0]);
  });

  it.each([
    ['no metrics', { at: '2025-01-02 03:04:05+00' }],
    ['metrics that are not an object', { at: '2025-01-02 03:04:05+00', metrics: 3 }],
    ['an unreadable time', { at: 'soon', metrics: { cpuCores: 1 } }],
  ])('a record with %s changes nothing', (_name, record) => {
    const { latest, series } = fresh();
    latest[0] = 7;
    expect(applySample(record, latest, series)).toBeNull();
    expect(latest[0]).toBe(7);
    expect(series.every((s) => s.times.length === 0)).toBe(true);
  });

  it('keeps the newest 240 points and a window ending 5 s after the newest', () => {
    const { latest, series } = fresh();
    for (let i = 0; i <= MAX_POINTS; i++)
      applySample(
        { metrics: { at: new Date(1_700_000_000_000 + i * 1000).toISOString(), cpuCores: i } },
        latest,
        series,
      );
    expect(series[0].times.length).toBe(240);
    expect(series[0].values.length).toBe(240);
    expect(series[0].values[0]).toBe(1);
    const newest = series[0].times.at(-1)!;
    expect(newest).toBe(1_700_000_240);
    expect(timeWindow(newest)).toEqual([newest - 120, newest + 5]);
  });
});

describe('y axis labels', () => {
  it.each([
    { ticks: [0, 50, 100], step: 50, want: ['0', '50', '100'] },
    { ticks: [0, 0.5, 1], step: 0.5, want: ['0.0', '0.5', '1.0'] },
    { ticks: [0, 0.002, 0.004], step: 0.002, want: ['0.000', '0.002', '0.004'] },
    { ticks: [1, 2], step: 0, want: ['1', '2'] },
  ])('ticks $ticks at step $step read $want', ({ ticks, step, want }) => {
    expect(axisValues(ticks, step)).toEqual(want);
  });
});

describe('time axis', () => {
  // The axis's mono face at 11 px: every character is as wide as the next.
  const mono = (text: string) => [...text].length * 6.6;
  // A face whose digits differ in width (8 the widest) and whose letters are wider still.
  const proportional = (text: string) =>
    [...text].reduce(
      (w, c) =>
        w + (/\p{Nd}/u.test(c) ? 5 + ((Number(c) || 0) % 9) * 0.4 : /\p{L}/u.test(c) ? 9 : 3),
      0,
    );

  /** The widest of all 86,400 labels of a day, the hard way. */
  function widestOfTheDay(format: Intl.DateTimeFormat, measure: (text: string) => number): number {
    let widest = 0;
    for (let s = 0; s < 86_400; s++) {
      widest = Math.max(
        widest,
        measure(
          format.format(
            new Date(2000, 0, 1, Math.floor(s / 3600), Math.floor(s / 60) % 60, s % 60),
          ),
        ),
      );
    }
    return widest;
  }

  it('keeps ticks a 12-hour label and a gap apart', () => {
    const format = timeFormat('en-US');
    expect(format.format(new Date(2000, 0, 1, 23, 35, 30))).toBe('11:35:30 PM');
    const label = mono('11:35:30 PM');
    const { space, room } = timeAxisLayout(widestTimeLabel(format, mono));
    expect(space).toBeGreaterThanOrEqual(label + TIME_LABEL_GAP);
    // Half the newest label fits right of the plot.
    expect(room).toBeGreaterThanOrEqual(label / 2);
    // A 24-hour locale's labels are shorter, and so is its spacing.
    expect(timeAxisLayout(widestTimeLabel(timeFormat('de-DE'), mono)).space).toBeLessThan(space);
  });

  it.each(['en-US', 'de-DE', 'ar-EG'])(
    'finds the widest label of the day in %s, whatever its digits and words',
    (locale) => {
      const format = timeFormat(locale);
      for (const measure of [mono, proportional])
        expect(widestTimeLabel(format, measure)).toBe(widestOfTheDay(format, measure));
    },
  );
});
