// Pixel art of the 16 x 13 sandbox-state pips, and the CSS block of
// components/bundle.css that carries them as data URIs.
// `node brand-tests/pips.mjs` prints the block; pips.test.ts checks that the
// sheet still holds exactly what this file draws.

const COLOURS = {
  K: '#0b1150',
  B: '#f58f1f',
  b: '#c0620a',
  t: '#ffb75a',
  d: '#1a1f5c',
  L: '#fff5d6',
  R: '#ff4a26',
  r: '#c62a0b',
  P: '#9440ff',
  p: '#5e1fb8',
  W: '#ffffff',
  Z: '#4df2d9',
  T: '#fff0c2',
  X: '#ff2d55',
  S: '#ffe135',
};

const W = 16,
  H = 13;

function grid() {
  const g = Array.from({ length: H }, () => Array(W).fill(null));
  const dot = (c, x, y) => {
    if (x >= 0 && x < W && y >= 0 && y < H) g[y][x] = c;
  };
  const rect = (c, x0, y0, x1, y1) => {
    for (let y = y0; y <= y1; y++) for (let x = x0; x <= x1; x++) dot(c, x, y);
  };
  const dots = (c, pts) => pts.forEach(([x, y]) => dot(c, x, y));
  return { g, dot, rect, dots };
}

// The box, standing on row 11, doorway on the right.
function box(s, { door = true, top = 3 } = {}) {
  s.rect('B', 1, top, 10, 11);
  s.rect('t', 1, top, 10, top + 1);
  s.rect('b', 1, top + 2, 10, top + 2);
  s.rect('b', 5, top, 6, top + 2);
  s.rect('b', 10, top, 10, 11);
  s.rect('L', 2, top + 3, 4, top + 5);
  s.dot('K', 3, top + 4);
  if (door) {
    s.rect('d', 6, 6, 10, 11);
    s.rect('K', 6, 6, 10, 6);
  }
}

function crab(s) {
  s.rect('R', 7, 8, 12, 10);
  s.rect('r', 7, 10, 12, 10);
  s.dots('R', [
    [8, 6],
    [8, 7],
    [11, 6],
    [11, 7],
  ]);
  s.dots('W', [
    [8, 4],
    [8, 5],
    [11, 4],
    [11, 5],
  ]);
  s.rect('P', 13, 6, 14, 8);
  s.rect('p', 13, 9, 14, 9);
  s.dots('r', [
    [7, 11],
    [9, 11],
    [11, 11],
    [12, 11],
  ]);
}

const eyesHigh = (s) =>
  s.dots('W', [
    [7, 7],
    [7, 8],
    [9, 7],
    [9, 8],
  ]);
const eyesLow = (s) =>
  s.dots('W', [
    [7, 9],
    [7, 10],
    [9, 9],
    [9, 10],
  ]);

export const PIPS = {
  empty: (s) => box(s),
  peek: (s) => {
    box(s);
    s.dots('W', [
      [6, 9],
      [6, 10],
      [8, 9],
      [8, 10],
    ]);
  },
  running: (s) => {
    box(s);
    crab(s);
  },
  starting: (s) => {
    box(s);
    eyesHigh(s);
  },
  restoring: (s) => {
    box(s);
    eyesHigh(s);
  },
  creating: (s) => {
    box(s);
    eyesLow(s);
  },
  sleeping: (s) => {
    box(s);
    s.dots('W', [
      [7, 9],
      [9, 9],
    ]);
    s.rect('Z', 12, 0, 15, 0);
    s.dot('Z', 14, 1);
    s.dot('Z', 13, 2);
    s.rect('Z', 12, 3, 15, 3);
  },
  stopped: (s) => box(s),
  resting: (s) => {
    box(s, { door: false });
    s.rect('T', 1, 4, 10, 4);
    s.rect('T', 5, 3, 6, 11);
  },
  failed: (s) => {
    box(s);
    s.dots('X', [
      [7, 7],
      [9, 7],
      [8, 8],
      [7, 9],
      [9, 9],
    ]);
  },
  offline: (s) => {
    box(s);
    eyesHigh(s);
    s.dots('X', [
      [12, 0],
      [14, 0],
      [13, 1],
      [12, 2],
      [14, 2],
    ]);
  },
  snapshotting: (s) => {
    box(s);
    crab(s);
    s.dots('S', [
      [13, 0],
      [12, 1],
      [13, 1],
      [14, 1],
      [13, 2],
    ]);
  },
  moving: (s) => {
    box(s, { door: false, top: 2 });
    s.rect('K', 1, 11, 10, 11);
    s.dots('r', [
      [2, 11],
      [4, 11],
      [6, 11],
      [8, 11],
    ]);
    s.dots('W', [
      [12, 4],
      [12, 5],
      [14, 4],
      [14, 5],
    ]);
  },
  queued: (s) => {
    box(s);
    s.dots('L', [
      [6, 9],
      [8, 9],
      [10, 9],
    ]);
  },
  deleting: (s) => {
    s.rect('B', 1, 8, 10, 11);
    s.rect('t', 1, 8, 10, 8);
    s.rect('b', 10, 8, 10, 11);
    s.rect('d', 6, 9, 10, 11);
  },
};

// Every empty cell beside a colour (other than the outline and the doorway) becomes outline.
function outline(g) {
  const add = [];
  for (let y = 0; y < H; y++)
    for (let x = 0; x < W; x++) {
      if (g[y][x]) continue;
      const n = [g[y][x - 1], g[y][x + 1], g[y - 1]?.[x], g[y + 1]?.[x]];
      if (n.some((c) => c && c !== 'K' && c !== 'd')) add.push([x, y]);
    }
  add.forEach(([x, y]) => {
    g[y][x] = 'K';
  });
  return g;
}

export function cells(name) {
  const s = grid();
  PIPS[name](s);
  return outline(s.g);
}

export function svg(name, title) {
  const g = cells(name);
  const paths = Object.keys(COLOURS)
    .map((c) => {
      let d = '';
      for (let y = 0; y < H; y++) {
        for (let x = 0; x < W; x++) {
          if (g[y][x] !== c || g[y][x - 1] === c) continue;
          let w = 1;
          while (g[y][x + w] === c) w++;
          d += `M${x} ${y}h${w}v1h-${w}z`;
        }
      }
      return d ? `<path fill="${COLOURS[c]}" d="${d}"/>` : '';
    })
    .join('');
  return (
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 13" width="16" height="13" shape-rendering="crispEdges">` +
    `<title>Sandbox ${title}</title>${paths}</svg>`
  );
}

export const uri = (name, title) =>
  `url("data:image/svg+xml;base64,${Buffer.from(svg(name, title)).toString('base64')}")`;

export const STATES = [
  'running',
  'starting',
  'restoring',
  'creating',
  'sleeping',
  'stopped',
  'resting',
  'failed',
  'offline',
  'snapshotting',
  'moving',
  'queued',
  'deleting',
];
export const ALTERNATING = ['starting', 'creating', 'restoring'];

export const BEGIN = '/* pips: generated by brand-tests/pips.mjs */';
export const END = '/* end of pips */';

export function css() {
  const out = [BEGIN];
  out.push(
    `.qv-pip { --qv-pip: ${uri('empty', 'unknown')}; --qv-pip-peek: ${uri('peek', 'peeking')}; }`,
  );
  for (const s of STATES) {
    out.push(
      `.qv-pip[data-state="${s}"], .qv-status[data-state="${s}"] .qv-pip { --qv-pip: ${uri(s, s)}; }`,
    );
  }
  // a pip's own known state beats the enclosing chip's
  for (const s of STATES)
    out.push(`.qv-status .qv-pip.qv-pip[data-state="${s}"] { --qv-pip: ${uri(s, s)}; }`);
  out.push(END);
  return out.join('\n');
}

// Puts the generated block into a sheet's text, in place of the old block
// (or of the /* @@PIPS@@ */ marker).
export function splice(sheet) {
  const a = sheet.indexOf(BEGIN),
    b = sheet.indexOf(END);
  if (a >= 0 && b > a) return sheet.slice(0, a) + css() + sheet.slice(b + END.length);
  if (sheet.includes('/* @@PIPS@@ */')) return sheet.replace('/* @@PIPS@@ */', css());
  throw new Error('bundle.css has neither a pips block nor the @@PIPS@@ marker');
}

if (import.meta.url === `file://${process.argv[1]}`) {
  if (process.argv[2] === '--write') {
    const { readFileSync, writeFileSync } = await import('node:fs');
    const file = new URL('../brand/components/bundle.css', import.meta.url);
    writeFileSync(file, splice(readFileSync(file, 'utf8')));
  } else console.log(css());
}
