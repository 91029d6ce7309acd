import { describe, expect, it } from 'vitest';
import { mb, meterPercent, startLogPath } from '../../src/lib/format';
import { pixelIcons } from '../../src/lib/art';

describe('download progress', () => {
  it.each([
    { record: { done: 52_400_000, total: 150_000_000 }, text: '52 MB', meter: 34.933 },
    { record: { done: 300, total: 100 }, text: '0 MB', meter: 100 },
    { record: { done: 5_000_000, total: 0 }, text: '5 MB', meter: null },
    { record: { done: 1_500_000, total: null }, text: '2 MB', meter: null },
    { record: { done: null, total: 10 }, text: null, meter: null },
  ])('$record', ({ record, text, meter }) => {
    if (text !== null) expect(mb(record.done as number)).toBe(text);
    const got = meterPercent(record);
    if (meter === null) expect(got).toBeNull();
    else expect(got).toBeCloseTo(meter, 2);
  });
});

describe('start log', () => {
  const started = [{ step: 'prepare' }, { step: 'check' }, { step: 'start' }];
  it.each([
    {
      name: 'in the data folder once the server was started',
      dir: '/home/me/.local/share/dev.quarnvale.desktop',
      steps: started,
      want: '/home/me/.local/share/dev.quarnvale.desktop/quarnvale-up.log',
    },
    {
      name: 'a trailing slash is not doubled',
      dir: '/data/',
      steps: started,
      want: '/data/quarnvale-up.log',
    },
    {
      name: 'a Windows folder keeps its separator',
      dir: 'C:\\Users\\me\\AppData',
      steps: started,
      want: 'C:\\Users\\me\\AppData\\quarnvale-up.log',
    },
    {
      name: 'the name alone when the folder is not known',
      dir: undefined,
      steps: started,
      want: 'quarnvale-up.log',
    },
    {
      name: 'none when the install was refused before the start',
      dir: '/data',
      steps: [{ step: 'check' }, { step: 'install' }],
      want: null,
    },
    { name: 'none before any step', dir: '/data', steps: [], want: null },
  ])('$name', ({ dir, steps, want }) => {
    expect(startLogPath(dir, steps)).toBe(want);
  });
});

describe('pixel icons', () => {
  it('stay inside the 12 × 12 grid', () => {
    for (const [name, runs] of Object.entries(pixelIcons)) {
      for (const [x, y, w] of runs) {
        expect({ name, ok: x >= 0 && y >= 0 && y < 12 && w > 0 && x + w <= 12 }).toEqual({
          name,
          ok: true,
        });
      }
    }
    expect(Object.keys(pixelIcons)).toHaveLength(13);
  });

  it.each([
    ['new', 10],
    ['stop', 8],
    ['start', 10],
    ['more', 6],
    ['chevron', 8],
    ['snapshot', 21],
    ['fork', 15],
    ['sleep', 11],
    ['wake', 20],
    ['rest', 16],
    ['link', 15],
    ['plug', 12],
    ['copy', 18],
  ] as const)('%s is drawn in %i runs, no cell twice', (name, count) => {
    const runs = pixelIcons[name];
    expect(runs).toHaveLength(count);
    const cells = runs.flatMap(([x, y, w]) => Array.from({ length: w }, (_, i) => `${x + i},${y}`));
    expect(new Set(cells).size).toBe(cells.length);
  });
});
