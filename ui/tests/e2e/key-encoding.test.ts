// What a key typed ahead of a shell is held as must be what the terminal itself
// sends for it once open: each key of a table pressed into xterm.js in the
// browser, its onData output beside what the page's own reading of the same
// key event gives.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { chromium, type Browser, type Page } from 'playwright-core';
import { join } from 'node:path';
import { UI } from './harness';
import { keyInput, type KeyPress } from '../../src/pages/sandboxes/typeahead';

let browser: Browser;
let page: Page;

beforeAll(async () => {
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu'],
  });
  page = await browser.newPage();
  await page.setContent('<!doctype html><div id="t" style="width:600px;height:300px"></div>');
  await page.addStyleTag({ path: join(UI, 'node_modules/@xterm/xterm/css/xterm.css') });
  await page.addScriptTag({ path: join(UI, 'node_modules/@xterm/xterm/lib/xterm.js') });
  await page.evaluate(() => {
    const w = window as any;
    const term = new w.Terminal();
    term.open(document.getElementById('t'));
    w.sent = '';
    w.presses = [];
    term.onData((d: string) => (w.sent += d));
    // As the page reads a key: on the way in, before the terminal.
    term.textarea.addEventListener(
      'keydown',
      (e: KeyboardEvent) =>
        w.presses.push({
          key: e.key,
          keyCode: e.keyCode,
          ctrlKey: e.ctrlKey,
          altKey: e.altKey,
          shiftKey: e.shiftKey,
          metaKey: e.metaKey,
          isComposing: e.isComposing,
        }),
      true,
    );
    term.focus();
  });
});
afterAll(async () => {
  await browser?.close();
});

/** Presses `keys` in the terminal: what it sent, and the last key event the page saw. */
async function pressInTerminal(keys: string): Promise<{ sent: string; press: KeyPress }> {
  await page.evaluate(() => {
    (window as any).sent = '';
    (window as any).presses = [];
  });
  await page.keyboard.press(keys);
  return page.evaluate(() => ({
    sent: (window as any).sent,
    press: (window as any).presses.at(-1),
  }));
}

describe('a key typed ahead is held as the terminal sends it', () => {
  it.each([
    'a',
    'Shift+A',
    'Space',
    '7',
    'Shift+7',
    '/',
    'Enter',
    'Backspace',
    'Control+Backspace',
    'Escape',
    'Delete',
    'Insert',
    'PageUp',
    'PageDown',
    'ArrowUp',
    'ArrowDown',
    'ArrowLeft',
    'ArrowRight',
    'Home',
    'End',
    'Control+ArrowRight',
    'Shift+End',
    'Alt+ArrowLeft',
    'Control+a',
    'Control+c',
    'Control+d',
    'Control+z',
    'Control+Space',
    'Control+[',
    'Control+\\',
    'Control+]',
    'Control+1',
    'Control+2',
    'Control+3',
    'Control+4',
    'Control+5',
    'Control+6',
    'Control+7',
    'Control+8',
    'Control+9',
    'Control+0',
    'Control+/',
    'Control+-',
    'Control+=',
    'Control+;',
    "Control+'",
    'Control+,',
    'Control+.',
    'Control+`',
    'Control+Shift+2',
    'Control+Shift+6',
    'Control+Shift+-',
    'Control+Shift+/',
    'Control+Alt+3',
    'Control+Alt+/',
    'Alt+b',
    'Alt+Enter',
    'Alt+Backspace',
    'Control+Alt+a',
    // Shifted characters named as the engine names them with Shift held.
    'Control+Shift+^',
    'Control+Shift+@',
    'Control+Shift+_',
    'Control+Shift+~',
    'Control+Shift+{',
    'Alt+Shift+!',
    'Alt+Shift+?',
    'Control+Alt+Shift+A',
    'Alt+Space',
    'Control+Alt+Space',
    'Alt+Shift+B',
    'F1',
    'F2',
    'F3',
    'F4',
    'F5',
    'F6',
    'F7',
    'F8',
    'F9',
    'F10',
    'F11',
    'F12',
    'Shift+F1',
    'Control+F4',
    'Alt+F5',
    'Control+Shift+F12',
    'Alt+PageUp',
    'Control+PageDown',
    'Control+Alt+PageUp',
    'Alt+Insert',
    'Alt+Delete',
    'Control+Shift+Home',
  ])('%s', async (keys) => {
    const { sent, press } = await pressInTerminal(keys);
    expect(press, `no key event for ${keys}`).toBeTruthy();
    expect(keyInput(press), JSON.stringify(press)).toBe(sent);
  });
});
