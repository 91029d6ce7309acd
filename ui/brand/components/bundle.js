/* Quarnvale design system script: the pixel beach scene, a sprite player,
   a mounter for scenes declared in markup and a copy-button binder.
   A classic script: it only assigns window.Quarnvale. No eval, no modules. */
(function (global) {
  'use strict';

  var VERSION = '3.1.0';

  // ---------------------------------------------------------------- colours

  var SPRITE = {
    K: '#0B1150', B: '#F58F1F', b: '#C0620A', t: '#FFB75A', d: '#1A1F5C', L: '#FFF5D6',
    R: '#FF4A26', r: '#C62A0B', P: '#9440FF', p: '#5E1FB8', W: '#FFFFFF', Z: '#4DF2D9',
    T: '#FFF0C2', X: '#FF2D55', S: '#FFE135', N: '#0B1150'
  };

  var TIMES = {
    deep: {
      sky: ['#0A1150', '#0E1862', '#16247A', '#243898', '#4560C0', '#8098E2'],
      sea: ['#5E78D2', '#3A54B4', '#2A42A2', '#1F3390', '#18287E'],
      shallow: '#4A65C8', foam: '#C9D6FF', wet: '#121D62', sand: '#16236E', sandDark: '#0F1958',
      sandLight: '#24348C', sun: '#E8EEFF', halo: '#8FA5F0', cloud: '#6A84D8', cloudShade: '#4660C0',
      glint: '#C9D6FF', shell: '#5E78D2', star: null, foot: '#0B1450'
    },
    day: {
      sky: ['#3FB4FF', '#6CCBFF', '#9BDCFF', '#C8EEFF'],
      sea: ['#0A55D9', '#0B6FE6', '#1192F2', '#22B4FA', '#5ACDFF'],
      shallow: '#8FE0FF', foam: '#FFFFFF', wet: '#E9AE45', sand: '#FFE49C', sandDark: '#F2BE57',
      sandLight: '#FFF6D2', sun: '#FFE135', halo: '#FFF3A8', cloud: '#FFFFFF', cloudShade: '#CDEBFF',
      glint: '#E9F8FF', shell: '#FF9EB0', star: null, foot: '#E9A93A'
    },
    dusk: {
      sky: ['#3B2AA8', '#7A3CC9', '#E2507A', '#FF8A5C', '#FFC46B'],
      sea: ['#2A1F8F', '#3C2DB0', '#5A3CC8', '#9450C8', '#E86A7A'],
      shallow: '#FFA27A', foam: '#FFF0C2', wet: '#C77A55', sand: '#FFC68A', sandDark: '#E79B62',
      sandLight: '#FFE0B0', sun: '#FFE135', halo: '#FFB35C', cloud: '#FF9E8A', cloudShade: '#C75A8A',
      glint: '#FFD36E', shell: '#FFF0C2', star: null, foot: '#D9844F'
    },
    night: {
      sky: ['#030824', '#060F3D', '#0A1A6B', '#12298F'],
      sea: ['#050B30', '#081446', '#0B1D5E', '#102A7E', '#173A9C'],
      shallow: '#1F4FB8', foam: '#4DE3D0', wet: '#141C5E', sand: '#1E2878', sandDark: '#161F68',
      sandLight: '#2C3890', sun: '#FFF0C2', halo: '#2A3FA8', cloud: '#1A2C8A', cloudShade: '#0F1E6E',
      glint: '#4DE3D0', shell: '#6F7BC4', star: '#C9D6FF', foot: '#111A58'
    }
  };

  var SMOKE = '#8E9BDA';

  // "#RRGGBB" -> pixel word of a little-endian RGBA buffer, alpha 255.
  function word(hex) {
    var m = /^#?([0-9a-f]{6})$/i.exec(String(hex == null ? '' : hex).trim());
    if (!m) return null;
    var n = parseInt(m[1], 16);
    return ((255 << 24) | ((n & 255) << 16) | (n & 0xff00) | ((n >> 16) & 255)) >>> 0;
  }

  var SPRITE_WORD = {};
  Object.keys(SPRITE).forEach(function (k) { SPRITE_WORD[k] = word(SPRITE[k]); });

  function palette(time) {
    var src = TIMES[time] || TIMES.deep;
    var pal = {};
    Object.keys(src).forEach(function (k) {
      var v = src[k];
      pal[k] = Array.isArray(v) ? v.map(word) : v == null ? null : word(v);
    });
    pal.name = TIMES[time] ? time : 'other';
    return pal;
  }

  // ------------------------------------------------------ noise and dither

  function mulberry32(a) {
    return function () {
      a |= 0;
      a = (a + 0x6d2b79f5) | 0;
      var t = Math.imul(a ^ (a >>> 15), 1 | a);
      t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
      return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
  }

  var BAYER = [
    0, 32, 8, 40, 2, 34, 10, 42,
    48, 16, 56, 24, 50, 18, 58, 26,
    12, 44, 4, 36, 14, 46, 6, 38,
    60, 28, 52, 20, 62, 30, 54, 22,
    3, 35, 11, 43, 1, 33, 9, 41,
    51, 19, 59, 27, 49, 17, 57, 25,
    15, 47, 7, 39, 13, 45, 5, 37,
    63, 31, 55, 23, 61, 29, 53, 21
  ];

  function threshold(x, y) {
    return (BAYER[(y & 7) * 8 + (x & 7)] + 0.5) / 64;
  }

  // Colour of gradient position v (index + fraction) in list at pixel (x, y).
  function dithered(list, v, x, y) {
    var n = list.length;
    if (v <= 0) return list[0];
    if (v >= n - 1) return list[n - 1];
    var i = Math.floor(v);
    return v - i > threshold(x, y) ? list[i + 1] : list[i];
  }

  // ----------------------------------------------------------------- sprites

  var W_GRID = 36, H_GRID = 26;

  var CLAW_OPEN = ['...PPPPP....', '..PPPPPPPP..', '.PPLPPPPPPPP', 'PPPPPPP.....',
    'PPPPPP......', 'PPPLPPPPPP..', '.pppppppp...', '..pppp......'];
  var CLAW_SHUT = CLAW_OPEN.slice();
  CLAW_SHUT[3] = CLAW_SHUT[4] = 'PPPPPPPPPP..';

  var LEG_FRAMES = [
    [14, 22, 13, 23, 17, 22, 17, 23, 20, 22, 21, 23],
    [14, 22, 14, 23, 17, 22, 18, 23, 20, 22, 20, 23],
    [14, 22, 15, 23, 17, 22, 16, 23, 20, 22, 19, 23],
    [14, 22, 14, 23, 17, 22, 18, 23, 20, 22, 20, 23]
  ];

  function normPose(pose) {
    pose = pose || {};
    return {
      out: pose.out == null ? 3 : pose.out,
      eye: pose.eye || 'open',
      legs: pose.legs == null ? 0 : pose.legs,
      claw: pose.claw || 0,
      look: pose.look === -1 ? -1 : 0,
      tape: !!pose.tape,
      label: pose.label !== false,
      under: pose.under == null ? -1 : pose.under,
      dots: pose.dots == null ? -1 : pose.dots,
      antenna: pose.antenna || 0
    };
  }

  var frameMemo = {};

  // The coloured cells [x, y, letter] of a pose on the 36 x 26 grid.
  function frame(pose) {
    var p = normPose(pose);
    var key = [p.out, p.eye, p.legs, p.claw, p.look, p.tape ? 1 : 0, p.label ? 1 : 0, p.under, p.dots, p.antenna].join(',');
    if (frameMemo[key]) return frameMemo[key];
    var g = new Array(W_GRID * H_GRID);
    function dot(c, x, y) { if (x >= 0 && x < W_GRID && y >= 0 && y < H_GRID) g[y * W_GRID + x] = c; }
    function rect(c, x0, y0, x1, y1) { for (var y = y0; y <= y1; y++) for (var x = x0; x <= x1; x++) dot(c, x, y); }
    function pic(rows, ox, oy) {
      for (var y = 0; y < rows.length; y++) for (var x = 0; x < rows[y].length; x++) {
        var ch = rows[y].charAt(x);
        if (ch !== '.') dot(ch, ox + x, oy + y);
      }
    }
    function eyes(y) {
      var e = p.eye;
      if (e === 'none') return;
      if (e === 'x') { pic(['XW.WX', '.X.X.', 'XW.WX'], 14, y); return; }
      var l = p.look === -1 ? 15 : 16, r = p.look === -1 ? 18 : 19;
      if (e === 'open') { rect('W', 15, y, 16, y + 1); rect('W', 18, y, 19, y + 1); dot('K', l, y + 1); dot('K', r, y + 1); }
      else if (e === 'closed') { rect('W', 15, y + 1, 16, y + 1); rect('W', 18, y + 1, 19, y + 1); }
      else if (e === 'wide') { rect('W', 15, y - 1, 16, y + 1); rect('W', 18, y - 1, 19, y + 1); dot('K', l, y); dot('K', r, y); }
    }

    // 1. the box
    rect('B', 2, 4, 21, 21);
    rect('t', 2, 4, 21, 6);
    rect('b', 2, 7, 21, 7);
    rect('b', 10, 4, 12, 7);
    rect('b', 20, 4, 21, 21);
    if (p.label) {
      rect('L', 4, 10, 9, 14);
      dot('K', 5, 11); dot('K', 6, 12); dot('K', 5, 13); dot('K', 7, 13); dot('K', 8, 13);
    }
    if (!p.tape) {
      rect('d', 12, 10, 21, 21);
      rect('K', 12, 10, 21, 10);
    } else {
      rect('T', 2, 5, 21, 5);
      rect('T', 10, 4, 12, 21);
    }
    // 2. the crab, by how far it is out
    if (!p.tape) {
      if (p.out >= 3) {
        rect('R', 14, 16, 21, 21);
        rect('r', 14, 20, 21, 21);
        rect('R', 13, 17, 13, 21);
        if (p.eye !== 'x') { dot('R', 16, 14); dot('R', 16, 15); dot('R', 19, 14); dot('R', 19, 15); }
        eyes(p.eye === 'x' ? 13 : 12);
        if (p.claw === 2) { pic(CLAW_OPEN, 22, 10); rect('R', 22, 18, 23, 20); }
        else pic(p.claw === 3 ? CLAW_SHUT : CLAW_OPEN, 22, 13);
        rect('R', 22, 21, 24, 22);
        if (p.legs >= 0) {
          var lf = LEG_FRAMES[p.legs & 3];
          for (var i = 0; i < lf.length; i += 2) dot('r', lf[i], lf[i + 1]);
        }
      } else if (p.out === 2) {
        rect('R', 13, 18, 21, 21);
        rect('r', 13, 20, 21, 21);
        eyes(15);
        rect('P', 22, 17, 26, 20);
        rect('p', 22, 20, 26, 21);
        dot('L', 24, 18);
      } else if (p.out === 1) {
        eyes(15);
        rect('r', 13, 20, 21, 21);
      }
    }
    // 4. extras
    if (p.under >= 0) {
      rect('R', 3, 22, 20, 22);
      var x0 = p.under % 2 === 0 ? 4 : 5;
      for (var k = 0; k < 6; k++) dot('r', x0 + 3 * k, 23);
    }
    if (p.dots >= 0) {
      rect('L', 24, 0, 34, 2);
      rect('L', 24, 3, 25, 3);
      for (var j = 0; j < Math.min(3, p.dots); j++) rect('K', 25 + 3 * j, 1, 26 + 3 * j, 1);
    }
    if (p.antenna) {
      rect('L', 6, 1, 6, 3);
      if (p.antenna === 2) {
        // a small red X flying beside the mast's top
        [[4, 0], [6, 0], [5, 1], [4, 2], [6, 2]].forEach(function (c) {
          if (!g[c[1] * W_GRID + c[0]]) dot('X', c[0], c[1]);
        });
      } else dot('L', 6, 0);
    }
    // 5. outline every empty cell that touches colour
    var edge = [];
    for (var y = 0; y < H_GRID; y++) for (var x = 0; x < W_GRID; x++) {
      if (g[y * W_GRID + x]) continue;
      var n = [x > 0 ? g[y * W_GRID + x - 1] : null, x < W_GRID - 1 ? g[y * W_GRID + x + 1] : null,
        y > 0 ? g[(y - 1) * W_GRID + x] : null, y < H_GRID - 1 ? g[(y + 1) * W_GRID + x] : null];
      for (var q = 0; q < 4; q++) if (n[q] && n[q] !== 'K' && n[q] !== 'd') { edge.push(y * W_GRID + x); break; }
    }
    edge.forEach(function (i) { g[i] = 'K'; });
    var cells = [];
    for (var m = 0; m < g.length; m++) if (g[m]) cells.push([m % W_GRID, Math.floor(m / W_GRID), g[m]]);
    frameMemo[key] = cells;
    return cells;
  }

  // ------------------------------------------------------------- animations

  function seq(n, fn) { var a = []; for (var i = 0; i < n; i++) a.push(fn(i) || {}); return a; }
  function walkFrames(extra) {
    return seq(4, function (i) {
      var f = { legs: i, dy: i % 2 ? -1 : 0 };
      for (var k in extra) f[k] = extra[k];
      return f;
    });
  }

  var ANIM = {
    walk: { fps: 8, loop: true, frames: walkFrames({}) },
    scuttle: { fps: 16, loop: true, frames: walkFrames({ eye: 'wide' }) },
    idle: { fps: 8, loop: true, frames: seq(16, function (i) { return i === 14 ? { eye: 'closed' } : null; }) },
    look: { fps: 4, loop: true, frames: seq(6, function (i) { return i === 2 || i === 3 ? { look: -1 } : null; }) },
    wave: { fps: 8, loop: true, frames: seq(10, function (i) { return [1, 2, 4, 5].indexOf(i) >= 0 ? { claw: 2 } : null; }) },
    snap: { fps: 10, loop: true, frames: seq(8, function (i) { return i === 1 || i === 3 ? { claw: 3 } : null; }) },
    hide: { fps: 14, loop: false, frames: [{ out: 3, eye: 'wide' }, { out: 2 }, { out: 1 }, { out: 0 }] },
    peek: {
      fps: 8, loop: false, frames: [{ out: 0 }, { out: 1, eye: 'closed' }, { out: 1 }, { out: 1, look: -1 },
        { out: 1 }, { out: 2 }, { out: 3, claw: 2 }, { out: 3 }]
    },
    starting: {
      fps: 6, loop: true, frames: seq(6, function (i) {
        return i === 2 ? { out: 1, eye: 'closed' } : i === 4 ? { out: 1, look: -1 } : { out: 1 };
      })
    },
    sleep: { fps: 2, loop: true, frames: [{ out: 1, eye: 'closed' }, { out: 1, eye: 'closed' }], z: true },
    rest: { fps: 1, loop: true, frames: [{ tape: true }] },
    stopped: { fps: 1, loop: true, frames: [{ out: 0 }] },
    failed: { fps: 12, loop: true, frames: seq(12, function (i) { return { eye: 'x', dx: [0, 1, 0, -1][i] || 0 }; }), smoke: true },
    moving: { fps: 8, loop: true, frames: seq(4, function (i) { return { out: 1, under: i, dy: i % 2 ? -1 : 0 }; }) },
    queued: {
      fps: 3, loop: true, frames: [{ out: 1, dots: 0 }, { out: 1, dots: 1 }, { out: 1, dots: 2 }, { out: 1, dots: 3 },
        { out: 1, dots: 3, eye: 'closed' }, { out: 1, dots: 3 }]
    },
    offline: {
      fps: 2, loop: true, frames: [{ out: 1, antenna: 2 }, { out: 1, antenna: 1, look: -1 },
        { out: 1, antenna: 2, look: -1 }, { out: 1, antenna: 1 }]
    },
    dangle: {
      fps: 12, loop: true, frames: seq(4, function (i) {
        var f = { legs: [0, 2, 1, 3][i], eye: 'wide', dy: [-4, -5, -4, -5][i] };
        if (i === 3) f.claw = 2;
        return f;
      })
    }
  };

  // ----------------------------------------------------------------- options

  var DEFAULT_NAMES = ['box-7a2', 'box-c1f', 'box-90e', 'box-4bd', 'box-e33', 'box-a08',
    'box-51c', 'box-d6f', 'box-2e9', 'box-b47', 'box-f15', 'box-38a'];

  var MODE_WORD = {
    drop: 'creating', peek: 'starting', idle: 'running', walk: 'running', flee: 'running',
    snap: 'snapshotting', hide: 'running', sleep: 'sleeping', drag: 'running', stopped: 'stopped',
    rest: 'resting', fail: 'failed', leave: 'deleting', wash: 'deleting', move: 'moving',
    queued: 'queued', offline: 'offline'
  };

  // [option, data attribute, kind, default]; kinds: str, num, num0 (0 = not given), flag
  var OPTIONS = [
    ['time', 'time', 'str', 'deep'], ['px', 'px', 'num0', 4], ['crabs', 'crabs', 'num', 3],
    ['sky', 'sky', 'num', 0.42], ['shore', 'shore', 'num', 0.62], ['interactive', 'interactive', 'flag', false],
    ['labels', 'labels', 'flag', false], ['sun', 'sun', 'num', 0.78], ['clouds', 'clouds', 'num', 4],
    ['seed', 'seed', 'num0', 7], ['hint', 'hint', 'flag', false], ['max', 'max', 'num0', 9],
    ['still', 'still', 'flag', false], ['tide', 'tide', 'num', 1], ['asleep', 'asleep', 'flag', false],
    ['fadeTop', 'fade-top', 'str', null], ['fadeRows', 'fade-rows', 'num', 24]
  ];

  function attr(el, name) {
    return el && typeof el.getAttribute === 'function' ? el.getAttribute('data-' + name) : null;
  }

  function readOptions(el, opts) {
    opts = opts || {};
    var o = {}, given = {};
    OPTIONS.forEach(function (d) {
      var key = d[0], kind = d[2], v = opts[key], a = attr(el, d[1]);
      var val;
      if (kind === 'flag') {
        if (v != null) val = !!v;
        else if (a != null) val = true;
      } else if (kind === 'str') {
        if (v != null && v !== '') val = String(v);
        else if (a != null && a !== '') val = a;
      } else {
        var n = v == null || v === '' ? NaN : Number(v);
        if (!isFinite(n) || (kind === 'num0' && n === 0)) {
          n = a == null || a === '' ? NaN : Number(a);
          if (!isFinite(n) || (kind === 'num0' && n === 0)) n = NaN;
        }
        if (isFinite(n)) val = n;
      }
      given[key] = val !== undefined;
      o[key] = val !== undefined ? val : d[3];
    });
    if (opts.fade != null && opts.fade !== '') o.fade = String(opts.fade);
    else o.fade = attr(el, 'fade') || attr(el, 'fade-bottom') || null;
    if (opts.wander != null) o.wander = !!opts.wander;
    else o.wander = attr(el, 'nowander') == null;
    var names = opts.names != null ? opts.names : attr(el, 'names');
    if (typeof names === 'string') names = names.split(',');
    o.names = Array.isArray(names)
      ? names.map(function (s) { return String(s).trim(); }).filter(function (s) { return s; })
      : null;
    if (o.names && !o.names.length) o.names = null;
    o.px = Math.max(1, Math.round(o.px));
    o.crabs = Math.max(0, Math.floor(o.crabs));
    o.max = Math.max(1, Math.floor(o.max));
    o.clouds = Math.max(0, Math.floor(o.clouds));
    o.fadeRows = Math.max(0, Math.floor(o.fadeRows));
    o._crabsGiven = given.crabs;
    return o;
  }

  function reducedMotion() {
    try {
      return !!(global.matchMedia && global.matchMedia('(prefers-reduced-motion: reduce)').matches);
    } catch (e) {
      return false;
    }
  }

  function report(e) {
    if (global.console && global.console.error) global.console.error(e);
  }

  function hypot(a, b) { return Math.sqrt(a * a + b * b); }

  // ------------------------------------------------------------------- scene

  function Scene(el, opts) {
    if (!(this instanceof Scene)) return new Scene(el, opts);
    if (!el || typeof el.appendChild !== 'function') throw new TypeError('Quarnvale.Scene needs an element to draw in');
    var self = this;
    this.el = el;
    this.opts = readOptions(el, opts);
    var o = this.opts;
    this.pal = palette(o.time);
    this.night = !!this.pal.star;
    this.rand = mulberry32(o.seed);
    this.crabs = [];
    this.parts = [];
    this.t = 0;
    this.listeners = [];
    this.nextId = 1;
    this.w = 0;
    this.h = 0;
    this.visible = true;
    this.synced = false;
    this.fadeWord = o.fade ? word(o.fade) : null;
    this.fadeTopWord = o.fadeTop ? word(o.fadeTop) : null;

    var doc = el.ownerDocument || global.document;
    this.doc = doc;
    var pos = '';
    try { pos = global.getComputedStyle ? global.getComputedStyle(el).position : el.style.position; } catch (e) { pos = ''; }
    if (!pos || pos === 'static') el.style.position = 'relative';
    el.style.overflow = 'hidden';

    var cv = doc.createElement('canvas');
    cv.style.position = 'absolute';
    cv.style.left = '0';
    cv.style.top = '0';
    cv.style.imageRendering = 'pixelated';
    cv.style.touchAction = 'none';
    cv.setAttribute('aria-hidden', 'true');
    el.insertBefore(cv, el.firstChild || null);
    this.canvas = cv;
    // Every pixel is drawn opaque: saying so spares the page painting what lies beneath.
    this.ctx = cv.getContext('2d', { alpha: false });

    var layer = doc.createElement('div');
    layer.style.position = 'absolute';
    layer.style.left = '0';
    layer.style.top = '0';
    layer.style.right = '0';
    layer.style.bottom = '0';
    layer.style.pointerEvents = 'none';
    el.appendChild(layer);
    this.layer = layer;

    if (o.hint && o.interactive) {
      var hint = doc.createElement('div');
      hint.className = 'qv-scene-hint';
      hint.textContent = 'click sand: create \u00b7 click crab: sleep / wake \u00b7 drag: fork \u00b7 drag into the sea: delete';
      el.appendChild(hint);
      this.hintEl = hint;
    }

    this.reduced = reducedMotion();
    this.resize();
    if (global.ResizeObserver) {
      this._ro = new global.ResizeObserver(function () { self.resize(); });
      this._ro.observe(el);
    }

    var n = o.names && !o._crabsGiven ? o.names.length : o.crabs;
    for (var i = 0; i < n; i++) {
      var x = (i + 0.5 + (this.rand() - 0.5) * 0.4) * this.w / n;
      var y = this.sandY();
      var c = this.create(x, y, { name: o.names ? o.names[i] : undefined, instant: true });
      if (c && o.asleep) { c.mode = 'sleep'; play(c, 'sleep'); c.z = this.rand() * 1.2; }
    }

    if (o.interactive) this._bindPointer();
    this.step(0.016);
    this.draw();
    if (!o.still && !this.reduced) this._start();
    if (global.IntersectionObserver) {
      this._io = new global.IntersectionObserver(function (entries) {
        var e = entries[entries.length - 1];
        if (e) self.visible = !!e.isIntersecting;
      });
      this._io.observe(el);
    }
  }

  function play(c, name) {
    if (c.anim === name) return;
    c.anim = name;
    c.f = 0;
    c.ft = 0;
    c.done = false;
  }

  var SP = Scene.prototype;

  // Updates a second. Each update makes the page repaint the band of the beach
  // that changed; twelve keep the water and the crabs moving smoothly in whole
  // pixels at half the cost of twenty-four.
  var UPDATE_RATE = 12;

  // The scene holds still while the user types, until this long after the last
  // key. Without layers of its own (software rendering) the page paints one
  // rectangle around everything that changed: a beach update in the same frame
  // as a terminal's echo repaints the whole width from the beach down to the
  // typed line, frames slow down, more of them carry a beach update, and the
  // keys queue up behind the painting.
  var TYPING_HOLD_MS = 1000;

  SP._start = function () {
    var self = this, raf = global.requestAnimationFrame, last = null, acc = 0, quietFrom = 0;
    if (!raf) return;
    var doc = this.doc;
    if (doc && typeof doc.addEventListener === 'function') {
      this._onKey = function () { self._keyed = true; };
      doc.addEventListener('keydown', this._onKey, { capture: true, passive: true });
    }
    function tick(now) {
      if (self._dead) return;
      self._raf = raf(tick);
      var dt = last == null ? 0 : Math.min(0.1, Math.max(0, (now - last) / 1000));
      last = now;
      acc += dt;
      // Measured on the frames' own clock, from the first frame after the key.
      if (self._keyed) {
        self._keyed = false;
        quietFrom = now + TYPING_HOLD_MS;
      }
      if (acc >= 1 / UPDATE_RATE) {
        if (self.visible && now >= quietFrom) {
          self.step(acc);
          self.draw();
        }
        acc = 0;
      }
    }
    this._raf = raf(tick);
  };

  SP.resize = function () {
    var el = this.el, o = this.opts;
    var cw = el.clientWidth, ch = el.clientHeight;
    if (!cw && !ch && el.getBoundingClientRect) {
      var r = el.getBoundingClientRect();
      cw = r.width;
      ch = r.height;
    }
    var w = Math.max(40, Math.ceil((cw || 0) / o.px));
    var h = Math.max(30, Math.ceil((ch || 0) / o.px));
    if (w === this.w && h === this.h) return;
    this.w = w;
    this.h = h;
    this.canvas.width = w;
    this.canvas.height = h;
    this.canvas.style.width = w * o.px + 'px';
    this.canvas.style.height = h * o.px + 'px';
    this.img = this.ctx.createImageData(w, h);
    this.buf = new Uint32Array(this.img.data.buffer);
    this._prev = null; // a resized canvas is blank: the next frame goes whole
    this._still = null;
    this.skyH = Math.round(h * o.sky);
    this.shoreY = Math.round(h * o.shore);

    var lr = mulberry32(o.seed * 31);
    var i;
    this.grain = new Uint8Array(w * h);
    for (i = 0; i < w * h; i++) this.grain[i] = Math.floor(lr() * 255);
    this.foot = new Float32Array(w * h);
    this._feet = 0;
    this.wet = new Float32Array(w);
    for (i = 0; i < w; i++) this.wet[i] = this.shoreY;
    this.stars = [];
    while (this.stars.length < w * this.skyH / 140) {
      this.stars.push({ x: Math.floor(lr() * w), y: Math.floor(lr() * this.skyH * 0.9), phase: lr() * 6 });
    }
    this.cloudsL = [];
    for (i = 0; i < o.clouds; i++) {
      var nb = 3 + Math.floor(lr() * 3), s = 3 + lr() * 4, blobs = [];
      for (var b = 0; b < nb; b++) {
        blobs.push({ dx: b * s * 1.3 - nb * s * 0.6, dy: -lr() * 0.6 * s, r: s * (0.7 + lr() * 0.6) });
      }
      this.cloudsL.push({
        x: lr() * w, y: 2 + lr() * Math.max(2, this.skyH * 0.55), v: 0.6 + lr() * 1.2, blobs: blobs
      });
    }
    this.glints = [];
    while (this.glints.length < w * (this.shoreY - this.skyH) / 40) {
      this.glints.push({
        x: Math.floor(lr() * w), y: this.skyH + Math.floor(lr() * Math.max(1, this.shoreY - this.skyH)),
        len: 1 + Math.floor(lr() * 4), phase: lr() * 6
      });
    }
    this.shells = [];
    while (this.shells.length < w / 30) {
      this.shells.push({
        x: Math.floor(lr() * w), y: this.shoreY + 6 + Math.floor(lr() * Math.max(1, h - 3 - this.shoreY - 6)),
        kind: lr() < 0.5 ? 1 : 2
      });
    }
    for (i = 0; i < this.crabs.length; i++) this._keep(this.crabs[i]);
    if (this._drawn) this.draw();
  };

  // Rows of the beach that crabs use. A short scene has less sand than the
  // usual margins below the shore need, so each margin stops at the bottom
  // row rather than pushing crabs out of sight.
  SP._beachTop = function () { return Math.min(this.shoreY + 26, this.h - 2); };
  SP._homeRow = function () { return Math.min(this.shoreY + 30, this.h - 2); };

  SP._keep = function (c) {
    c.x = Math.min(c.x, this.w - 10);
    c.y = Math.min(this.h - 2, Math.max(this._beachTop(), c.y));
  };

  SP.waterline = function (x) {
    var tau = this.t * this.opts.tide, p = 0.55 * tau;
    return this.shoreY + 7 * (0.5 + 0.5 * Math.sin(p)) + 2.2 * Math.sin(0.07 * x + 1.3 * p) +
      1.2 * Math.sin(0.19 * x - 1.1 * tau) + 0.8 * Math.sin(0.031 * x + 0.4 * tau);
  };

  SP._fadeMargin = function () {
    return this.fadeWord != null ? Math.round(this.opts.fadeRows * 0.75) : 0;
  };

  SP.sandX = function () {
    return 22 + this.rand() * Math.max(10, this.w - 44);
  };

  SP.sandY = function () {
    var top = Math.min(this.shoreY + 30, this.h - 3), bottom = Math.max(top, this.h - 3 - this._fadeMargin());
    return top + this.rand() * Math.max(1, bottom - top);
  };

  // The emptiest patch of sand: best of 12 candidates by distance to the nearest crab.
  SP.free = function () {
    var best = null, bestScore = -1;
    for (var i = 0; i < 12; i++) {
      var x = this.sandX(), y = this.sandY(), score = Infinity;
      for (var k = 0; k < this.crabs.length; k++) {
        var c = this.crabs[k];
        score = Math.min(score, hypot((c.x - x) / 40, (c.y - y) / 12));
      }
      if (score > bestScore) { best = { x: x, y: y }; bestScore = score; }
    }
    return best;
  };

  SP.spot = function (c, near) {
    var best = null, bestScore = -1;
    for (var i = 0; i < 8; i++) {
      var x = c.x + (this.rand() < 0.5 ? -1 : 1) * this.rand() * 70;
      x = Math.max(18, Math.min(this.w - 18, x));
      var y = near ? Math.min(this.h - 2, this.shoreY + 24 + this.rand() * 4) : this.sandY(), score = Infinity;
      for (var k = 0; k < this.crabs.length; k++) {
        var o = this.crabs[k];
        if (o === c) continue;
        score = Math.min(score, hypot((o.x - x) / 40, (o.y - y) / 10));
      }
      if (score > bestScore) { best = { x: x, y: y }; bestScore = score; }
    }
    return best;
  };

  // ---------------------------------------------------------------- events

  SP.on = function (fn) {
    if (typeof fn !== 'function') throw new TypeError('Scene.on expects a function');
    this.listeners.push(fn);
    return this;
  };

  SP.counts = function () {
    var by = {}, n = 0;
    for (var i = 0; i < this.crabs.length; i++) {
      var s = this.state(this.crabs[i]);
      by[s] = (by[s] || 0) + 1;
      n++;
    }
    return { running: by.running || 0, sleeping: by.sleeping || 0, total: n, by: by };
  };

  SP._emit = function (name, c) {
    if (!this.listeners.length) return;
    var counts = this.counts();
    for (var i = 0; i < this.listeners.length; i++) {
      try { this.listeners[i](name, c, counts); } catch (e) { report(e); }
    }
  };

  // ----------------------------------------------------------------- crabs

  SP.state = function (c) {
    if (!c) return null;
    if (c.mode === 'hold') return c.word;
    return MODE_WORD[c.mode] || 'running';
  };

  SP.find = function (name) {
    for (var i = 0; i < this.crabs.length; i++) if (this.crabs[i].name === name) return this.crabs[i];
    return null;
  };

  SP._crab = function (c) {
    if (c && typeof c === 'object') return this.crabs.indexOf(c) >= 0 ? c : null;
    return c == null ? null : this.find(String(c));
  };

  SP.create = function (x, y, options) {
    if (x && typeof x === 'object') { options = x; x = undefined; y = undefined; }
    options = options || {};
    if (this.crabs.length >= this.opts.max) return null;
    if (x == null || !isFinite(x)) {
      var p = this.free();
      x = p.x;
      y = p.y;
    } else if (y == null || !isFinite(y)) {
      y = this.sandY();
    }
    var id = this.nextId++;
    var c = {
      id: id, x: +x, y: +y, dir: this.rand() < 0.5 ? 1 : -1, mode: 'idle', anim: 'idle', f: 0, ft: 0,
      done: false, t: 0, wait: 0.6 + this.rand() * 1.5, z: 0, alt: 0, vy: 0,
      name: options.name != null && options.name !== '' ? String(options.name) : DEFAULT_NAMES[(id - 1) % 12],
      data: options.data, want: null, word: null, tx: 0, ty: 0, hold: 0, waveT: 0, sink: 0, tag: null
    };
    if (!options.instant) {
      c.mode = 'drop';
      play(c, 'stopped');
      c.alt = 70 + this.rand() * 20;
    }
    this._keep(c);
    this.crabs.push(c);
    if (this.opts.labels) this._tag(c);
    if (!options.instant) this._emit('create', c);
    return c;
  };

  SP._tag = function (c) {
    var tag = this.doc.createElement('div');
    tag.className = 'qv-scene-tag';
    tag.textContent = c.name;
    tag.style.position = 'absolute';
    tag.style.left = '0';
    tag.style.top = '0';
    this.layer.appendChild(tag);
    c.tag = tag;
  };

  SP.rename = function (c, name) {
    c = this._crab(c);
    if (!c) return null;
    c.name = String(name);
    if (c.tag) c.tag.textContent = c.name;
    this._emit('rename', c);
    return c;
  };

  SP._remove = function (c) {
    var i = this.crabs.indexOf(c);
    if (i >= 0) this.crabs.splice(i, 1);
    if (c.tag && c.tag.parentNode) c.tag.parentNode.removeChild(c.tag);
    c.tag = null;
  };

  SP._idle = function (c, wait) {
    c.mode = 'idle';
    c.wait = wait;
    c.sink = 0;
    c.alt = 0;
    play(c, 'idle');
  };

  // Out of the box after a peek: a wave, then idle.
  SP._outAgain = function (c) {
    this._idle(c, 0.6 + this.rand() * 1.5);
    c.waveT = 1.2;
  };

  SP._peek = function (c) {
    c.mode = 'peek';
    c.sink = 0;
    c.alt = 0;
    c.vy = 0;
    play(c, 'peek');
    if (c.anim === 'peek') { c.f = 0; c.ft = 0; c.done = false; }
  };

  function transition(mode, anim, event, extra) {
    return function (c) {
      c = this._crab(c);
      if (!c) return null;
      c.mode = mode;
      c.sink = 0;
      c.alt = 0;
      if (extra) extra.call(this, c);
      play(c, anim);
      this._emit(event, c);
      return c;
    };
  }

  SP.start = function (c) { c = this._crab(c); if (!c) return null; this._peek(c); this._emit('start', c); return c; };
  SP.wake = function (c) { c = this._crab(c); if (!c) return null; this._peek(c); this._emit('wake', c); return c; };
  SP.online = function (c) { c = this._crab(c); if (!c) return null; this._peek(c); this._emit('online', c); return c; };
  SP.sleep = transition('sleep', 'sleep', 'sleep', function (c) { c.z = 0.3; });
  SP.rest = transition('rest', 'rest', 'rest');
  SP.fail = transition('fail', 'failed', 'fail', function (c) { c.z = 0.9; });
  SP.queue = transition('queued', 'queued', 'queue');
  SP.offline = transition('offline', 'offline', 'offline');
  SP.stop = function (c) {
    c = this._crab(c);
    if (!c) return null;
    c.mode = 'stopped';
    c.sink = 0;
    c.alt = 0;
    c.anim = null;
    play(c, 'hide');
    this._emit('stop', c);
    return c;
  };
  SP.snapshot = function (c) {
    c = this._crab(c);
    if (!c) return null;
    c.mode = 'snap';
    c.hold = 0.8;
    c.sink = 0;
    c.alt = 0;
    c.anim = null;
    play(c, 'snap');
    for (var i = 0; i < 16; i++) {
      var a = i / 16 * Math.PI * 2;
      this.parts.push({
        kind: 'spark', x: c.x + c.dir * 10, y: c.y - 14, vx: Math.cos(a) * 18, vy: Math.sin(a) * 18,
        g: 0, age: 0, life: 0.7, color: SPRITE_WORD.W
      });
    }
    this._emit('snapshot', c);
    return c;
  };
  SP.del = function (c) {
    c = this._crab(c);
    if (!c) return null;
    if (c.mode === 'leave' || c.mode === 'wash') return c;
    c.mode = 'leave';
    c.alt = 0;
    c.tx = c.x + (this.rand() - 0.5) * 24;
    play(c, 'walk');
    this._emit('delete-start', c);
    return c;
  };
  SP.move = function (c, x, y) {
    c = this._crab(c);
    if (!c) return null;
    var s = null;
    if (x == null || !isFinite(x)) { s = this.spot(c, false); x = s.x; }
    if (y == null || !isFinite(y)) { s = s || this.spot(c, false); y = s.y; }
    c.tx = +x;
    c.ty = Math.min(this.h - 2, Math.max(this._beachTop(), +y));
    c.mode = 'move';
    c.alt = 0;
    c.sink = 0;
    play(c, 'moving');
    this._emit('move', c);
    return c;
  };
  SP.fork = function (c, x, y) {
    c = this._crab(c);
    if (!c) return null;
    if (this.crabs.length >= this.opts.max) return null;
    var copy = this.create(x == null ? c.x : x, y == null ? c.y : y, { data: c.data, instant: true });
    if (!copy) return null;
    this._peek(copy);
    this._emit('fork', copy);
    return copy;
  };

  var HELD = { creating: 1, starting: 1, restoring: 1 };

  SP.set = function (c, w) {
    c = this._crab(c);
    if (!c) return null;
    w = String(w);
    c.want = null; // an explicit state replaces any state kept for later
    var cur = this.state(c);
    if (cur === w) return c;
    switch (w) {
      case 'running':
        if (c.mode === 'offline') return this.online(c);
        if (c.mode === 'sleep') return this.wake(c);
        if (c.mode === 'idle') return c;
        return this.start(c);
      case 'creating': case 'starting': case 'restoring':
        c.mode = 'hold';
        c.word = w;
        c.sink = 0;
        c.alt = 0;
        play(c, 'starting');
        this._emit(w, c);
        return c;
      case 'sleeping': return this.sleep(c);
      case 'stopped': return this.stop(c);
      case 'resting': return this.rest(c);
      case 'failed': return this.fail(c);
      case 'queued': return this.queue(c);
      case 'offline': return this.offline(c);
      case 'moving': return this.move(c);
      case 'snapshotting': return this.snapshot(c);
      case 'deleting': return this.del(c);
      default: return c;
    }
  };

  SP.sync = function (list) {
    if (!Array.isArray(list)) throw new TypeError('Scene.sync expects a list of rows');
    var rows = list.map(function (row, i) {
      if (!row || typeof row !== 'object' || row.name == null || row.name === '') {
        throw new TypeError('Scene.sync: row ' + i + ' has no name');
      }
      return row;
    });
    var first = !this.synced;
    this.synced = true;
    var names = {};
    rows.forEach(function (r) { names[String(r.name)] = true; });
    var self = this;
    this.crabs.slice().forEach(function (c) {
      if (!names[c.name] && c.mode !== 'leave' && c.mode !== 'wash') self.del(c);
    });
    // Under reduced motion nothing plays a drop or a peek out: crabs take
    // their states at once, as on the first call.
    var now = first || this.reduced, settled = false;
    var out = [];
    rows.forEach(function (row) {
      var name = String(row.name), state = row.state == null ? 'running' : String(row.state);
      var c = self.find(name);
      if (c) {
        if (row.data !== undefined) c.data = row.data;
        // No step has reached this crab since the sync before last (a page
        // that draws no frames, a scene off screen): nothing would carry out
        // its drop, peek or walk home, so it takes the listed state now.
        c._lag = (c._lag || 0) + 1;
        if (now || c._lag >= 2) settled = self._settle(c, state) || settled;
        else if (c.mode === 'drop' || c.mode === 'peek') c.want = state;
        else self.set(c, state);
      } else {
        c = self.create({ name: name, data: row.data, instant: now });
        if (!c) return;
        if (now) self.set(c, state);
        else c.want = state;
      }
      out.push(c);
    });
    // Without frames, this is the only drawing that shows what changed.
    if (settled || this.reduced) this.draw();
    return out;
  };

  var PASSING = { drop: 1, peek: 1, walk: 1, flee: 1, hide: 1 };

  // Puts c in state without the moves that lead there; true when it was on
  // its way somewhere.
  SP._settle = function (c, state) {
    var moving = !!PASSING[c.mode];
    if (moving) {
      c.want = null;
      c.alt = 0;
      c.vy = 0;
      if (c.y < Math.min(this.shoreY + 20, this._beachTop())) c.y = this._homeRow();
      this._idle(c, 1);
    }
    this.set(c, state);
    if (c.mode === 'peek') { this._idle(c, 1); moving = true; }
    return moving;
  };

  // ------------------------------------------------------------------ step

  SP.step = function (dt) {
    dt = Math.max(0, +dt || 0);
    this.t += dt;
    var w = this.w, h = this.h, x, y;
    var wl = this._wl || (this._wl = new Float32Array(0));
    if (wl.length !== w) wl = this._wl = new Float32Array(w);
    for (x = 0; x < w; x++) {
      var l = this.waterline(x);
      wl[x] = l;
      if (l > this.wet[x]) this.wet[x] = l;
      else this.wet[x] = Math.max(l, this.wet[x] - 0.9 * dt);
    }
    if (this._feet > 0) {
      var live = 0, fade = dt / 14, foot = this.foot;
      for (y = 0; y < h; y++) {
        for (x = 0; x < w; x++) {
          var i = y * w + x;
          if (foot[i] > 0) {
            foot[i] = y <= wl[x] ? 0 : Math.max(0, foot[i] - fade);
            if (foot[i] > 0) live++;
          }
        }
      }
      this._feet = live;
    }
    for (var k = 0; k < this.cloudsL.length; k++) {
      var cl = this.cloudsL[k];
      cl.x += cl.v * dt;
      if (cl.x > w + 30) cl.x = -30;
    }
    var crabs = this.crabs.slice();
    for (k = 0; k < crabs.length; k++) {
      if (this.crabs.indexOf(crabs[k]) >= 0) this.think(crabs[k], dt);
    }
    var parts = this.parts, keep = [];
    for (k = 0; k < parts.length; k++) {
      var p = parts[k];
      p.age += dt;
      if (p.age >= p.life) continue;
      p.vy += (p.g || 0) * dt;
      p.x += p.vx * dt;
      p.y += p.vy * dt;
      keep.push(p);
    }
    this.parts = keep;
    if (this.night && this.rand() < 3 * dt) {
      var sx = Math.floor(this.rand() * w);
      this.parts.push({ kind: 'spark', x: sx, y: Math.floor(wl[sx]), vx: 0, vy: 0, g: 0, age: 0, life: 0.6 + this.rand(), color: this.pal.foam });
    }
  };

  SP._prints = function (c) {
    var y = Math.round(c.y), shift = (c.f >> 1) & 1, w = this.w;
    if (y < 0 || y >= this.h) return;
    for (var k = -1; k <= 1; k++) {
      var x = Math.round(c.x) + k * 3 + shift;
      if (x >= 0 && x < w) { this.foot[y * w + x] = 1; this._feet++; }
    }
  };

  // Moves c toward (tx, ty) at speed, vertical speed x0.7; true on arrival within r.
  SP._walk = function (c, tx, ty, speed, dt, r) {
    var dx = tx - c.x, dy = ty - c.y, d = hypot(dx, dy);
    if (Math.abs(dx) > 1) c.dir = dx > 0 ? 1 : -1;
    if (d <= r) return true;
    var vx = dx / d * speed * dt, vy = dy / d * speed * 0.7 * dt;
    c.x += Math.abs(vx) > Math.abs(dx) ? dx : vx;
    c.y += Math.abs(vy) > Math.abs(dy) ? dy : vy;
    return false;
  };

  SP.think = function (c, dt) {
    c.t += dt;
    c._lag = 0;
    var A = ANIM[c.anim];
    if (A) {
      c.ft += dt;
      var per = 1 / A.fps;
      while (c.ft >= per) {
        c.ft -= per;
        if (c.f + 1 >= A.frames.length) {
          if (A.loop) c.f = 0;
          else { c.f = A.frames.length - 1; c.done = true; c.ft = 0; break; }
        } else c.f++;
        if ((c.anim === 'walk' || c.anim === 'scuttle' || c.anim === 'moving') && !(A.frames[c.f].dy)) this._prints(c);
      }
    }
    var r;
    switch (c.mode) {
      case 'drop':
        play(c, 'stopped');
        c.vy += 260 * dt;
        c.alt -= c.vy * dt;
        if (c.alt <= 0) {
          c.alt = 0;
          if (c.vy > 40) {
            for (var g = 0; g < 10; g++) {
              this.parts.push({
                kind: 'grain', x: c.x - 5 * c.dir + (this.rand() - 0.5) * 20, y: c.y, vx: (this.rand() - 0.5) * 30,
                vy: -(10 + this.rand() * 20), g: 80, age: 0, life: 0.4 + this.rand() * 0.4, color: this.pal.sandLight
              });
            }
            c.vy = -c.vy / 4;
          } else {
            this._peek(c);
          }
        }
        break;
      case 'hold':
        play(c, 'starting');
        break;
      case 'peek':
        play(c, 'peek');
        if (c.done) {
          var want = c.want;
          c.want = null;
          if (want && want !== 'running' && want !== 'creating' && want !== 'starting') {
            this.set(c, want);
          } else {
            this._outAgain(c);
          }
        }
        break;
      case 'idle':
        if (c.waveT > 0) {
          play(c, 'wave');
          c.waveT -= dt;
          if (c.waveT <= 0) play(c, 'idle');
        } else if (c.anim !== 'look' && c.anim !== 'snap') play(c, 'idle');
        c.wait -= dt;
        if (c.wait <= 0 && c.waveT <= 0) {
          r = this.rand();
          if (r < 0.62 && this.opts.wander) {
            var s = this.spot(c, this.rand() < 0.3);
            c.mode = 'walk';
            c.tx = s.x;
            c.ty = s.y;
            play(c, 'walk');
          } else if (r < 0.75) {
            c.anim = null; play(c, 'look'); c.wait = 1.5;
          } else if (r < 0.85) {
            c.anim = null; play(c, 'snap'); c.wait = 0.8;
          } else if (r < 0.93) {
            c.mode = 'hide'; c.hold = 1 + this.rand() * 2; play(c, 'hide');
          } else {
            play(c, 'idle'); c.waveT = 1.2; c.wait = 1.4;
          }
        }
        break;
      case 'walk':
      case 'flee':
        play(c, c.mode === 'walk' ? 'walk' : 'scuttle');
        if (this._walk(c, c.tx, c.ty, c.mode === 'walk' ? 11 : 30, dt, 1.5)) {
          this._idle(c, 0.8 + this.rand() * 2.5);
          if (c.want) { var back = c.want; c.want = null; this.set(c, back); }
        } else if (c.mode === 'walk' && c.y - this.waterline(c.x) < 26) {
          var side = this.rand() < 0.5 ? -1 : 1;
          var limit = Math.max(this._homeRow(), this.h - 3 - this._fadeMargin());
          c.mode = 'flee';
          c.tx = Math.max(4, Math.min(this.w - 10, c.x + side * 15));
          c.ty = Math.max(c.y, Math.min(limit, c.y + 22 + this.rand() * 10));
          play(c, 'scuttle');
        }
        break;
      case 'hide':
        // Hiding and peeking out again is an idle crab's play, not a start:
        // it peeks in this mode, so its tag goes on reading running.
        if (c.anim === 'peek') {
          if (c.done) this._outAgain(c);
        } else {
          play(c, 'hide');
          if (c.done) {
            c.hold -= dt;
            if (c.hold <= 0) play(c, 'peek');
          }
        }
        break;
      case 'sleep':
        play(c, 'sleep');
        c.z -= dt;
        if (c.z <= 0) {
          c.z = 1.2;
          this.parts.push({ kind: 'z', x: c.x + 3 * c.dir - 2, y: c.y - 24, vx: 0, vy: -6, g: 0, age: 0, life: 2.2, color: SPRITE_WORD.Z });
        }
        break;
      case 'drag':
        play(c, 'dangle');
        break;
      case 'move':
        play(c, 'moving');
        if (this._walk(c, c.tx, c.ty, 9, dt, 1.5)) {
          this._peek(c);
          this._emit('moved', c);
        }
        break;
      case 'queued': play(c, 'queued'); break;
      case 'offline': play(c, 'offline'); break;
      case 'rest': play(c, 'rest'); break;
      case 'stopped':
        if (!(c.anim === 'hide' && !c.done)) play(c, 'stopped');
        break;
      case 'snap':
        play(c, 'snap');
        c.hold -= dt;
        if (c.hold <= 0) this._idle(c, 1);
        break;
      case 'fail':
        play(c, 'failed');
        c.z -= dt;
        if (c.z <= 0) {
          c.z = 0.9;
          var bx = c.x - 5 * c.dir;
          for (var m = 0; m < 3; m++) {
            this.parts.push({
              kind: 'smoke', x: bx + (m - 1) * 2, y: c.y - 20 - m, vx: (this.rand() - 0.5) * 2, vy: -5 - this.rand() * 2,
              g: 0, age: 0, life: 1.6, color: word(SMOKE)
            });
          }
        }
        break;
      case 'leave':
        play(c, 'walk');
        var ty = this.waterline(c.x) + 6;
        if (this._walk(c, c.tx, ty, 14, dt, 2) || c.y - this.waterline(c.x) < 8) {
          c.mode = 'wash';
          c.sink = 0;
        }
        break;
      case 'wash':
        c.sink += 8 * dt;
        c.y -= 3 * dt;
        c.x += Math.sin(c.t * 5) * 6 * dt;
        if (this.rand() < 10 * dt) {
          this.parts.push({
            kind: 'foam', x: c.x + (this.rand() - 0.5) * 16, y: c.y - 1, vx: (this.rand() - 0.5) * 8, vy: -4 - this.rand() * 6,
            g: 12, age: 0, life: 0.6, color: this.pal.foam
          });
        }
        if (c.sink > 26) {
          this._remove(c);
          this._emit('delete', c);
          return;
        }
        break;
      default:
        break;
    }
    var m2 = c.mode;
    if (m2 !== 'drag' && m2 !== 'wash' && m2 !== 'drop' && m2 !== 'leave' && m2 !== 'move' &&
        m2 !== 'walk' && m2 !== 'flee' && c.y < Math.min(this.shoreY + 20, this._beachTop())) {
      // Walking back is not a change of state: a sleeping or failed crab
      // takes its state again once it is home. A peek only looks like
      // starting: it is on its way to the state kept in want (running when
      // none), which that look must not replace.
      var was = this.state(c);
      if (c.mode !== 'peek' && was !== 'running') c.want = was === 'deleting' ? null : was;
      c.mode = 'walk';
      c.tx = c.x;
      c.ty = this._homeRow();
      play(c, 'walk');
    }
  };

  // ------------------------------------------------------------------ draw

  SP.draw = function () {
    var w = this.w, h = this.h, buf = this.buf, pal = this.pal, t = this.t, o = this.opts;
    var skyH = this.skyH, x, y, i, k;
    this._drawn = true;
    function put(px, py, c) {
      px = Math.round(px); py = Math.round(py);
      if (px >= 0 && px < w && py >= 0 && py < h) buf[py * w + px] = c;
    }
    var still = this._still || (this._still = this._stillLayers());
    // 1. sky
    buf.set(still.sky);
    // 2. stars
    if (pal.star != null) {
      for (k = 0; k < this.stars.length; k++) {
        var st = this.stars[k];
        if (Math.sin(2 * t + 7 * st.phase) > -0.3) put(st.x, st.y, pal.star);
      }
    }
    // 3. sun or moon
    if (skyH > 8) {
      var dusk = pal.name === 'dusk', night = this.night;
      var cx = Math.round(w * o.sun), cy = Math.round(skyH * (dusk ? 0.86 : 0.32));
      var rad = night ? 6 : dusk ? 11 : 8;
      for (y = Math.max(0, cy - rad - 5); y <= Math.min(skyH - 1, cy + rad + 5); y++) {
        for (x = Math.max(0, cx - rad - 5); x <= Math.min(w - 1, cx + rad + 5); x++) {
          var d = hypot(x - cx, y - cy);
          if (d <= rad) {
            buf[y * w + x] = night && hypot(x - cx - 3, y - cy + 1) <= rad - 1 ? pal.sky[Math.min(1, pal.sky.length - 1)] : pal.sun;
          } else if (!night && d <= rad + 4 && ((x + y) & 1) === 0 && (d - rad) / 4 < 1 - threshold(x, y)) {
            buf[y * w + x] = pal.halo;
          }
        }
      }
    }
    // 4. clouds
    var streaks = pal.name === 'deep';
    for (k = 0; k < this.cloudsL.length; k++) {
      var cl = this.cloudsL[k];
      for (var b = 0; b < cl.blobs.length; b++) {
        var bl = cl.blobs[b];
        if (streaks) {
          var row = Math.round(cl.y + 0.6 * bl.dy + 2 * b), half = 3.2 * bl.r, mid = cl.x + 1.6 * bl.dx;
          if (row < 0 || row >= skyH) continue;
          for (x = Math.ceil(mid - half); x <= Math.floor(mid + half); x++) {
            if (x < 0 || x >= w) continue;
            var f = Math.abs(x - mid) / half;
            if (f > 0.6 && (f - 0.6) / 0.4 > threshold(x, row)) continue;
            buf[row * w + x] = b % 2 ? pal.cloudShade : pal.cloud;
          }
        } else {
          var ry = bl.r, rx = bl.r * 1.6, bcx = cl.x + bl.dx, bcy = cl.y + bl.dy, base = Math.round(cl.y + 1);
          for (y = Math.max(0, Math.floor(bcy - ry)); y <= Math.min(base, skyH - 1); y++) {
            for (x = Math.max(0, Math.floor(bcx - rx)); x <= Math.min(w - 1, Math.ceil(bcx + rx)); x++) {
              var ex = (x - bcx) / rx, ey = (y - bcy) / ry;
              if (ex * ex + ey * ey > 1 && y < bcy) continue;
              if (Math.abs(ex) > 1) continue;
              buf[y * w + x] = y >= base - 1 ? pal.cloudShade : pal.cloud;
            }
          }
        }
      }
    }
    // 5. sea, foam, sand
    var sea = pal.sea, ns = sea.length, span = Math.max(1, this.shoreY - skyH), wl = this._wl;
    if (!wl || wl.length !== w) {
      // drawn before any step at this size: take the water where it is now
      wl = this._wl = new Float32Array(w);
      for (x = 0; x < w; x++) wl[x] = this.waterline(x);
    }
    for (x = 0; x < w; x++) {
      var line = wl[x];
      var wr = Math.floor(line), wetRow = this.wet[x];
      for (y = Math.max(0, skyH); y < h; y++) {
        var c;
        if (y < wr) {
          var sr = y - skyH, v = Math.min(1, sr / span) * (ns - 1);
          c = still.sea[y * w + x];
          if (sr % 5 === 2) {
            var band = (sr - 2) / 5, dir = band % 2 ? -1 : 1, speed = 2 + band * 1.5;
            var len = 4 + (band * 3) % 5;
            var pos = ((Math.floor(x + dir * t * speed + band * 7) % 17) + 17) % 17;
            if (pos < len) c = sea[Math.min(ns - 1, Math.floor(v) + 1)];
          }
          if (y === wr - 1) c = Math.sin(0.7 * x + 4 * t) > 0.2 ? pal.foam : pal.shallow;
          else if ((y === wr - 2 || y === wr - 3) && ((x + y) & 1) === 0) c = pal.shallow;
        } else if (y === wr) {
          c = pal.foam;
        } else {
          var idx = y * w + x, wetHere = y <= wetRow, gr = this.grain[idx];
          c = wetHere ? pal.wet : pal.sand;
          if (gr < 10) c = pal.sandDark;
          else if (gr > 246 && !wetHere) c = pal.sandLight;
          if (this.foot[idx] > 0.6 * threshold(x, y)) c = wetHere ? pal.sandDark : pal.foot;
        }
        buf[y * w + x] = c;
      }
    }
    // 6. glints, and the path of the sun or moon on the water
    for (k = 0; k < this.glints.length; k++) {
      var gl = this.glints[k];
      if (Math.sin(1.7 * t + 5 * gl.phase) <= 0.45) continue;
      for (i = 0; i < gl.len; i++) {
        x = ((Math.floor(gl.x + 1.5 * t) + i) % w + w) % w;
        if (gl.y < Math.floor(wl[x]) - 1) put(x, gl.y, pal.glint);
      }
    }
    if (pal.name !== 'day') {
      var scx = Math.round(w * o.sun);
      for (y = skyH + 1; y < this.shoreY + 8 && y < h; y += 2) {
        var depth = y - skyH, wob = Math.round(Math.sin(y * 0.9 + t * 3) * 1.5), hw = Math.round(1 + depth * 0.3);
        for (x = scx + wob - hw; x <= scx + wob + hw; x++) {
          if (x < 0 || x >= w || (x & 1)) continue;
          if (y < Math.floor(wl[x]) - 1 && Math.sin(2.1 * x + y + 5 * t) > 0) buf[y * w + x] = pal.glint;
        }
      }
    }
    // 7. shells on dry sand
    for (k = 0; k < this.shells.length; k++) {
      var sh = this.shells[k];
      if (sh.y > this.wet[sh.x] + 1) {
        put(sh.x, sh.y, pal.shell);
        if (sh.kind === 2) put(sh.x, sh.y - 1, pal.shell);
      }
    }
    // 8. crabs, back to front
    var order = this.crabs.slice().sort(function (a, b2) { return a.y - b2.y || a.id - b2.id; });
    for (k = 0; k < order.length; k++) this._drawCrab(order[k]);
    // 9. particles
    for (k = 0; k < this.parts.length; k++) {
      var p = this.parts[k];
      if (p.kind === 'z') {
        var zx = Math.round(p.x), zy = Math.round(p.y);
        put(zx, zy, p.color); put(zx + 1, zy, p.color); put(zx + 2, zy, p.color);
        put(zx + 1, zy + 1, p.color);
        put(zx, zy + 2, p.color); put(zx + 1, zy + 2, p.color); put(zx + 2, zy + 2, p.color);
      } else if (p.kind === 'spark') {
        if (Math.floor(p.age * 16) % 2 === 0) put(p.x, p.y, p.color);
      } else put(p.x, p.y, p.color);
    }
    // 10. fades
    var fr = Math.min(o.fadeRows, h);
    if (this.fadeWord != null && fr > 0) {
      for (k = 0; k < still.fade.length; k++) buf[still.fade[k]] = this.fadeWord;
    }
    if (this.fadeTopWord != null && fr > 0) {
      for (k = 0; k < still.fadeTop.length; k++) buf[still.fadeTop[k]] = this.fadeTopWord;
    }
    this._present();
    this._placeTags();
  };

  // What every frame draws the same until the next resize: the dithered sky,
  // the dithered colour of the open sea at every pixel, and the pixels each
  // fade covers. Working them out once spares each frame most of its dither
  // look-ups.
  SP._stillLayers = function () {
    var w = this.w, h = this.h, pal = this.pal, skyH = Math.min(this.skyH, h), x, y;
    var sky = new Uint32Array(w * skyH);
    for (y = 0; y < skyH; y++) {
      var vs = this.skyH > 1 ? y / (this.skyH - 1) * (pal.sky.length - 1) : 0;
      for (x = 0; x < w; x++) sky[y * w + x] = dithered(pal.sky, vs, x, y);
    }
    var sea = new Uint32Array(w * h), ns = pal.sea.length, span = Math.max(1, this.shoreY - this.skyH);
    for (y = Math.max(0, this.skyH); y < h; y++) {
      var v = Math.min(1, (y - this.skyH) / span) * (ns - 1);
      for (x = 0; x < w; x++) sea[y * w + x] = dithered(pal.sea, v, x, y);
    }
    var fr = Math.min(this.opts.fadeRows, h), fade = [], fadeTop = [];
    for (y = h - fr; y < h; y++) {
      var s1 = (y - (h - fr) + 1) / fr;
      s1 *= s1;
      for (x = 0; x < w; x++) if (s1 > threshold(x, y)) fade.push(y * w + x);
    }
    for (y = 0; y < fr; y++) {
      var s2 = (fr - y) / fr;
      s2 *= s2;
      for (x = 0; x < w; x++) if (s2 > threshold(x, y)) fadeTop.push(y * w + x);
    }
    return { sky: sky, sea: sea, fade: fade, fadeTop: fadeTop };
  };

  // Hands the canvas only the rows that changed since the last frame: each
  // change makes the page repaint what it covers, and most of a beach stands
  // still from one frame to the next.
  SP._present = function () {
    if (!this.ctx) return;
    var w = this.w, h = this.h, buf = this.buf, prev = this._prev;
    if (!prev || prev.length !== buf.length) {
      this._prev = new Uint32Array(buf);
      this.ctx.putImageData(this.img, 0, 0);
      return;
    }
    var bands = changedBands(buf, prev, w, h);
    if (bands.length > 4) bands = [boundsOf(bands)];
    for (var k = 0; k < bands.length; k++) {
      var b = bands[k];
      this.ctx.putImageData(this.img, 0, 0, b.x0, b.y0, b.x1 - b.x0 + 1, b.y1 - b.y0 + 1);
    }
    if (bands.length) prev.set(buf);
  };

  // Runs of changed rows (joined across gaps of up to two rows), each with the
  // columns its changes span.
  function changedBands(buf, prev, w, h) {
    var bands = [], cur = null;
    for (var y = 0; y < h; y++) {
      var row = y * w, lo = -1, hi = -1, x;
      for (x = 0; x < w; x++) if (buf[row + x] !== prev[row + x]) { lo = x; break; }
      if (lo < 0) continue;
      for (x = w - 1; x > lo; x--) if (buf[row + x] !== prev[row + x]) break;
      hi = x;
      if (cur && y - cur.y1 <= 3) {
        cur.y1 = y;
        if (lo < cur.x0) cur.x0 = lo;
        if (hi > cur.x1) cur.x1 = hi;
      } else {
        cur = { x0: lo, x1: hi, y0: y, y1: y };
        bands.push(cur);
      }
    }
    return bands;
  }

  function boundsOf(bands) {
    var b = { x0: Infinity, x1: -1, y0: bands[0].y0, y1: bands[bands.length - 1].y1 };
    for (var k = 0; k < bands.length; k++) {
      b.x0 = Math.min(b.x0, bands[k].x0);
      b.x1 = Math.max(b.x1, bands[k].x1);
    }
    return b;
  }

  SP._drawCrab = function (c) {
    var w = this.w, h = this.h, buf = this.buf;
    var A = ANIM[c.anim] || ANIM.idle, fr = A.frames[Math.min(c.f, A.frames.length - 1)] || A.frames[0];
    var fx = Math.round(c.x), fy = Math.round(c.y), alt = Math.round(c.alt), x, k;
    // shadow
    var sx = fx - 5 * c.dir, sy = fy + 1, half = alt > 0 ? Math.max(3, 13 - Math.round(alt / 4)) : 13;
    if (sy >= 0 && sy < h && c.mode !== 'wash') {
      for (x = sx - half; x <= sx + half; x++) {
        if (x < 0 || x >= w || (alt > 0 && (x & 1))) continue;
        buf[sy * w + x] = this.pal.sandDark;
      }
    }
    var cells = frame(fr);
    var ox = fx - (c.dir > 0 ? 17 : 18) + (fr.dx || 0), oy = fy - 23 - alt + (fr.dy || 0);
    var washing = c.mode === 'wash', sink = washing ? Math.round(c.sink) : 0;
    for (k = 0; k < cells.length; k++) {
      var cell = cells[k];
      var px = ox + (c.dir > 0 ? cell[0] : 35 - cell[0]), py = oy + cell[1] + sink;
      if (washing && py > fy) continue;
      if (px >= 0 && px < w && py >= 0 && py < h) buf[py * w + px] = SPRITE_WORD[cell[2]];
    }
  };

  SP._placeTags = function () {
    var px = this.opts.px;
    for (var k = 0; k < this.crabs.length; k++) {
      var c = this.crabs[k];
      if (!c.tag) continue;
      var X = Math.round((c.x - 5 * c.dir) * px), Y = Math.round((c.y - 27 - c.alt) * px);
      var tf = 'translate(' + X + 'px,' + Y + 'px) translate(-50%,-100%)';
      if (c._tf !== tf) { c.tag.style.transform = tf; c._tf = tf; }
      var s = this.state(c);
      if (c._ts !== s) { c.tag.setAttribute('data-state', s); c._ts = s; }
    }
  };

  // --------------------------------------------------------------- pointer

  SP._bindPointer = function () {
    var self = this, el = this.el, drag = null;
    el.style.cursor = 'pointer';
    function pos(e) {
      var r = el.getBoundingClientRect();
      return { x: (e.clientX - r.left) / self.opts.px, y: (e.clientY - r.top) / self.opts.px, cx: e.clientX, cy: e.clientY };
    }
    function hit(p) {
      for (var i = self.crabs.length - 1; i >= 0; i--) {
        var c = self.crabs[i];
        if (p.x >= c.x - 18 && p.x <= c.x + 18 && p.y >= c.y - 24 - c.alt && p.y <= c.y + 2 - c.alt) return c;
      }
      return null;
    }
    this._onDown = function (e) {
      var p = pos(e), c = hit(p);
      if (c && c.mode !== 'wash' && c.mode !== 'drop') {
        drag = { c: c, start: p, moved: false, x: c.x, y: c.y };
        if (el.setPointerCapture && e.pointerId != null) { try { el.setPointerCapture(e.pointerId); } catch (err) { /* not capturable */ } }
      } else if (!c && p.y > self.shoreY + 22) {
        self.create(p.x, p.y);
      }
    };
    this._onMove = function (e) {
      if (!drag) return;
      var p = pos(e), c = drag.c;
      if (!drag.moved && hypot(p.cx - drag.start.cx, p.cy - drag.start.cy) > 4) {
        drag.moved = true;
        c.mode = 'drag';
        c.alt = 10;
        play(c, 'dangle');
      }
      if (drag.moved) { c.x = p.x; c.y = p.y + 14; }
    };
    this._onUp = function (e) {
      if (!drag) return;
      var d = drag, c = d.c, p = pos(e);
      drag = null;
      if (self.crabs.indexOf(c) < 0) return;
      if (!d.moved) {
        var s = self.state(c);
        if (s === 'sleeping' || s === 'stopped' || s === 'resting') self.set(c, 'running');
        else self.sleep(c);
        return;
      }
      c.alt = 0;
      if (p.y < self.waterline(p.x)) {
        c.mode = 'wash';
        c.sink = 0;
        c.y = Math.max(c.y, self.waterline(c.x));
        self._emit('delete-start', c);
        return;
      }
      var dropX = c.x, dropY = c.y;
      c.x = d.x;
      c.y = d.y;
      self._idle(c, 1);
      self.fork(c, dropX, dropY);
    };
    el.addEventListener('pointerdown', this._onDown);
    el.addEventListener('pointermove', this._onMove);
    el.addEventListener('pointerup', this._onUp);
    el.addEventListener('pointercancel', this._onUp);
  };

  SP.destroy = function () {
    this._dead = true;
    if (this._raf != null && global.cancelAnimationFrame) global.cancelAnimationFrame(this._raf);
    this._raf = null;
    if (this._ro) this._ro.disconnect();
    if (this._io) this._io.disconnect();
    this._ro = this._io = null;
    if (this._onKey) {
      this.doc.removeEventListener('keydown', this._onKey, { capture: true });
      this._onKey = null;
    }
    if (this._onDown) {
      this.el.removeEventListener('pointerdown', this._onDown);
      this.el.removeEventListener('pointermove', this._onMove);
      this.el.removeEventListener('pointerup', this._onUp);
      this.el.removeEventListener('pointercancel', this._onUp);
      this._onDown = null;
    }
  };

  // ---------------------------------------------------------------- player

  function Player(el, name, opts) {
    if (!el || typeof el.appendChild !== 'function') throw new TypeError('Quarnvale.Player needs an element');
    opts = opts || {};
    var A = ANIM[name];
    if (!A) throw new RangeError('Quarnvale.Player: no animation named "' + name + '"');
    var doc = el.ownerDocument || global.document;
    var px = Math.max(1, Math.round(Number(opts.px) || 4));
    var W = 36, H = 32;
    var cv = doc.createElement('canvas');
    cv.width = W;
    cv.height = H;
    cv.style.width = W * px + 'px';
    cv.style.height = H * px + 'px';
    cv.style.imageRendering = 'pixelated';
    cv.setAttribute('aria-hidden', 'true');
    el.appendChild(cv);
    var ctx = cv.getContext('2d');
    var img = ctx.createImageData(W, H), buf = new Uint32Array(img.data.buffer);
    var ground = opts.ground ? word(opts.ground) : null, foot = opts.foot ? word(opts.foot) : null;
    var f = 0, ft = 0, t = 0, puffs = [], zT = 0, raf = null, last = null, stopped = false;

    function draw() {
      buf.fill(0);
      if (ground != null) for (var i = (H - 5) * W; i < W * H; i++) buf[i] = ground;
      if (foot != null) for (var x = 4; x < 28; x++) buf[26 * W + x] = foot;
      var fr = A.frames[f], cells = frame(fr);
      for (var k = 0; k < cells.length; k++) {
        var cx = cells[k][0] + (fr.dx || 0), cy = cells[k][1] + 2 + (fr.dy || 0);
        if (cx >= 0 && cx < W && cy >= 0 && cy < H) buf[cy * W + cx] = SPRITE_WORD[cells[k][2]];
      }
      for (k = 0; k < puffs.length; k++) {
        var p = puffs[k], px0 = Math.round(p.x), py0 = Math.round(p.y);
        for (var dy = 0; dy < p.s; dy++) for (var dx = 0; dx < p.s; dx++) {
          var qx = px0 + dx, qy = py0 + dy;
          if (qx >= 0 && qx < W && qy >= 0 && qy < H) buf[qy * W + qx] = p.c;
        }
      }
      ctx.putImageData(img, 0, 0);
    }
    function advance(dt) {
      t += dt;
      ft += dt;
      while (ft >= 1 / A.fps) {
        ft -= 1 / A.fps;
        if (f + 1 < A.frames.length) f++;
        else if (A.loop || !opts.hold) {
          f = 0;
          if (A.smoke) for (var s = 0; s < 4; s++) puffs.push({ x: 8 + s * 3, y: 4, vy: -4 - s, s: 2, c: word(SMOKE), age: 0, life: 1.4 });
        }
      }
      if (A.z) {
        zT -= dt;
        if (zT <= 0) { zT = 1.2; puffs.push({ x: 20, y: 6, vy: -6, s: 1, c: SPRITE_WORD.Z, age: 0, life: 2.2 }); }
      }
      puffs = puffs.filter(function (p) { p.age += dt; p.y += p.vy * dt; return p.age < p.life; });
    }
    function tick(now) {
      if (stopped) return;
      raf = global.requestAnimationFrame(tick);
      var dt = last == null ? 0 : Math.min(0.1, (now - last) / 1000);
      last = now;
      advance(dt);
      draw();
    }
    if (!A.loop && opts.hold && reducedMotion()) f = A.frames.length - 1;
    draw();
    if (!reducedMotion() && global.requestAnimationFrame) raf = global.requestAnimationFrame(tick);
    return {
      canvas: cv,
      stop: function () {
        stopped = true;
        if (raf != null && global.cancelAnimationFrame) global.cancelAnimationFrame(raf);
      }
    };
  }

  // ------------------------------------------------------- mount and copy

  var bound = typeof WeakSet === 'function' ? new WeakSet() : null;
  var mounted = typeof WeakSet === 'function' ? new WeakSet() : null;

  function once(set, el, flag) {
    if (set) { if (set.has(el)) return false; set.add(el); return true; }
    if (el[flag]) return false;
    el[flag] = true;
    return true;
  }

  function bindCopy(root) {
    root = root || global.document;
    if (!root || !root.querySelectorAll) return;
    var els = root.querySelectorAll('[data-copy]');
    for (var i = 0; i < els.length; i++) {
      (function (btn) {
        if (!once(bound, btn, '__qvCopy')) return;
        var timer = null, saved = null, target = null;
        btn.addEventListener('click', function () {
          var text = btn.getAttribute('data-copy') || '';
          function done() {
            if (timer == null) {
              target = btn.querySelector('span') || btn;
              saved = target.textContent;
            } else clearTimeout(timer);
            btn.setAttribute('data-copied', '');
            target.textContent = 'copied';
            timer = setTimeout(function () {
              timer = null;
              btn.removeAttribute('data-copied');
              target.textContent = saved;
            }, 2000);
          }
          var clip = global.navigator && global.navigator.clipboard;
          var p = null;
          try { p = clip && clip.writeText ? clip.writeText(text) : null; } catch (e) { p = null; }
          if (p && typeof p.then === 'function') p.then(done, done);
          else done();
        });
      })(els[i]);
    }
  }

  function mount(root) {
    root = root || global.document;
    if (!root || !root.querySelectorAll) return [];
    bindCopy(root);
    var scenes = [];
    var els = root.querySelectorAll('[data-qv-scene]');
    for (var i = 0; i < els.length; i++) {
      if (!once(mounted, els[i], '__qvScene')) continue;
      try { scenes.push(new Scene(els[i])); } catch (e) { report(e); }
    }
    var anims = root.querySelectorAll('[data-qv-anim]');
    for (i = 0; i < anims.length; i++) {
      var a = anims[i];
      if (!once(mounted, a, '__qvScene')) continue;
      try {
        Player(a, a.getAttribute('data-qv-anim'), {
          px: a.getAttribute('data-px'), ground: a.getAttribute('data-ground'), foot: a.getAttribute('data-foot')
        });
      } catch (e) { report(e); }
    }
    return scenes;
  }

  global.Quarnvale = {
    Scene: Scene,
    Player: Player,
    mount: mount,
    bindCopy: bindCopy,
    ANIM: ANIM,
    TIMES: TIMES,
    SPRITE: SPRITE,
    frame: frame,
    version: VERSION
  };
})(typeof window !== 'undefined' ? window : this);
