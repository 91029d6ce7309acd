// Just enough of a DOM to run the design-system script under node: elements
// with attributes, children, listeners and sizes, and a 2D context whose
// image buffers the tests can read back.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

export class FakeEl {
  tagName: string;
  style: Record<string, string> = {};
  attrs = new Map<string, string>();
  children: FakeEl[] = [];
  parentNode: FakeEl | null = null;
  textContent = '';
  className = '';
  clientWidth = 0;
  clientHeight = 0;
  width = 0;
  height = 0;
  listeners: Record<string, ((e: unknown) => void)[]> = {};
  ownerDocument: FakeDoc;
  lastImage: { width: number; height: number; data: Uint8ClampedArray } | null = null;

  constructor(doc: FakeDoc, tag: string) {
    this.ownerDocument = doc;
    this.tagName = tag.toUpperCase();
  }
  getAttribute(n: string) {
    return this.attrs.has(n) ? this.attrs.get(n)! : null;
  }
  setAttribute(n: string, v: unknown) {
    this.attrs.set(n, String(v));
  }
  removeAttribute(n: string) {
    this.attrs.delete(n);
  }
  hasAttribute(n: string) {
    return this.attrs.has(n);
  }
  get firstChild() {
    return this.children[0] ?? null;
  }
  appendChild(c: FakeEl) {
    c.parentNode = this;
    this.children.push(c);
    return c;
  }
  insertBefore(c: FakeEl, ref: FakeEl | null) {
    c.parentNode = this;
    const i = ref ? this.children.indexOf(ref) : -1;
    if (i < 0) this.children.push(c);
    else this.children.splice(i, 0, c);
    return c;
  }
  removeChild(c: FakeEl) {
    this.children = this.children.filter((x) => x !== c);
    c.parentNode = null;
    return c;
  }
  addEventListener(t: string, f: (e: unknown) => void) {
    (this.listeners[t] ||= []).push(f);
  }
  removeEventListener(t: string, f: (e: unknown) => void) {
    this.listeners[t] = (this.listeners[t] || []).filter((x) => x !== f);
  }
  dispatch(t: string, e: unknown = {}) {
    (this.listeners[t] || []).forEach((f) => f(e));
  }
  descendants(): FakeEl[] {
    return this.children.flatMap((c) => [c, ...c.descendants()]);
  }
  querySelector(sel: string) {
    return this.descendants().find((e) => e.tagName === sel.toUpperCase()) ?? null;
  }
  querySelectorAll(sel: string) {
    const m = /^\[([a-z-]+)\]$/.exec(sel);
    if (!m) throw new Error('fake DOM: unsupported selector ' + sel);
    return this.descendants().filter((e) => e.hasAttribute(m[1]));
  }
  getContext() {
    return {
      createImageData: (w: number, h: number) => ({
        width: w,
        height: h,
        data: new Uint8ClampedArray(w * h * 4),
      }),
      putImageData: (img: { width: number; height: number; data: Uint8ClampedArray }) => {
        this.lastImage = img;
      },
    };
  }
  getBoundingClientRect() {
    return { left: 0, top: 0, width: this.clientWidth, height: this.clientHeight };
  }
}

export class FakeDoc extends FakeEl {
  constructor() {
    super(null as unknown as FakeDoc, '#document');
    this.ownerDocument = this;
  }
  createElement(tag: string) {
    return new FakeEl(this, tag);
  }
}

const src = readFileSync(
  fileURLToPath(new URL('../brand/components/bundle.js', import.meta.url)),
  'utf8',
);

// Runs the classic script against a fresh fake window and returns its global.
export function loadBrand(extra: Record<string, unknown> = {}) {
  const doc = new FakeDoc();
  const win: Record<string, unknown> = { document: doc, console, ...extra };
  new Function('window', src)(win);
  return { Q: win.Quarnvale as any, doc, win };
}

export function element(
  doc: FakeDoc,
  width: number,
  height: number,
  data: Record<string, string> = {},
) {
  const el = doc.createElement('div');
  el.clientWidth = width;
  el.clientHeight = height;
  for (const [k, v] of Object.entries(data)) el.setAttribute('data-' + k, v);
  doc.appendChild(el);
  return el;
}

// Steps a scene by `seconds` at the display loop's 24 steps a second.
export function run(scene: any, seconds: number, each?: () => void) {
  for (let i = 0; i < Math.round(seconds * 24); i++) {
    scene.step(1 / 24);
    each?.();
  }
}
