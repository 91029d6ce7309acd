// Pixel art drawn by the page itself: the mascot of the wordmark, the name's
// letters and the 12 × 12 icons. Each picture is a list of one-cell-high runs.

export type Run = [x: number, y: number, w: number];

export function runsToPath(runs: Run[]): string {
  return runs.map(([x, y, w]) => `M${x} ${y}h${w}v1h${-w}z`).join('');
}

/** Runs of a character grid, one list per colour letter; '.' is empty. */
export function gridRuns(rows: string[], dx = 0, dy = 0): Map<string, Run[]> {
  const out = new Map<string, Run[]>();
  rows.forEach((row, y) => {
    let x = 0;
    while (x < row.length) {
      const c = row[x];
      let w = 1;
      while (row[x + w] === c) w++;
      if (c !== '.') {
        if (!out.has(c)) out.set(c, []);
        out.get(c)!.push([x + dx, y + dy, w]);
      }
      x += w;
    }
  });
  return out;
}

export const MASCOT_COLOURS: Record<string, string> = {
  K: '#0b1150',
  B: '#f58f1f',
  b: '#c0620a',
  t: '#ffb75a',
  L: '#fff5d6',
  R: '#ff4a26',
  r: '#c62a0b',
  d: '#1a1f5c',
  W: '#ffffff',
  P: '#9440ff',
};

// 16 × 12: an orange box with a pale label, a red crab looking out of its
// right half, a purple claw at the edge.
export const MASCOT = [
  '........KKK.KKK.',
  '.......KWWdKWWdK',
  '.......KWWWKWWWK',
  'KKKKKKKKKRKKRKKK',
  'KttttttKRRRRRRKP',
  'KBBBBBBKRRRRRRPP',
  'KBLLLBBKRRRRRRKP',
  'KBLLLBBKrrrrrrKP',
  'KBBBBBBKrrrrrrK.',
  'KBBBBBBBBBBBBbK.',
  'KbbbbbbbbbbbbbK.',
  'KKKKKKKKKKKKKKK.',
];

// Lower-case pixel letters, rows 1 to 10 of the wordmark (x-height rows 3-8).
const LETTERS: Record<string, string[]> = {
  q: ['', '', '.#####', '##..##', '##..##', '##..##', '.#####', '....##', '....##', '....##'],
  u: ['', '', '##..##', '##..##', '##..##', '##..##', '######', '.#####', '', ''],
  a: ['', '', '#####.', '....##', '.#####', '##..##', '##..##', '.#####', '', ''],
  r: ['', '', '##.###', '#####.', '##....', '##....', '##....', '##....', '', ''],
  n: ['', '', '#####.', '######', '##..##', '##..##', '##..##', '##..##', '', ''],
  v: ['', '', '##...##', '##...##', '##...##', '.##.##.', '.##.##.', '..###..', '', ''],
  l: ['##.', '##.', '##.', '##.', '##.', '##.', '##.', '.##', '', ''],
  e: ['', '', '.####.', '##..##', '######', '##....', '##...#', '.#####', '', ''],
};
const WIDTHS: Record<string, number> = { q: 6, u: 6, a: 6, r: 6, n: 6, v: 7, l: 3, e: 6 };

/** The name's runs, from unit 19, letters one unit apart. */
export function nameRuns(name = 'quarnvale'): Run[] {
  const runs: Run[] = [];
  let x = 19;
  for (const ch of name) {
    const rows = LETTERS[ch] ?? [];
    const grid = rows.map((r) => r.replace(/#/g, 'X').padEnd(WIDTHS[ch] ?? 6, '.'));
    for (const r of gridRuns(grid, x, 1).get('X') ?? []) runs.push(r);
    x += (WIDTHS[ch] ?? 6) + 1;
  }
  return runs;
}

function rows(from: number, to: number, x: number, w: number): Run[] {
  const out: Run[] = [];
  for (let y = from; y <= to; y++) out.push([x, y, w]);
  return out;
}

export const pixelIcons: Record<string, Run[]> = {
  new: [...rows(1, 4, 5, 2), [1, 5, 10], [1, 6, 10], ...rows(7, 10, 5, 2)],
  stop: rows(2, 9, 2, 8),
  start: [1, 3, 5, 7, 8, 8, 7, 5, 3, 1].map((w, i): Run => [2, i + 1, w]),
  more: [
    [1, 5, 2],
    [5, 5, 2],
    [9, 5, 2],
    [1, 6, 2],
    [5, 6, 2],
    [9, 6, 2],
  ],
  chevron: [
    [1, 3, 2],
    [9, 3, 2],
    [2, 4, 2],
    [8, 4, 2],
    [3, 5, 2],
    [7, 5, 2],
    [4, 6, 4],
    [5, 7, 2],
  ],
  // A camera: a 4-wide top over a 10-wide body, with a round lens ringed by
  // a gap and a 2 × 2 pupil in its middle.
  snapshot: [
    [4, 1, 4],
    [1, 2, 10],
    [1, 3, 3],
    [8, 3, 3],
    [1, 4, 2],
    [4, 4, 4],
    [9, 4, 2],
    [1, 5, 2],
    [4, 5, 1],
    [7, 5, 1],
    [9, 5, 2],
    [1, 6, 2],
    [4, 6, 1],
    [7, 6, 1],
    [9, 6, 2],
    [1, 7, 2],
    [4, 7, 4],
    [9, 7, 2],
    [1, 8, 3],
    [8, 8, 3],
    [1, 9, 10],
  ],
  // Two prongs that slant together into one stem.
  fork: [
    ...rows(1, 3, 1, 2),
    ...rows(1, 3, 9, 2),
    [2, 4, 2],
    [8, 4, 2],
    [3, 5, 2],
    [7, 5, 2],
    ...rows(6, 10, 5, 2),
  ],
  sleep: [
    [3, 1, 3],
    [2, 2, 2],
    [1, 3, 2],
    [1, 4, 2],
    [1, 5, 2],
    [1, 6, 2],
    [1, 7, 3],
    [2, 8, 6],
    [3, 9, 4],
    [8, 2, 3],
    [9, 3, 1],
  ],
  wake: [
    [5, 0, 2],
    [5, 1, 2],
    [1, 1, 2],
    [9, 1, 2],
    [2, 2, 2],
    [8, 2, 2],
    [4, 4, 4],
    [4, 5, 4],
    [4, 6, 4],
    [4, 7, 4],
    [0, 5, 2],
    [10, 5, 2],
    [0, 6, 2],
    [10, 6, 2],
    [2, 9, 2],
    [8, 9, 2],
    [1, 10, 2],
    [9, 10, 2],
    [5, 10, 2],
    [5, 11, 2],
  ],
  rest: [
    [1, 1, 10],
    [1, 2, 10],
    [1, 3, 1],
    [10, 3, 1],
    [1, 4, 1],
    [4, 4, 4],
    [10, 4, 1],
    ...([5, 6, 7, 8] as number[]).flatMap((y): Run[] => [
      [1, y, 1],
      [10, y, 1],
    ]),
    [1, 9, 10],
  ],
  link: [
    [6, 1, 5],
    [9, 2, 2],
    [8, 3, 3],
    [7, 4, 2],
    [10, 4, 1],
    [6, 5, 2],
    [1, 3, 4],
    [1, 4, 1],
    [1, 5, 1],
    [1, 6, 1],
    [1, 7, 1],
    [1, 8, 1],
    [1, 9, 1],
    [1, 10, 9],
    [9, 7, 1],
  ],
  plug: [
    [3, 1, 2],
    [7, 1, 2],
    [3, 2, 2],
    [7, 2, 2],
    [2, 3, 8],
    [2, 4, 8],
    [2, 5, 8],
    [3, 6, 6],
    [4, 7, 4],
    [5, 8, 2],
    [5, 9, 2],
    [5, 10, 2],
  ],
  copy: [
    [1, 1, 7],
    [1, 2, 1],
    [7, 2, 1],
    [1, 3, 1],
    [1, 4, 1],
    [1, 5, 1],
    [1, 6, 1],
    [1, 7, 3],
    [4, 4, 7],
    [4, 5, 1],
    [10, 5, 1],
    [4, 6, 1],
    [10, 6, 1],
    [4, 7, 1],
    [10, 7, 1],
    [4, 8, 1],
    [10, 8, 1],
    [4, 9, 7],
  ],
};

export const pixelIconPaths: Record<string, string> = Object.fromEntries(
  Object.entries(pixelIcons).map(([name, runs]) => [name, runsToPath(runs)]),
);
