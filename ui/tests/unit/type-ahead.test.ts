import { describe, expect, it } from 'vitest';
import {
  keyInput,
  pastedInput,
  TypeAhead,
  type KeyPress,
} from '../../src/pages/sandboxes/typeahead';

const press = (key: string, mods: Partial<KeyPress> = {}): KeyPress => ({
  key,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  metaKey: false,
  ...mods,
});

describe('what a key typed ahead sends', () => {
  // As the terminal sends them in its usual modes.
  it.each([
    ['a letter', press('e'), 'e'],
    ['a shifted one', press('E', { shiftKey: true }), 'E'],
    ['a space', press(' '), ' '],
    ['a letter beyond ASCII', press('é'), 'é'],
    ['one beyond the 16-bit range', press('😀'), '😀'],
    ['Enter', press('Enter'), '\r'],
    ['Backspace', press('Backspace'), '\x7f'],
    ['Ctrl+Backspace', press('Backspace', { ctrlKey: true }), '\x08'],
    ['Escape', press('Escape'), '\x1b'],
    ['Up', press('ArrowUp'), '\x1b[A'],
    ['Left', press('ArrowLeft'), '\x1b[D'],
    ['Ctrl+Right', press('ArrowRight', { ctrlKey: true }), '\x1b[1;5C'],
    ['Home', press('Home'), '\x1b[H'],
    ['End with Shift', press('End', { shiftKey: true }), '\x1b[1;2F'],
    ['Delete', press('Delete'), '\x1b[3~'],
    ['Page Up', press('PageUp'), '\x1b[5~'],
    ['Ctrl+C', press('c', { ctrlKey: true }), '\x03'],
    ['Ctrl+D', press('d', { ctrlKey: true }), '\x04'],
    ['Ctrl+[', press('[', { ctrlKey: true }), '\x1b'],
    ['Alt+b', press('b', { altKey: true }), '\x1bb'],
    ['Alt+Enter', press('Enter', { altKey: true }), '\x1b\r'],
    ['Ctrl+Alt+a', press('a', { ctrlKey: true, altKey: true }), '\x1b\x01'],
    ['Ctrl+Alt+@', press('@', { ctrlKey: true, altKey: true, shiftKey: true }), '\x1b@'],
    ['Ctrl+3, the old way to Escape', press('3', { ctrlKey: true, keyCode: 51 }), '\x1b'],
    ['Ctrl+^, read by its key, 6', press('^', { ctrlKey: true, shiftKey: true, keyCode: 54 }), ''],
    ['F1', press('F1'), '\x1bOP'],
    ['Shift+F5', press('F5', { shiftKey: true }), '\x1b[15;2~'],
    ['Ctrl+8', press('8', { ctrlKey: true }), '\x7f'],
    ['nothing, and kept from the page, for Ctrl+1', press('1', { ctrlKey: true, keyCode: 49 }), ''],
    [
      'nothing, and kept from the page, for Ctrl+/',
      press('/', { ctrlKey: true, keyCode: 191 }),
      '',
    ],
  ])('%s', (_, key, sent) => {
    expect(keyInput(key)).toBe(sent);
  });

  it.each([
    ['Tab, which moves the keyboard on', press('Tab')],
    ['Shift+Tab', press('Tab', { shiftKey: true })],
    ['a modifier alone', press('Shift', { shiftKey: true })],
    ['a dead key', press('Dead')],
    ['a key being composed', press('a', { isComposing: true })],
    ['a Super combination', press('l', { metaKey: true })],
    ['Ctrl+Shift+V, the window paste', press('V', { ctrlKey: true, shiftKey: true })],
    ['Shift+Page Up, the view scrolling back', press('PageUp', { shiftKey: true })],
    ['Shift+Insert, the window paste', press('Insert', { shiftKey: true })],
  ])('nothing for %s', (_, key) => {
    expect(keyInput(key)).toBe(null);
  });

  it('sends pasted line breaks as Enter', () => {
    expect(pastedInput('ls\r\necho a\nb')).toBe('ls\recho a\rb');
  });
});

describe('the keys held for a shell', () => {
  /** Opens the shell of `owner` on `held`: what it has been sent, as a list of sends. */
  const shell = (held: TypeAhead, owner: string) => {
    const sent: string[] = [];
    const close = held.open(owner, (d) => sent.push(d));
    return { sent, close };
  };
  /** What a shell of `owner` that opens and closes at once is sent. */
  const take = (held: TypeAhead, owner: string) => {
    const { sent, close } = shell(held, owner);
    close();
    return sent.join('');
  };

  it('go to the shell of their owner, once, in the order typed; a created sandbox takes over what was typed while it was made', () => {
    const held = new TypeAhead();
    held.hold('new:1', 'ec');
    held.pass('new:1', 'sb-1');
    held.hold('sb-1', 'ho\r');
    expect(take(held, 'sb-2')).toBe('');
    expect(take(held, 'sb-1')).toBe('echo\r');
    expect(take(held, 'sb-1')).toBe('');
  });

  it('reach a shell that opened before its sandbox was created, as the creation answers, and those typed after it too', () => {
    const held = new TypeAhead();
    held.hold('new:1', 'ec');
    const one = shell(held, 'sb-1');
    expect(one.sent).toEqual([]);
    held.hold('new:1', 'ho');
    held.pass('new:1', 'sb-1');
    held.hold('sb-1', ' hi\r');
    expect(one.sent.join('')).toBe('echo hi\r');
    // Closed, it gets nothing more; what comes is held for the next.
    one.close();
    held.hold('sb-1', 'x');
    expect(one.sent.join('')).toBe('echo hi\r');
    expect(shell(held, 'sb-1').sent).toEqual(['x']);
  });

  it('are dropped for their owner only, and when another sandbox holds keys', () => {
    const held = new TypeAhead();
    held.hold('sb-1', 'a');
    held.drop('sb-2');
    held.pass('new:9', 'sb-2');
    expect(take(held, 'sb-1')).toBe('a');
    held.hold('sb-1', 'a');
    held.hold('sb-2', 'b');
    expect(take(held, 'sb-1')).toBe('');
    expect(take(held, 'sb-2')).toBe('b');
    held.hold('new:1', 'x');
    held.drop('new:1');
    held.pass('new:1', 'sb-3');
    expect(take(held, 'sb-3')).toBe('');
  });
});
