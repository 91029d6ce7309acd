// The terminal tab's rules that do not need an emulator.

/** The terminal's type and row spacing: 13 px type on 20 px lines. */
export const FONT_PX = 13;
export const ROW_PX = 20;

/**
 * The line height option that puts rows `row` px apart. xterm draws a row
 * floor(cell × lineHeight) device pixels high, where cell is its own cell
 * height at line height 1 (the font's height, rounded up to device pixels),
 * not the font size. A hair over the exact ratio keeps the floor from
 * landing one pixel short; a cell already taller than a row stays at 1.
 */
export function rowLineHeight(cell: number, row: number): number {
  if (!(cell > 0)) return 1;
  return Math.max(1, (row + 0.01) / cell);
}

/**
 * The emulator's cell height in CSS pixels, as its renderer measured it (the
 * fit addon reads the same figure); 0 before the emulator is open.
 */
export function cellHeight(term: unknown): number {
  const core = (
    term as {
      _core?: { _renderService?: { dimensions?: { css?: { cell?: { height?: number } } } } };
    }
  )._core;
  return core?._renderService?.dimensions?.css?.cell?.height ?? 0;
}

/** The emulator's colours, from the design tokens. */
export function terminalTheme(token: (name: string) => string) {
  return {
    background: token('--term-bg'),
    foreground: token('--term-ink'),
    cursor: token('--term-prompt'),
    red: token('--term-error'),
    green: token('--term-ok'),
    magenta: token('--term-claw'),
    yellow: token('--term-box'),
    brightBlack: token('--term-muted'),
    selectionBackground: token('--sea-soft'),
  };
}

/** Whether a terminal status means its session is over: exited, closed or failed. */
export function sessionEnded(status: string): boolean {
  return status !== 'connecting' && status !== 'pty';
}

/** The status after an exit frame: "exit " and the code, or nothing when the code is missing. */
export function exitStatus(frame: Record<string, unknown>): string {
  const result = frame.result;
  const code =
    typeof result === 'object' && result !== null ? (result as { code?: unknown }).code : undefined;
  return `exit ${code === undefined || code === null ? '' : String(code)}`;
}

/**
 * The keys that take the focus out of the terminal, which keeps Tab and
 * Shift+Tab for the shell: Ctrl+Shift+Tab goes back to the tabs, Ctrl+Tab on
 * to what follows. A terminal cannot send Ctrl+Tab as such, so no program in
 * it loses a key. The web view may pass Shift+Tab without a key name, so the
 * physical key counts too.
 */
export function leaveKey(event: KeyboardEvent): 'back' | 'on' | null {
  if (event.key !== 'Tab' && event.code !== 'Tab') return null;
  if (!event.ctrlKey || event.altKey || event.metaKey) return null;
  return event.shiftKey ? 'back' : 'on';
}

export const LEAVE_HINT =
  'Tab goes to the shell. Ctrl+Shift+Tab goes back to the tabs, Ctrl+Tab onward.';

/**
 * The screen row (from 0) the cursor is on, or null when the view is
 * scrolled back so far that the cursor is below it.
 */
export function cursorRow(
  buffer: { cursorY: number; baseY: number; viewportY: number },
  rows: number,
): number | null {
  const row = buffer.baseY + buffer.cursorY - buffer.viewportY;
  return row >= 0 && row < rows ? row : null;
}

/**
 * Room kept in sight under the cursor's line: the screen's padding, the
 * frame and its focus ring, so a cursor on the last row shows the frame's end.
 */
export const CURSOR_ROOM = 8 + 1 + 4;
