import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { element, loadBrand } from './fake-dom';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

function copyButton(clipboard: unknown, withSpan: boolean) {
  const { Q, doc } = loadBrand({ navigator: { clipboard } });
  const btn = doc.createElement('button');
  btn.setAttribute('data-copy', 'npm ci');
  let label = btn;
  if (withSpan) {
    label = doc.createElement('span');
    btn.appendChild(label);
  }
  label.textContent = 'copy';
  doc.appendChild(btn);
  return { Q, doc, btn, label };
}

describe('bindCopy', () => {
  it.each([
    ['a span, clipboard accepts', true, () => Promise.resolve()],
    ['no span, clipboard refuses', false, () => Promise.reject(new Error('denied'))],
    [
      'clipboard throws',
      true,
      () => {
        throw new Error('no');
      },
    ],
  ])('%s: shows copied for 2 s, then the old label', async (_n, withSpan, write) => {
    const writes: string[] = [];
    const { Q, doc, btn, label } = copyButton(
      {
        writeText: (t: string) => {
          writes.push(t);
          return write();
        },
      },
      withSpan,
    );
    Q.bindCopy(doc);
    Q.bindCopy(doc); // bound once only
    btn.dispatch('click');
    await vi.advanceTimersByTimeAsync(0);
    expect(writes).toEqual(['npm ci']);
    expect(btn.hasAttribute('data-copied')).toBe(true);
    expect(label.textContent).toBe('copied');
    // a second click inside the window keeps the original label to restore
    btn.dispatch('click');
    await vi.advanceTimersByTimeAsync(1999);
    expect(label.textContent).toBe('copied');
    await vi.advanceTimersByTimeAsync(1);
    expect(label.textContent).toBe('copy');
    expect(btn.hasAttribute('data-copied')).toBe(false);
  });

  it('works without any clipboard', () => {
    const { Q, doc, btn, label } = copyButton(undefined, false);
    Q.bindCopy(doc);
    btn.dispatch('click');
    expect(label.textContent).toBe('copied');
  });
});

describe('mount', () => {
  it('makes one scene per marked element, once, with its data options, and players for animations', () => {
    const { Q, doc } = loadBrand();
    const a = element(doc, 200, 120, { 'qv-scene': '', time: 'night', crabs: '2' });
    const p = element(doc, 10, 10, { 'qv-anim': 'wave', px: '2', ground: '#16236E' });
    const bad = element(doc, 10, 10, { 'qv-anim': 'no-such' });
    const orig = console.error;
    const errors: unknown[] = [];
    console.error = (e: unknown) => errors.push(e);
    try {
      const first = Q.mount(doc);
      expect(first.length).toBe(1);
      expect(first[0].opts.time).toBe('night');
      expect(first[0].crabs.length).toBe(2);
      expect(Q.mount(doc)).toEqual([]);
    } finally {
      console.error = orig;
    }
    const cv = p.children[0];
    expect(cv.tagName).toBe('CANVAS');
    expect([cv.width, cv.height, cv.style.width]).toEqual([36, 32, '72px']);
    expect(a.children[0].tagName).toBe('CANVAS');
    expect(bad.children.length).toBe(0);
    expect(String(errors[0])).toMatch(/no animation named "no-such"/);
  });
});
