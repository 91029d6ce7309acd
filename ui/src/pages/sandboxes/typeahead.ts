// Keys typed for a shell that is about to open. A user who knows a shell is
// coming (right after Create, or after Start or Wake on the Terminal tab)
// types into it at once; a terminal keeps the keys typed while it connects
// and sends them when it is connected, and so does the page: they are held,
// as the terminal would send them, and handed to the shell when it opens.

/** The parts of a key press that decide what a terminal sends for it. */
export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
  isComposing?: boolean;
  /** The physical key, where known: a digit key is read by it, as the terminal reads it. */
  code?: string;
}

const CURSOR: Record<string, string> = { ArrowUp: 'A', ArrowDown: 'B', ArrowRight: 'C', ArrowLeft: 'D', Home: 'H', End: 'F' };
const EDITING: Record<string, string> = { Insert: '2', Delete: '3', PageUp: '5', PageDown: '6' };
// Ctrl with these gives the control codes that have no letter.
const CONTROL_MARKS: Record<string, string> = { ' ': '\x00', '@': '\x00', '[': '\x1b', '\\': '\x1c', ']': '\x1d', '^': '\x1e', _: '\x1f' };
// Ctrl with a digit key, as the terminal has it (the old terminals' way); the other digits send nothing.
const CONTROL_DIGITS: Record<string, string> = { '3': '\x1b', '4': '\x1c', '5': '\x1d', '6': '\x1e', '7': '\x1f', '8': '\x7f' };

/**
 * What the terminal sends to the shell for a key press in its usual modes
 * (the shell has asked for none yet): the empty text for a Ctrl combination
 * the terminal takes and sends nothing for (no page shortcut gets it either);
 * null for a key that is not the terminal's here: a modifier alone, a key
 * being composed, a function key, a Super combination, the window's copy and
 * paste, and Tab, which moves the keyboard on while no shell is there.
 */
export function keyInput(press: KeyPress): string | null {
  const { key, ctrlKey: ctrl, altKey: alt, shiftKey: shift, metaKey: meta } = press;
  if (meta || press.isComposing) return null;
  // The xterm way of naming modifiers on a cursor or editing key: 1 + Shift 1, Alt 2, Ctrl 4.
  const mod = 1 + (shift ? 1 : 0) + (alt ? 2 : 0) + (ctrl ? 4 : 0);
  const esc = alt ? '\x1b' : '';
  if (key in CURSOR) return mod > 1 ? `\x1b[1;${mod}${CURSOR[key]}` : `\x1b[${CURSOR[key]}`;
  if (key in EDITING) {
    // Shift with Page Up or Down scrolls the terminal's own view: the shell hears nothing.
    if (shift && key.startsWith('Page')) return null;
    return mod > 1 ? `\x1b[${EDITING[key]};${mod}~` : `\x1b[${EDITING[key]}~`;
  }
  if (key === 'Enter') return `${esc}\r`;
  if (key === 'Backspace') return ctrl ? `${esc}\x08` : `${esc}\x7f`;
  if (key === 'Escape') return `${esc}\x1b`;
  if ([...key].length !== 1) return null;
  // Ctrl and Alt with a key that is no letter: Alt's way, Escape and the key, with Ctrl
  // nothing more (AltGr, which types a character of its own, is neither here).
  if (ctrl && alt && !/^[a-z]$/i.test(key)) return key === ' ' ? '\x1b\x00' : /^[\x21-\x7e]$/.test(key) ? `\x1b${key}` : '';
  if (ctrl) {
    // Ctrl+Shift with a letter is the window's copy and paste, as in a terminal.
    if (/^[a-z]$/i.test(key) && shift) return null;
    if (/^[a-z]$/i.test(key)) return esc + String.fromCharCode(key.toLowerCase().charCodeAt(0) - 96);
    const digit = /^Digit(\d)$/.exec(press.code ?? '')?.[1] ?? (/^\d$/.test(key) ? key : null);
    if (digit !== null && !shift && !alt) return CONTROL_DIGITS[digit] ?? '';
    return key in CONTROL_MARKS ? esc + CONTROL_MARKS[key] : '';
  }
  return esc + key;
}

/** Pasted text as the terminal sends it: a line break is Enter. */
export function pastedInput(text: string): string {
  return text.replace(/\r?\n/g, '\r');
}

/**
 * What is held for one shell: the keyboard can wait in one place at a time,
 * so one holder serves the page. Its owner is the sandbox whose shell gets
 * the keys (or a name for one being created, passed on once it has its id).
 */
export class TypeAhead {
  #owner: string | null = null;
  #held = '';

  /** Holds `data` for the shell of `owner`; what was held for another is dropped. */
  hold(owner: string, data: string): void {
    if (owner !== this.#owner) this.drop();
    this.#owner = owner;
    this.#held += data;
  }

  /** Holds what a key press sends for the shell of `owner`; a key held is nobody else's: no shortcut or control of the page takes it. */
  holdKey(owner: string, event: KeyboardEvent): void {
    const data = keyInput(event);
    if (data === null) return;
    event.preventDefault();
    event.stopPropagation();
    this.hold(owner, data);
  }

  /** Holds a paste for the shell of `owner`. */
  holdPaste(owner: string, event: ClipboardEvent): void {
    event.preventDefault();
    this.hold(owner, pastedInput(event.clipboardData?.getData('text/plain') ?? ''));
  }

  /** What was held under `from` now waits for the shell of `to`. */
  pass(from: string, to: string): void {
    if (this.#owner === from) this.#owner = to;
  }

  /** Drops what is held for `owner`. */
  drop(owner?: string): void {
    if (owner !== undefined && owner !== this.#owner) return;
    this.#owner = null;
    this.#held = '';
  }

  /** The shell of `owner` opened: what was held for it, in the order typed; the holder is empty after. */
  take(owner: string): string {
    if (owner !== this.#owner) return '';
    const held = this.#held;
    this.drop();
    return held;
  }
}

export const typeAhead = new TypeAhead();
