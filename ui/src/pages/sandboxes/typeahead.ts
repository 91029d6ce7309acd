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
  /** The engine's key code, which the terminal reads a key by with Ctrl or Alt; taken from the key when missing. */
  keyCode?: number;
}

const CURSOR: Record<string, string> = {
  ArrowUp: 'A',
  ArrowDown: 'B',
  ArrowRight: 'C',
  ArrowLeft: 'D',
  Home: 'H',
  End: 'F',
};
// F1 to F4 end in a letter, the others are numbered, as in xterm.
const FUNCTION: Record<string, string> = {
  F1: 'P',
  F2: 'Q',
  F3: 'R',
  F4: 'S',
  F5: '15',
  F6: '17',
  F7: '18',
  F8: '19',
  F9: '20',
  F10: '21',
  F11: '23',
  F12: '24',
};
// The characters of the keys the terminal reads by key code, without and with Shift (a US keyboard's).
const CODE_CHARS: Record<number, [string, string]> = {
  48: ['0', ')'],
  49: ['1', '!'],
  50: ['2', '@'],
  51: ['3', '#'],
  52: ['4', '$'],
  53: ['5', '%'],
  54: ['6', '^'],
  55: ['7', '&'],
  56: ['8', '*'],
  57: ['9', '('],
  186: [';', ':'],
  187: ['=', '+'],
  188: [',', '<'],
  189: ['-', '_'],
  190: ['.', '>'],
  191: ['/', '?'],
  192: ['`', '~'],
  219: ['[', '{'],
  220: ['\\', '|'],
  221: [']', '}'],
  222: ["'", '"'],
};
// Ctrl alone with these keys gives the control codes that have no letter; with any other, nothing.
const CONTROL_CODES: Record<number, string> = {
  32: '\x00',
  51: '\x1b',
  52: '\x1c',
  53: '\x1d',
  54: '\x1e',
  55: '\x1f',
  56: '\x7f',
  219: '\x1b',
  220: '\x1c',
  221: '\x1d',
};

/** The key code of a press, from the key itself where the engine gave none. */
function keyCodeOf(press: KeyPress): number {
  if (press.keyCode) return press.keyCode;
  const key = press.key;
  if (/^[a-z]$/i.test(key)) return key.toUpperCase().charCodeAt(0);
  if (key === ' ') return 32;
  for (const [code, chars] of Object.entries(CODE_CHARS))
    if (chars.includes(key)) return Number(code);
  return 0;
}

/**
 * What the terminal sends to the shell for a key press in its usual modes
 * (the shell has asked for none yet), as xterm reads it: a key with Ctrl or
 * Alt by its key code, any other by the character it types. The empty text
 * for a combination the terminal takes and sends nothing for (no page
 * shortcut gets it either); null for a key that is not the terminal's here:
 * a modifier alone, a key being composed, a Super combination, the window's
 * copy and paste, Shift with Page Up or Down (the terminal's own scrolling),
 * and Tab, which moves the keyboard on while no shell is there.
 */
export function keyInput(press: KeyPress): string | null {
  const { key, ctrlKey: ctrl, altKey: alt, shiftKey: shift, metaKey: meta } = press;
  if (meta || press.isComposing) return null;
  // The xterm way of naming modifiers on a cursor, editing or function key: 1 + Shift 1, Alt 2, Ctrl 4.
  const mod = 1 + (shift ? 1 : 0) + (alt ? 2 : 0) + (ctrl ? 4 : 0);
  const esc = alt ? '\x1b' : '';
  if (key in CURSOR) return mod > 1 ? `\x1b[1;${mod}${CURSOR[key]}` : `\x1b[${CURSOR[key]}`;
  if (key in FUNCTION) {
    const id = FUNCTION[key];
    if (/^\d/.test(id)) return mod > 1 ? `\x1b[${id};${mod}~` : `\x1b[${id}~`;
    return mod > 1 ? `\x1b[1;${mod}${id}` : `\x1bO${id}`;
  }
  if (key === 'Delete') return mod > 1 ? `\x1b[3;${mod}~` : '\x1b[3~';
  // Shift or Ctrl with Insert is the window's paste or copy; Alt changes nothing.
  if (key === 'Insert') return shift || ctrl ? null : '\x1b[2~';
  if (key === 'PageUp' || key === 'PageDown') {
    if (shift) return null;
    const id = key === 'PageUp' ? '5' : '6';
    return ctrl ? `\x1b[${id};${mod}~` : `\x1b[${id}~`;
  }
  if (key === 'Enter') return `${esc}\r`;
  if (key === 'Backspace') return ctrl ? `${esc}\x08` : `${esc}\x7f`;
  if (key === 'Escape') return `${esc}\x1b`;
  if ([...key].length !== 1) return null;
  if (!ctrl && !alt) return key;
  const code = keyCodeOf(press);
  const letter = code >= 65 && code <= 90;
  if (alt) {
    // Alt's way: Escape, then the key's character, Ctrl making a letter its control code
    // (AltGr, which types a character of its own, is neither here).
    const char = CODE_CHARS[code]?.[shift ? 1 : 0];
    if (char !== undefined) return `\x1b${char}`;
    if (letter)
      return `\x1b${ctrl ? String.fromCharCode(code - 64) : String.fromCharCode(shift ? code : code + 32)}`;
    if (code === 32) return ctrl ? '\x1b\x00' : '\x1b ';
    return '';
  }
  if (!shift) return letter ? String.fromCharCode(code - 64) : (CONTROL_CODES[code] ?? '');
  // Ctrl+Shift with a letter is the window's copy and paste, as in a terminal.
  if (letter) return null;
  return key === '_' ? '\x1f' : key === '@' ? '\x00' : '';
}

/** Pasted text as the terminal sends it: a line break is Enter. */
export function pastedInput(text: string): string {
  return text.replace(/\r?\n/g, '\r');
}

/**
 * What is held for one shell: the keyboard can wait in one place at a time,
 * so one holder serves the page. Its owner is the sandbox whose shell gets
 * the keys (or a name for one being created, passed on once it has its id).
 * A shell that has opened takes what is held for its sandbox at once, and
 * whatever comes for it later, as it comes: its sandbox may be shown, and its
 * shell open, before the creation that the keys were typed after has answered.
 */
export class TypeAhead {
  #owner: string | null = null;
  #held = '';
  #shell: { owner: string; send: (data: string) => void } | null = null;

  /** Holds `data` for the shell of `owner`; what was held for another is dropped. */
  hold(owner: string, data: string): void {
    if (owner !== this.#owner) this.drop();
    this.#owner = owner;
    this.#held += data;
    this.#deliver();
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
    if (this.#owner !== from) return;
    this.#owner = to;
    this.#deliver();
  }

  /** Drops what is held for `owner` (what a shell has taken is gone from here). */
  drop(owner?: string): void {
    if (owner !== undefined && owner !== this.#owner) return;
    this.#owner = null;
    this.#held = '';
  }

  /**
   * The shell of `owner` opened: `send` gets what is held for it, in the order
   * typed, now and whenever more comes for it, until the function returned is called.
   */
  open(owner: string, send: (data: string) => void): () => void {
    const shell = { owner, send };
    this.#shell = shell;
    this.#deliver();
    return () => {
      if (this.#shell === shell) this.#shell = null;
    };
  }

  #deliver(): void {
    if (this.#shell === null || this.#shell.owner !== this.#owner || this.#held === '') return;
    const held = this.#held;
    this.#held = '';
    this.#shell.send(held);
  }
}

export const typeAhead = new TypeAhead();
