import { describe, expect, it } from 'vitest';
import { loadBrand } from './fake-dom';

const { Q } = loadBrand();

const colours = (pose: Record<string, unknown>) =>
  new Set(Q.frame(pose).map((c: [number, number, string]) => c[2]));
const at = (pose: Record<string, unknown>, x: number, y: number) =>
  Q.frame(pose).find((c: [number, number, string]) => c[0] === x && c[1] === y)?.[2] ?? null;

describe('frame', () => {
  it('is memoised per pose, whatever the order of its members', () => {
    expect(Q.frame({ out: 1, eye: 'closed' })).toBe(Q.frame({ eye: 'closed', out: 1 }));
    expect(Q.frame({})).toBe(Q.frame({ out: 3, eye: 'open', legs: 0 }));
  });

  // Faults are gathered and asserted once: an assertion per cell made this test the slowest of
  // the suite, over its time limit on a busy machine.
  it('stays on the 36 x 26 grid with one colour per cell', () => {
    const off: string[] = [];
    const unknown: string[] = [];
    const twice: string[] = [];
    for (const name of Object.keys(Q.ANIM)) {
      for (const f of Q.ANIM[name].frames) {
        const seen = new Set<string>();
        for (const [x, y, c] of Q.frame(f)) {
          if (!(x >= 0 && x < 36 && y >= 0 && y < 26)) off.push(`${name} ${x},${y}`);
          if (Q.SPRITE[c] === undefined) unknown.push(`${name} ${c}`);
          if (seen.has(`${x},${y}`)) twice.push(`${name} ${x},${y}`);
          seen.add(`${x},${y}`);
        }
      }
    }
    expect({ off, unknown, twice }).toEqual({ off: [], unknown: [], twice: [] });
  });

  it.each([
    ['crab out', {}, ['R', 'r', 'P', 'p', 'W', 'd'], ['T', 'X']],
    ['empty doorway', { out: 0 }, ['B', 'd', 'L'], ['R', 'W', 'P']],
    ['eyes in the doorway', { out: 1 }, ['W', 'r'], ['R', 'P']],
    ['half out', { out: 2 }, ['R', 'P', 'p'], []],
    ['taped shut', { tape: true }, ['T'], ['d', 'R', 'W']],
    ['X eyes', { eye: 'x' }, ['X'], []],
    ['no eyes', { out: 1, eye: 'none' }, [], ['W']],
    ['no label', { out: 0, label: false }, [], ['L']],
  ])('%s', (_n, pose, has, lacks) => {
    const c = colours(pose);
    for (const k of has) expect(c.has(k), `has ${k}`).toBe(true);
    for (const k of lacks) expect(c.has(k), `lacks ${k}`).toBe(false);
  });

  it('draws eyes, looks and claws where the art puts them', () => {
    expect(at({}, 16, 13)).toBe('K'); // pupil
    expect(at({ look: -1 }, 15, 13)).toBe('K');
    expect(at({ eye: 'closed' }, 15, 12)).not.toBe('W');
    expect(at({ eye: 'closed' }, 15, 13)).toBe('W');
    expect(at({ eye: 'wide' }, 15, 11)).toBe('W');
    expect(at({ claw: 2 }, 22, 18)).toBe('R'); // raised claw's arm
    expect(at({}, 22, 17)).toBe('P'); // open claw, lower jaw row
    expect(at({ claw: 3 }, 29, 17)).toBe('P'); // shut claw fills the gap
    expect(at({}, 29, 17)).not.toBe('P');
    expect(at({ out: 1, dots: 2 }, 25, 1)).toBe('K');
    expect(at({ out: 1, dots: 2 }, 31, 1)).toBe('L');
    expect(at({ out: 1, antenna: 1 }, 6, 0)).toBe('L');
    expect(at({ out: 1, antenna: 2 }, 4, 0)).toBe('X');
  });

  it('outlines every coloured cell with K, never the doorway', () => {
    const cells = Q.frame({});
    const map = new Map(cells.map(([x, y, c]: [number, number, string]) => [`${x},${y}`, c]));
    for (const [x, y, c] of cells) {
      if (c === 'K' || c === 'd') continue;
      for (const [dx, dy] of [
        [1, 0],
        [-1, 0],
        [0, 1],
        [0, -1],
      ]) {
        const nx = x + dx,
          ny = y + dy;
        if (nx < 0 || ny < 0 || nx >= 36 || ny >= 26) continue;
        expect(map.has(`${nx},${ny}`), `neighbour of ${x},${y}`).toBe(true);
      }
    }
  });

  it('moves legs and feet with their frame', () => {
    expect(at({ legs: 0 }, 13, 23)).toBe('r');
    expect(at({ legs: 2 }, 15, 23)).toBe('r');
    expect(at({ legs: -1 }, 13, 23)).not.toBe('r');
    expect(at({ out: 1, under: 0 }, 4, 23)).toBe('r');
    expect(at({ out: 1, under: 1 }, 5, 23)).toBe('r');
  });
});

describe('animation table', () => {
  it.each([
    ['walk', 8, true, 4],
    ['scuttle', 16, true, 4],
    ['idle', 8, true, 16],
    ['look', 4, true, 6],
    ['wave', 8, true, 10],
    ['snap', 10, true, 8],
    ['hide', 14, false, 4],
    ['peek', 8, false, 8],
    ['starting', 6, true, 6],
    ['sleep', 2, true, 2],
    ['rest', 1, true, 1],
    ['stopped', 1, true, 1],
    ['failed', 12, true, 12],
    ['moving', 8, true, 4],
    ['queued', 3, true, 6],
    ['offline', 2, true, 4],
    ['dangle', 12, true, 4],
  ])('%s: %i fps, loop %s, %i frames', (name, fps, loop, n) => {
    expect(Q.ANIM[name]).toMatchObject({ fps, loop });
    expect(Q.ANIM[name].frames.length).toBe(n);
  });

  it('exposes the global with its version and palettes', () => {
    expect(Q.version).toBe('3.1.0');
    expect(Object.keys(Q.TIMES)).toEqual(['deep', 'day', 'dusk', 'night']);
    expect(Q.TIMES.night.star).toBe('#C9D6FF');
    expect(Q.TIMES.deep.star).toBeNull();
    expect(typeof Q.Scene).toBe('function');
    expect(typeof Q.Player).toBe('function');
  });
});
