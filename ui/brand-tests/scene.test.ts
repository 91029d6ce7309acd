import { describe, expect, it } from 'vitest';
import { isDeepStrictEqual } from 'node:util';
import { element, loadBrand, run } from './fake-dom';

function scene(
  opts: Record<string, unknown> = {},
  size = [400, 200],
  data: Record<string, string> = {},
) {
  const { Q, doc } = loadBrand();
  const el = element(doc, size[0], size[1], data);
  const s = Q.Scene(el, { still: true, ...opts });
  const events: string[] = [];
  s.on((name: string) => events.push(name));
  return { Q, s, el, events };
}

const layout = (s: any) =>
  JSON.stringify({
    stars: s.stars,
    clouds: s.cloudsL,
    glints: s.glints,
    shells: s.shells,
    grain: Array.from(s.grain),
  });

describe('scene size', () => {
  it.each([
    [100, 50, 4, 40, 30],
    [102, 51, 3, 40, 30],
    [400, 200, 4, 100, 50],
    [401, 201, 4, 101, 51],
    [0, 0, 4, 40, 30],
  ])('%ix%i CSS px at px %i is %ix%i scene px', (cw, ch, px, w, h) => {
    const { s } = scene({ px, crabs: 0 }, [cw, ch]);
    expect([s.w, s.h]).toEqual([w, h]);
    expect([s.canvas.width, s.canvas.height]).toEqual([w, h]);
    expect(s.canvas.style.width).toBe(w * px + 'px');
  });

  it('follows the element on resize and keeps crabs on the sand', () => {
    const { s, el } = scene({ px: 4, crabs: 3 }, [800, 400]);
    el.clientWidth = 200;
    el.clientHeight = 160;
    s.resize();
    expect([s.w, s.h]).toEqual([50, 40]);
    for (const c of s.crabs) {
      expect(c.x).toBeLessThanOrEqual(s.w - 10);
      expect(c.y).toBeLessThanOrEqual(s.h - 2);
    }
  });
});

describe('layout generator', () => {
  it('seed 0 is seed 7, and the same size and seed give the same layout', () => {
    const a = scene({ seed: 0, time: 'night' }).s;
    const b = scene({ seed: 7, time: 'night' }).s;
    const c = scene({ time: 'night' }).s;
    const d = scene({ seed: 8, time: 'night' }).s;
    expect(layout(a)).toBe(layout(b));
    expect(layout(c)).toBe(layout(b));
    expect(layout(d)).not.toBe(layout(b));
    expect(a.crabs.map((k: any) => [k.x, k.y, k.dir])).toEqual(
      b.crabs.map((k: any) => [k.x, k.y, k.dir]),
    );
  });

  it('counts stars, glints and shells from the size', () => {
    const { s } = scene({ time: 'night' }, [800, 400]);
    expect(s.stars.length).toBe(Math.ceil((s.w * s.skyH) / 140));
    expect(s.glints.length).toBe(Math.ceil((s.w * (s.shoreY - s.skyH)) / 40));
    expect(s.shells.length).toBe(Math.ceil(s.w / 30));
    expect(s.cloudsL.length).toBe(4);
  });
});

describe('options', () => {
  it('take opts first, then data attributes, then defaults', () => {
    const { s } = scene({ px: 2, sky: undefined }, [400, 200], {
      px: '5',
      sky: '0.3',
      labels: '',
      nowander: 'x',
      'fade-bottom': '#102030',
      names: ' a, b ,, c ',
    });
    expect(s.opts).toMatchObject({
      px: 2,
      sky: 0.3,
      labels: true,
      wander: false,
      fade: '#102030',
      names: ['a', 'b', 'c'],
      time: 'deep',
      max: 9,
    });
    // names set the crab count when crabs is not given
    expect(s.crabs.map((c: any) => c.name)).toEqual(['a', 'b', 'c']);
  });

  it.each([
    ['px', 0, 4],
    ['seed', 0, 7],
    ['max', 0, 9],
    ['crabs', 0, 0],
    ['px', 'junk', 4],
  ])('%s given as %s counts as %s', (key, given, want) => {
    expect(scene({ [key]: given }).s.opts[key]).toBe(want);
  });

  it('an unknown time uses deep colours', () => {
    const a = scene({ time: 'noon' }).s;
    const b = scene({ time: 'deep' }).s;
    expect(a.pal.sky).toEqual(b.pal.sky);
    expect(a.pal.name).toBe('other');
  });

  it('rejects a missing element with a clear error', () => {
    const { Q } = loadBrand();
    expect(() => Q.Scene(null)).toThrow(/needs an element/);
  });
});

describe('sync', () => {
  it('first call places crabs at once, in their states, with no drop and no create event', () => {
    const { s, events } = scene({ crabs: 0, labels: true });
    const out = s.sync([
      { name: 'a', state: 'running' },
      { name: 'b', state: 'sleeping', data: 42 },
    ]);
    expect(out.map((c: any) => [c.name, c.mode, s.state(c)])).toEqual([
      ['a', 'idle', 'running'],
      ['b', 'sleep', 'sleeping'],
    ]);
    expect(out[1].data).toBe(42);
    expect(out.every((c: any) => c.alt === 0)).toBe(true);
    expect(events).not.toContain('create');
  });

  it.each([
    ['sleeping', 'sleep', 'sleeping'],
    ['failed', 'fail', 'failed'],
    ['running', 'idle', 'running'],
    ['starting', 'idle', 'running'],
  ])('a later new name drops in, bounces, peeks and then shows %s', (state, mode, word) => {
    const { s, events } = scene({ crabs: 0 });
    s.sync([{ name: 'a', state: 'running' }]);
    const [, c] = s.sync([
      { name: 'a', state: 'running' },
      { name: 'new', state },
    ]);
    expect(events).toContain('create');
    expect(c.mode).toBe('drop');
    expect(s.state(c)).toBe('creating');
    expect(c.alt).toBeGreaterThanOrEqual(70);
    expect(c.alt).toBeLessThanOrEqual(90);
    let bounced = false;
    let peeked = false;
    run(s, 6, () => {
      if (c.mode === 'drop' && c.vy < 0) bounced = true;
      if (c.mode === 'peek') peeked = true;
    });
    expect(bounced).toBe(true);
    expect(peeked).toBe(true);
    if (word === 'running') expect(s.state(c)).toBe('running');
    else expect(c.mode).toBe(mode);
    expect(c.want).toBeNull();
  });

  it('a name that leaves the list walks into the sea, washes away and emits delete', () => {
    const { s, events } = scene({ crabs: 0, labels: true });
    const [gone] = s.sync([
      { name: 'gone', state: 'running' },
      { name: 'stay', state: 'running' },
    ]);
    s.sync([{ name: 'stay', state: 'running' }]);
    expect(gone.mode).toBe('leave');
    expect(events).toContain('delete-start');
    let washed = false;
    run(s, 30, () => {
      if (gone.mode === 'wash') washed = true;
    });
    expect(washed).toBe(true);
    expect(events).toContain('delete');
    expect(s.find('gone')).toBeNull();
    expect(gone.tag).toBeNull();
    expect(s.crabs.map((c: any) => c.name)).toEqual(['stay']);
  });

  it('a name that comes back while its crab is leaving takes its state again', () => {
    const { s } = scene({ crabs: 0 });
    const [c] = s.sync([{ name: 'x', state: 'running' }]);
    s.sync([]);
    run(s, 0.5);
    expect(['leave', 'wash']).toContain(c.mode);
    const [again] = s.sync([{ name: 'x', state: 'running' }]);
    expect(again).toBe(c);
    expect(c.mode).toBe('peek');
    expect(c.sink).toBe(0);
    run(s, 2);
    expect(s.state(c)).toBe('running');
  });

  it('stops at max crabs and leaves the extra rows out of the result', () => {
    const { s } = scene({ crabs: 0, max: 9 }, [1200, 300]);
    const rows = Array.from({ length: 12 }, (_, i) => ({ name: 'n' + i, state: 'running' }));
    const out = s.sync(rows);
    expect(out.map((c: any) => c.name)).toEqual(rows.slice(0, 9).map((r) => r.name));
    expect(s.crabs.length).toBe(9);
  });

  it('keeps a new state as wanted while the crab is still dropping', () => {
    const { s } = scene({ crabs: 0 });
    s.sync([]);
    const [c] = s.sync([{ name: 'a', state: 'running' }]);
    s.sync([{ name: 'a', state: 'queued' }]);
    expect(c.mode).toBe('drop');
    expect(c.want).toBe('queued');
    run(s, 6);
    expect(c.mode).toBe('queued');
  });

  it.each([
    ['not a list', null],
    ['a row without a name', [{ name: 'ok', state: 'running' }, { state: 'running' }]],
    ['a row that is not an object', ['a']],
  ])('refuses %s and changes nothing', (_label, list) => {
    const { s } = scene({ crabs: 0 });
    s.sync([{ name: 'keep', state: 'sleeping' }]);
    const before = JSON.stringify(s.crabs.map((c: any) => [c.name, c.mode]));
    expect(() => s.sync(list)).toThrow(TypeError);
    expect(JSON.stringify(s.crabs.map((c: any) => [c.name, c.mode]))).toBe(before);
  });
});

describe('set', () => {
  const words = [
    'creating',
    'starting',
    'restoring',
    'sleeping',
    'stopped',
    'resting',
    'failed',
    'queued',
    'offline',
    'moving',
    'snapshotting',
    'deleting',
  ];

  it.each(words)('puts an idle crab in %s', (w) => {
    const { s, events } = scene({ crabs: 1 });
    const c = s.crabs[0];
    expect(s.set(c, w)).toBe(c);
    expect(s.state(c)).toBe(w);
    expect(events.length).toBe(1);
    // the same word again changes nothing
    s.set(c.name, w);
    expect(events.length).toBe(1);
  });

  it.each([
    ['offline', 'online'],
    ['sleeping', 'wake'],
    ['stopped', 'start'],
    ['resting', 'start'],
  ])('running after %s peeks out with %s, then waves and idles', (from, event) => {
    const { s, events } = scene({ crabs: 1, wander: false });
    const c = s.crabs[0];
    s.set(c, from);
    s.set(c, 'running');
    expect(events.at(-1)).toBe(event);
    expect(c.mode).toBe('peek');
    run(s, 1.2);
    expect(c.mode).toBe('idle');
    expect(c.anim).toBe('wave');
  });

  it('restoring on an idle crab shows the eyes in the doorway and its tag says restoring', () => {
    const { s, events } = scene({ crabs: 1, labels: true });
    const c = s.crabs[0];
    s.set(c, 'restoring');
    expect([c.mode, c.word, c.anim]).toEqual(['hold', 'restoring', 'starting']);
    expect(events).toEqual(['restoring']);
    s.draw();
    expect(c.tag.getAttribute('data-state')).toBe('restoring');
    expect(c.tag.textContent).toBe(c.name);
  });

  it('a stopped crab hides first (4 frames at 14 fps); a sleeping one shuts its eyes at once', () => {
    const { Q, s } = scene({ crabs: 2 });
    const [a, b] = s.crabs;
    s.set(a, 'stopped');
    s.set(b, 'sleeping');
    expect(a.anim).toBe('hide');
    expect(Q.ANIM.hide.frames.length).toBe(4);
    expect(Q.ANIM.hide.fps).toBe(14);
    expect(b.anim).toBe('sleep');
    expect(Q.ANIM.sleep.frames[0].eye).toBe('closed');
    for (let i = 0; i < 6; i++) s.step(1 / 24);
    expect(a.anim).toBe('hide');
    run(s, 0.5);
    expect(a.anim).toBe('stopped');
  });

  it('an unknown word or crab changes nothing', () => {
    const { s, events } = scene({ crabs: 1 });
    const c = s.crabs[0];
    s.set(c, 'exploded');
    expect(s.state(c)).toBe('running');
    expect(s.set('nobody', 'sleeping')).toBeNull();
    expect(events).toEqual([]);
  });
});

describe('events and counts', () => {
  it('passes counts by state word to listeners', () => {
    const { s } = scene({ crabs: 0 });
    const seen: any[] = [];
    s.on((name: string, c: any, counts: any) => seen.push([name, c.name, counts]));
    s.sync([
      { name: 'a', state: 'running' },
      { name: 'b', state: 'sleeping' },
      { name: 'c', state: 'failed' },
    ]);
    const [, , last] = seen.at(-1);
    expect(last).toEqual({
      running: 1,
      sleeping: 1,
      total: 3,
      by: { running: 1, sleeping: 1, failed: 1 },
    });
  });

  it('a throwing listener does not stop the others', () => {
    const { s } = scene({ crabs: 1 });
    const got: string[] = [];
    const orig = console.error;
    console.error = () => {};
    try {
      s.on(() => {
        throw new Error('boom');
      });
      s.on((n: string) => got.push(n));
      s.sleep(s.crabs[0]);
    } finally {
      console.error = orig;
    }
    expect(got).toEqual(['sleep']);
  });

  it('create, fork and rename respect max and names', () => {
    const { s, events } = scene({ crabs: 0, max: 2, labels: true });
    const a = s.create();
    expect(a.name).toBe('box-7a2');
    const b = s.fork(a, 50, 60);
    expect(b).not.toBeNull();
    expect(s.create()).toBeNull();
    expect(s.fork(a, 10, 10)).toBeNull();
    s.rename(a, 'renamed');
    expect(a.tag.textContent).toBe('renamed');
    expect(events).toEqual(['create', 'fork', 'rename']);
  });
});

describe('drawing', () => {
  it('fades the last row wholly into the fade colour, and the first into fadeTop', () => {
    const { s, el } = scene({ fade: '#0A1150', fadeTop: '#FF0000', crabs: 2 });
    s.draw();
    const canvas = el.children.find((c: any) => c.tagName === 'CANVAS');
    const img = canvas.lastImage;
    const px = (x: number, y: number) =>
      Array.from(img.data.slice((y * s.w + x) * 4, (y * s.w + x) * 4 + 4));
    for (let x = 0; x < s.w; x++) {
      expect(px(x, s.h - 1)).toEqual([0x0a, 0x11, 0x50, 255]);
      expect(px(x, 0)).toEqual([255, 0, 0, 255]);
    }
  });

  it('puts every pixel opaque and draws crabs facing either way', () => {
    const { s, el } = scene({ crabs: 4, time: 'dusk' }, [600, 300]);
    s.crabs[0].dir = -1;
    s.crabs[1].dir = 1;
    run(s, 2);
    s.draw();
    const img = el.children.find((c: any) => c.tagName === 'CANVAS').lastImage;
    for (let i = 3; i < img.data.length; i += 4)
      if (img.data[i] !== 255) throw new Error('transparent pixel at ' + i / 4);
  });

  it('hands the canvas only changed rows, and what it shows is always the whole frame', () => {
    const { s } = scene(
      { time: 'night', crabs: 2, px: 3, sky: 0.55, shore: 0.72, fade: '#0A1150' },
      [1360, 260],
    );
    // A canvas that keeps what each put lays on it, as the page's does.
    const shown = new Uint32Array(s.w * s.h);
    const areas: number[] = [];
    s.ctx = {
      putImageData(
        img: { data: Uint8ClampedArray },
        _dx: number,
        _dy: number,
        x = 0,
        y = 0,
        w = s.w,
        h = s.h,
      ) {
        const src = new Uint32Array(img.data.buffer);
        for (let r = y; r < y + h; r++)
          shown.set(src.subarray(r * s.w + x, r * s.w + x + w), r * s.w + x);
        areas.push(w * h);
      },
    };
    s._prev = null;
    const firstDifference = () => shown.findIndex((v, i) => v !== s.buf[i]);
    for (let i = 0; i < 24; i++) {
      s.step(1 / 24);
      s.draw();
      expect(firstDifference()).toBe(-1);
    }
    expect(areas[0]).toBe(s.w * s.h);
    const later = areas.slice(1).reduce((a, b) => a + b, 0) / (areas.length - 1);
    expect(later).toBeLessThan(s.w * s.h * 0.5);
    const before = areas.length;
    s.draw(); // the same frame again: nothing to hand over
    expect(areas.length).toBe(before);
  });

  it('destroy stops observers and the loop but leaves the canvas', () => {
    const calls: string[] = [];
    class Obs {
      constructor(_f: unknown) {}
      observe() {
        calls.push('observe');
      }
      disconnect() {
        calls.push('disconnect');
      }
    }
    let frames = 0;
    const { Q, doc } = loadBrand({
      ResizeObserver: Obs,
      IntersectionObserver: Obs,
      requestAnimationFrame: () => ++frames,
      cancelAnimationFrame: () => calls.push('cancel'),
    });
    const el = element(doc, 300, 150);
    const s = Q.Scene(el, {});
    expect(frames).toBe(1);
    s.destroy();
    expect(calls).toEqual(['observe', 'observe', 'cancel', 'disconnect', 'disconnect']);
    expect(el.children.some((c: any) => c.tagName === 'CANVAS')).toBe(true);
  });

  it('does not animate under reduced motion or when still', () => {
    let frames = 0;
    const reduced = loadBrand({
      requestAnimationFrame: () => ++frames,
      matchMedia: () => ({ matches: true }),
    });
    reduced.Q.Scene(element(reduced.doc, 300, 150), {});
    const still = loadBrand({ requestAnimationFrame: () => ++frames });
    still.Q.Scene(element(still.doc, 300, 150), { still: true });
    expect(frames).toBe(0);
  });
});

describe('loop', () => {
  function driven() {
    let cb: ((t: number) => void) | null = null;
    let io: ((e: { isIntersecting: boolean }[]) => void) | null = null;
    class IO {
      constructor(f: typeof io) {
        io = f;
      }
      observe() {}
      disconnect() {}
    }
    const { Q, doc } = loadBrand({
      requestAnimationFrame: (f: (t: number) => void) => {
        cb = f;
        return 1;
      },
      IntersectionObserver: IO,
    });
    const s = Q.Scene(element(doc, 300, 150), {});
    let draws = 0;
    const draw = s.draw.bind(s);
    s.draw = () => {
      draws++;
      draw();
    };
    let now = 0;
    const frames = (n: number, hz: number) => {
      for (let i = 0; i < n; i++) {
        now += 1000 / hz;
        cb!(now);
      }
    };
    return {
      s,
      doc,
      frames,
      setVisible: (v: boolean) => io!([{ isIntersecting: v }]),
      draws: () => draws,
    };
  }

  it('updates twelve times a second, whatever the display rate, and keeps scene time', () => {
    const { s, frames, draws } = driven();
    const t0 = s.t;
    frames(1, 144);
    frames(144, 144);
    expect(draws()).toBeLessThanOrEqual(12);
    expect(draws()).toBeGreaterThanOrEqual(11);
    expect(s.t - t0).toBeGreaterThan(0.95);
  });

  it('stands still while off screen and resumes when seen again', () => {
    const { s, frames, setVisible, draws } = driven();
    frames(10, 60);
    setVisible(false);
    const t = s.t;
    const d = draws();
    frames(120, 60);
    expect(s.t).toBe(t);
    expect(draws()).toBe(d);
    setVisible(true);
    frames(10, 60);
    expect(s.t).toBeGreaterThan(t);
  });

  // Keys typed at a terminal must not wait behind beach repaints.
  it('stands still while keys are typed anywhere in the page, and goes on a second after the last', () => {
    const { s, doc, frames, draws } = driven();
    frames(10, 60);
    const d = draws();
    // Two seconds of typing, a key every 100 ms.
    for (let i = 0; i < 20; i++) {
      doc.dispatch('keydown', { key: 'a' });
      frames(6, 60);
    }
    expect(draws()).toBe(d);
    frames(54, 60); // 0.9 s after the last key
    expect(draws()).toBe(d);
    frames(30, 60);
    expect(draws()).toBeGreaterThan(d);
  });

  it('destroy stops listening to the keyboard', () => {
    const { s, doc } = driven();
    expect(doc.listeners.keydown ?? []).toHaveLength(1);
    s.destroy();
    expect(doc.listeners.keydown ?? []).toHaveLength(0);
  });
});

describe('pointer', () => {
  function interactive() {
    const { Q, doc } = loadBrand();
    const el = element(doc, 800, 400);
    const s = Q.Scene(el, { still: true, interactive: true, hint: true, crabs: 1, px: 4 });
    const events: string[] = [];
    s.on((n: string) => events.push(n));
    const at = (x: number, y: number) => ({ clientX: x * 4, clientY: y * 4, pointerId: 1 });
    return { s, el, events, at };
  }

  it('shows the hint and a pointer cursor', () => {
    const { el } = interactive();
    const hint = el.children.find((c: any) => c.className === 'qv-scene-hint');
    expect(hint.textContent).toBe(
      'click sand: create \u00b7 click crab: sleep / wake \u00b7 drag: fork \u00b7 drag into the sea: delete',
    );
    expect(el.style.cursor).toBe('pointer');
  });

  it('a click puts a crab to sleep and wakes it again', () => {
    const { s, el, events, at } = interactive();
    const c = s.crabs[0];
    el.dispatch('pointerdown', at(c.x, c.y - 10));
    el.dispatch('pointerup', at(c.x, c.y - 10));
    expect(s.state(c)).toBe('sleeping');
    el.dispatch('pointerdown', at(c.x, c.y - 10));
    el.dispatch('pointerup', at(c.x, c.y - 10));
    expect(events).toEqual(['sleep', 'wake']);
  });

  it('dragging onto the sand forks a copy there and puts the crab back; into the sea washes it away', () => {
    const { s, el, events, at } = interactive();
    const c = s.crabs[0];
    const home = [c.x, c.y];
    el.dispatch('pointerdown', at(c.x, c.y - 10));
    el.dispatch('pointermove', at(c.x - 30, c.y - 12));
    expect(c.mode).toBe('drag');
    el.dispatch('pointerup', at(c.x - 30, c.y - 12));
    expect([c.x, c.y]).toEqual(home);
    expect(s.crabs.length).toBe(2);
    expect(events).toEqual(['fork']);
    el.dispatch('pointerdown', at(c.x, c.y - 10));
    el.dispatch('pointermove', at(c.x, 5));
    el.dispatch('pointerup', at(c.x, 5));
    expect(c.mode).toBe('wash');
    run(s, 5);
    expect(s.crabs).not.toContain(c);
    expect(events.slice(1)).toEqual(['delete-start', 'delete']);
  });

  it('a click on empty sand drops a new crab there', () => {
    const { s, el, events, at } = interactive();
    el.dispatch('pointerdown', at(20, s.h - 3));
    expect(s.crabs.length).toBe(2);
    expect(events).toEqual(['create']);
  });
});

describe('walking back up the beach', () => {
  it.each([
    ['sleeping', {}],
    ['failed', {}],
    ['queued', {}],
    // the sandboxes page: a short beach mostly under the fade
    ['failed', { px: 3, sky: 0.3, shore: 0.45, fade: '#0A1150' }],
    ['sleeping', { px: 3, sky: 0.3, shore: 0.45, fade: '#0A1150' }],
  ])('keeps a %s crab in its state once it is home (%o)', (state, opts) => {
    const { s } = scene({ crabs: 1, wander: false, ...opts }, opts.px ? [1360, 190] : [600, 400]);
    const c = s.crabs[0];
    s.set(c, state);
    c.y = s.shoreY + 10; // left near the water, as by a crab that turned back from the sea
    s.step(1 / 24);
    expect(c.mode).toBe('walk');
    run(s, 8);
    expect(c.y).toBeGreaterThanOrEqual(Math.min(s.shoreY + 20, s.h - 2));
    expect(s.state(c)).toBe(state);
    const y = c.y;
    run(s, 8);
    expect([s.state(c), c.y]).toEqual([state, y]);
  });

  it('a state set while walking back replaces the kept one', () => {
    const { s } = scene({ crabs: 1, wander: false }, [600, 400]);
    const c = s.crabs[0];
    s.set(c, 'sleeping');
    c.y = s.shoreY + 10;
    s.step(1 / 24);
    s.sync([{ name: c.name, state: 'running' }]);
    run(s, 8);
    expect(s.state(c)).toBe('running');
  });
});

describe('the beach follows the list', () => {
  // The sandboxes page's beach: short, faded at the bottom, crabs that stay put, name tags.
  const PAGE = {
    crabs: 0,
    wander: false,
    labels: true,
    px: 3,
    sky: 0.3,
    shore: 0.45,
    clouds: 2,
    fade: '#0A1150',
  };
  const NEW = ['n1', 'n2', 'n3', 'n4', 'n5'];
  const rows = (state: string, names = NEW) => [
    ...names.map((name) => ({ name, state })),
    { name: 'first', state: 'running' },
  ];
  const tags = (s: any) => {
    s.draw();
    return Object.fromEntries(s.crabs.map((c: any) => [c.name, c.tag.getAttribute('data-state')]));
  };
  const all = (state: string, names = NEW) =>
    Object.fromEntries([...names.map((n) => [n, state]), ['first', 'running']]);
  // Steps at the display loop's rate until `done` holds; false after `seconds`.
  const until = (s: any, done: () => boolean, seconds = 10) => {
    for (let i = 0; i < seconds * 24; i++) {
      if (done()) return true;
      s.step(1 / 24);
    }
    return done();
  };
  const crabs = (s: any) => NEW.map((n) => s.find(n));
  // Five sandboxes made at once drop in at the top of the beach, still starting.
  function fiveAtOnce() {
    const made = scene(PAGE, [1360, 190]);
    made.s.sync([{ name: 'first', state: 'running' }]);
    made.s.sync(rows('starting'));
    expect(crabs(made.s).map((c: any) => c.mode)).toEqual(NEW.map(() => 'drop'));
    return made;
  }
  // Whatever they are doing then, the crabs come to read what the list says.
  const phases: [string, (s: any) => boolean][] = [
    ['drop in', () => true],
    ['bounce', (s) => until(s, () => crabs(s).some((c: any) => c.mode === 'drop' && c.vy < 0))],
    ['peek out', (s) => until(s, () => crabs(s).every((c: any) => c.mode === 'peek'))],
    [
      'peek out half way',
      (s) => until(s, () => crabs(s).every((c: any) => c.mode === 'peek' && c.f >= 3)),
    ],
  ];

  describe.each(phases)('while they %s', (_phase, reach) => {
    it.each(['running', 'sleeping', 'stopped', 'restoring', 'failed'])(
      'the list moving on to %s shows on every tag',
      (state) => {
        const { s } = fiveAtOnce();
        expect(reach(s)).toBe(true);
        s.sync(rows(state));
        expect(until(s, () => isDeepStrictEqual(tags(s), all(state)))).toBe(true);
        // and stays so
        for (let i = 0; i < 5; i++) {
          until(s, () => false, 2);
          s.sync(rows(state));
        }
        expect(tags(s)).toEqual(all(state));
      },
    );
  });

  it('a crab called back from the water peeks out and walks up the beach as the list says, not as its peek looked', () => {
    const { s } = scene(PAGE, [1360, 190]);
    s.sync(rows('running'));
    const top = Math.min(s.shoreY + 20, s._beachTop());
    // Gone from the list: each walks toward the sea until it is past the top of the beach.
    s.sync([{ name: 'first', state: 'running' }]);
    expect(until(s, () => crabs(s).every((c: any) => c.y < top - 2))).toBe(true);
    // Back, and running: each peeks out where it stands, then walks home.
    s.sync(rows('running'));
    expect(crabs(s).map((c: any) => c.mode)).toEqual(NEW.map(() => 'peek'));
    expect(until(s, () => crabs(s).every((c: any) => c.mode === 'idle' && c.y >= top))).toBe(true);
    expect(tags(s)).toEqual(all('running'));
    // Back while still listed as starting, then running while peeking near the water.
    s.sync([{ name: 'first', state: 'running' }]);
    expect(until(s, () => crabs(s).every((c: any) => c.y < top - 2))).toBe(true);
    s.sync(rows('starting'));
    s.sync(rows('running'));
    expect(until(s, () => crabs(s).every((c: any) => c.mode === 'idle' && c.y >= top))).toBe(true);
    expect(tags(s)).toEqual(all('running'));
  });

  it('running crabs at play (looking back, snapping, hiding and peeking out again) read running all along', () => {
    const { s } = scene(PAGE, [1360, 190]);
    s.sync(rows('running'));
    const seen = new Set<string>();
    let peekedAgain = false;
    for (let i = 0; i < 90 * 24; i++) {
      s.step(1 / 24);
      for (const c of s.crabs) {
        seen.add(s.state(c));
        if (c.mode === 'hide' && c.anim === 'peek') peekedAgain = true;
      }
    }
    expect([...seen]).toEqual(['running']);
    expect(peekedAgain).toBe(true);
  });

  it('a peek the loop never finishes still ends at the listed state by the next syncs', () => {
    // The display loop stops calling (a hidden page, a busy one): nothing steps the crabs.
    let cb: ((t: number) => void) | null = null;
    const { Q, doc } = loadBrand({
      requestAnimationFrame: (f: (t: number) => void) => {
        cb = f;
        return 1;
      },
    });
    const s = Q.Scene(element(doc, 1360, 190), PAGE);
    let now = 0;
    const frames = (n: number) => {
      for (let i = 0; i < n; i++) {
        now += 1000 / 60;
        cb!(now);
      }
    };
    s.sync([{ name: 'first', state: 'running' }]);
    s.sync(rows('starting'));
    const peeking = () => crabs(s).every((c: any) => c.mode === 'peek' && !c.done);
    for (let i = 0; i < 600 && !peeking(); i++) {
      frames(1);
      if (i % 120 === 0) s.sync(rows('starting')); // the list is read again now and then
    }
    expect(peeking()).toBe(true);
    s.sync(rows('running'));
    expect(crabs(s).map((c: any) => c.want)).toEqual(NEW.map(() => 'running'));
    // No frame comes any more; the list is read again at its usual pace.
    s.sync(rows('running'));
    s.sync(rows('running'));
    expect(
      Object.fromEntries(s.crabs.map((c: any) => [c.name, c.tag.getAttribute('data-state')])),
    ).toEqual(all('running'));
    // Frames come again: nothing goes back.
    frames(240);
    expect(tags(s)).toEqual(all('running'));
  });

  it('under reduced motion a new sandbox stands in its listed state at once, tag and all', () => {
    const { Q, doc } = loadBrand({
      requestAnimationFrame: () => 1,
      matchMedia: () => ({ matches: true }),
    });
    const s = Q.Scene(element(doc, 1360, 190), PAGE);
    s.sync([{ name: 'first', state: 'running' }]);
    s.sync(rows('starting'));
    const read = () =>
      Object.fromEntries(s.crabs.map((c: any) => [c.name, c.tag.getAttribute('data-state')]));
    expect(read()).toEqual(all('starting'));
    expect(
      s.crabs.every((c: any) => c.alt === 0 && /translate\(/.test(c.tag.style.transform ?? '')),
    ).toBe(true);
    s.sync(rows('running'));
    expect(read()).toEqual(all('running'));
  });
});
