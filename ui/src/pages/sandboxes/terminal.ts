// The terminal tab's rules that do not need an emulator.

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

/** The status after an exit frame: "exit " and the code, or nothing when the code is missing. */
export function exitStatus(frame: Record<string, unknown>): string {
  const result = frame.result;
  const code = typeof result === 'object' && result !== null ? (result as { code?: unknown }).code : undefined;
  return `exit ${code === undefined || code === null ? '' : String(code)}`;
}
