import { describe, expect, it } from 'vitest';
import type { SandboxView } from '../../src/lib/client';
import {
  allowedActions,
  detailEyebrow,
  endpointCount,
  filterSandboxes,
  keptEndpoints,
  NAME_PATTERN,
  previewTitle,
  randomBoxName,
  rowMeta,
  sceneList,
  statusOf,
  terminalKept,
  withEndpoint,
  type TabKey,
} from '../../src/pages/sandboxes/logic';
import {
  exitStatus,
  leaveKey,
  rowLineHeight,
  sessionEnded,
} from '../../src/pages/sandboxes/terminal';

const boxes: SandboxView[] = [
  { id: 'sb-aaaa1111', name: 'web', state: 'running', isolation: 'process' },
  { id: 'sb-bbbb2222', name: 'db', state: 'stopped', isolation: 'container' },
  { id: 'sb-cccc3333', name: '', state: 'sleeping' },
  { id: 'sb-dddd4444', name: 'runner', state: 'failed', isolation: 'wasm' },
];

describe('sandbox list', () => {
  it.each([
    ['', ['sb-aaaa1111', 'sb-bbbb2222', 'sb-cccc3333', 'sb-dddd4444']],
    ['run', ['sb-aaaa1111', 'sb-dddd4444']], // the running state, and a name
    ['Run', []], // case-sensitive
    ['wasm', ['sb-dddd4444']], // the tier
    ['cccc', ['sb-cccc3333']], // the id
    ['undefined', []], // a missing tier is empty text, not "undefined"
    ['zzz', []],
  ])('filter %j keeps %j', (filter, ids) => {
    expect(filterSandboxes(boxes, filter).map((s) => s.id)).toEqual(ids);
  });

  it('scene shows the six newest, with the id for a nameless one', () => {
    const nine = Array.from({ length: 9 }, (_, i) => ({
      id: `sb-${i}`,
      name: i === 1 ? '' : `n${i}`,
      state: 'running',
    }));
    const scene = sceneList(nine);
    expect(scene.map((r) => r.data.id)).toEqual(['sb-0', 'sb-1', 'sb-2', 'sb-3', 'sb-4', 'sb-5']);
    expect(scene[1]).toEqual({ name: 'sb-1', state: 'running', data: { id: 'sb-1' } });
  });

  it('row line: short id and tier, or "tier unknown"', () => {
    expect(rowMeta(boxes[0])).toBe('sb-aaaa1 · process');
    expect(rowMeta(boxes[2])).toBe('sb-cccc3 · tier unknown');
  });
});

describe('new-sandbox name', () => {
  it.each([
    [0.123456789, `box-${(0.123456789).toString(36).slice(2, 6)}`],
    [0.5, 'box-i'], // 0.5 is 0.i in base 36: fewer digits
    [0, 'box-'],
  ])('random %s gives %s', (r, want) => {
    expect(randomBoxName(() => r)).toBe(want);
  });

  it.each([
    ['box-1', true],
    ['0box', true],
    ['Box-1', false],
    ['-box', false],
    ['box_1', false],
    ['box 1', false],
  ])('pattern on %j: %s', (name, ok) => {
    // The browser matches the pattern against the whole value with the v flag.
    expect(new RegExp(`^(?:${NAME_PATTERN})$`, 'v').test(name)).toBe(ok);
  });
});

describe('sandbox detail', () => {
  it.each([
    ['running', ['stop', 'sleep', 'rest']],
    ['sleeping', ['wake', 'stop', 'rest']],
    ['stopped', ['start', 'rest']],
    ['resting', ['start']],
    ['failed', ['start']],
    ['creating', []],
    ['starting', []],
    ['deleting', []],
    ['constructor', []], // not a table key, whatever objects inherit
    [undefined, []],
  ])('%s allows %j', (state, actions) => {
    expect(allowedActions(state)).toEqual(actions);
  });

  it.each([
    ['stop', 'starting', 'stopping'],
    ['wake', 'restoring', 'waking'],
    ['sleep', 'starting', 'going to sleep'],
    ['snapshot', 'snapshotting', 'snapshotting'],
    ['delete', 'deleting', 'deleting'],
  ] as const)('while %s runs the status is %s / %s', (action, pip, word) => {
    expect(statusOf(boxes[0], action)).toEqual({ pip, word });
  });

  it('status follows the list, "creating" when the record has none', () => {
    expect(statusOf(boxes[1], '')).toEqual({ pip: 'stopped', word: 'stopped' });
    expect(statusOf({ id: 'x' }, '')).toEqual({ pip: 'creating', word: 'creating' });
  });

  it.each([
    [
      { id: 'sb-12345678abc', node: 'abcdef123456', guarantees: { a: true, b: false, c: true } },
      'sb-12345 · node abcdef12 · a, c',
    ],
    [{ id: 'sb-12345678abc', guarantees: { a: false } }, 'sb-12345'],
    [{ id: 'sb-1', node: 42 as unknown as string }, 'sb-1 · node 42'],
    // A node the record holds is printed even when it is empty; only an absent one is left out.
    [{ id: 'sb-1', node: '' }, 'sb-1 · node '],
    [{ id: 'sb-1', node: 0 as unknown as string }, 'sb-1 · node 0'],
    [{ id: 'sb-1', node: null as unknown as string, guarantees: { a: true } }, 'sb-1 · a'],
    [{ id: 'sb-1', node: undefined, guarantees: { a: true } }, 'sb-1 · a'],
    [{ id: 'sb-1', guarantees: 'yes' as unknown as Record<string, boolean> }, 'sb-1'],
  ])('eyebrow of %j', (view, want) => {
    expect(detailEyebrow(view)).toBe(want);
  });

  it.each([
    [{ id: 'a' }, null],
    [{ id: 'a', endpoints: [] }, null],
    [{ id: 'a', endpoints: [{}, {}] }, 2],
    [{ id: 'a', endpoints: 'x' as unknown as unknown[] }, null],
  ])('preview count of %j is %s', (view, want) => {
    expect(endpointCount(view)).toBe(want);
  });
});

describe('preview tab', () => {
  it('keeps endpoints that have a URL; a missing port is empty text', () => {
    const answer = [
      { port: 3000, url: 'http://a/3000/' },
      { port: 4000 },
      { url: 'http://a/x/' },
      null,
      'junk',
      { port: 5000, url: '' },
    ];
    expect(keptEndpoints(answer)).toEqual([
      { port: 3000, url: 'http://a/3000/' },
      { port: '', url: 'http://a/x/' },
    ]);
    expect(keptEndpoints({ endpoints: [] })).toEqual([]);
    expect(keptEndpoints(undefined)).toEqual([]);
  });

  it('lists an exposed URL once however often it is exposed', () => {
    let list = withEndpoint([], 3000, 'http://a/3000/');
    list = withEndpoint(list, 3000, 'http://a/3000/');
    list = withEndpoint(list, 8080, 'http://a/8080/');
    expect(list).toEqual([
      { port: 3000, url: 'http://a/3000/' },
      { port: 8080, url: 'http://a/8080/' },
    ]);
  });

  it('titles a preview window with the name and port', () => {
    expect(previewTitle({ id: 'sb-1', name: 'web' }, 8080)).toBe('web · :8080');
    expect(previewTitle({ id: 'sb-1', name: '' }, 3000)).toBe('sb-1 · :3000');
  });
});

describe('terminal status', () => {
  it.each([
    [{ type: 'exit', result: { code: 0 } }, 'exit 0'],
    [{ type: 'exit', result: { code: 130 } }, 'exit 130'],
    [{ type: 'exit', result: {} }, 'exit '],
    [{ type: 'exit' }, 'exit '],
    [{ type: 'exit', result: { code: null } }, 'exit '],
  ])('%j gives %j', (frame, want) => {
    expect(exitStatus(frame)).toBe(want);
  });
});

describe('terminal session across tabs', () => {
  // Each case walks the detail through (tab, listed state, session ended) steps; the column is whether a terminal lives after each.
  it.each([
    {
      name: 'opens on its tab and survives Preview, Live and Events',
      steps: [
        ['terminal', 'running', false],
        ['preview', 'running', false],
        ['live', 'running', false],
        ['events', 'running', false],
        ['terminal', 'running', false],
      ],
      want: [true, true, true, true, true],
    },
    {
      name: 'is not opened behind another tab',
      steps: [
        ['preview', 'running', false],
        ['live', 'running', false],
        ['terminal', 'running', false],
      ],
      want: [false, false, true],
    },
    {
      name: 'closes when the sandbox stops, even behind another tab',
      steps: [
        ['terminal', 'running', false],
        ['preview', 'running', false],
        ['preview', 'stopped', false],
        ['preview', 'running', false],
        ['terminal', 'running', false],
      ],
      want: [true, true, false, false, true],
    },
    {
      name: 'waits for a sandbox that is not running yet',
      steps: [
        ['terminal', 'starting', false],
        ['terminal', 'running', false],
      ],
      want: [false, true],
    },
    // The detail reports the session's end; a new terminal reports a live session again.
    {
      name: 'an ended session stays on its tab, goes with the next tab, and comes back new',
      steps: [
        ['terminal', 'running', false],
        ['terminal', 'running', true],
        ['live', 'running', true],
        ['terminal', 'running', true],
        ['terminal', 'running', false],
        ['live', 'running', false],
      ],
      want: [true, true, false, true, true, true],
    },
    {
      name: 'a session that ends behind another tab goes at once',
      steps: [
        ['terminal', 'running', false],
        ['events', 'running', false],
        ['events', 'running', true],
        ['terminal', 'running', true],
      ],
      want: [true, true, false, true],
    },
  ] as { name: string; steps: [TabKey, string, boolean][]; want: boolean[] }[])(
    '$name',
    ({ steps, want }) => {
      let kept = false;
      expect(
        steps.map(([tab, state, ended]) => (kept = terminalKept(kept, tab, state, ended))),
      ).toEqual(want);
    },
  );
});

describe('session ended', () => {
  it.each([
    ['connecting', false],
    ['pty', false],
    ['exit 0', true],
    ['exit ', true],
    ['closed', true],
    ['failed', true],
  ])('%j: %j', (status, want) => {
    expect(sessionEnded(status)).toBe(want);
  });
});

describe('terminal rows', () => {
  // xterm's own arithmetic: device cell = floor(ceil(font height × dpr) × lineHeight).
  it.each([
    { font: 15, dpr: 1 },
    { font: 16.5, dpr: 1 },
    { font: 17, dpr: 1 },
    { font: 15.2, dpr: 2 },
    { font: 15.2, dpr: 1.25 },
    { font: 13, dpr: 3 },
  ])('rows are 20 px apart for a $font px font at $dpr device pixels per px', ({ font, dpr }) => {
    const device = Math.ceil(font * dpr);
    const lineHeight = rowLineHeight(device / dpr, 20);
    expect(lineHeight).toBeGreaterThanOrEqual(1);
    expect(Math.floor(device * lineHeight) / dpr).toBe(20);
  });

  it('a font taller than a row, or no measure yet, keeps line height 1', () => {
    expect(rowLineHeight(24, 20)).toBe(1);
    expect(rowLineHeight(0, 20)).toBe(1);
  });
});

describe('the keys that leave the terminal', () => {
  // The web view hands Ctrl+Shift+Tab over without a key name; the physical key still counts.
  it.each([
    { key: 'Tab', code: 'Tab', ctrl: true, shift: false, alt: false, want: 'on' },
    { key: 'Tab', code: 'Tab', ctrl: true, shift: true, alt: false, want: 'back' },
    { key: 'Unidentified', code: 'Tab', ctrl: true, shift: true, alt: false, want: 'back' },
    { key: 'Tab', code: 'Tab', ctrl: false, shift: false, alt: false, want: null },
    { key: 'Tab', code: 'Tab', ctrl: false, shift: true, alt: false, want: null },
    { key: 'Tab', code: 'Tab', ctrl: true, shift: false, alt: true, want: null },
    { key: 'i', code: 'KeyI', ctrl: true, shift: false, alt: false, want: null },
  ])(
    '$key ($code) ctrl=$ctrl shift=$shift alt=$alt → $want',
    ({ key, code, ctrl, shift, alt, want }) => {
      const event = {
        key,
        code,
        ctrlKey: ctrl,
        shiftKey: shift,
        altKey: alt,
        metaKey: false,
      } as KeyboardEvent;
      expect(leaveKey(event)).toBe(want);
    },
  );
});
