import { execFileSync, spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
// @ts-ignore plain ES module without types
import { ALTERNATING, BEGIN, END, STATES, css } from './pips.mjs';
// @ts-ignore plain ES module without types
import { FONTS } from '../scripts/copy-fonts.mjs';
import { tempDir } from '../tests/unit/temp-dir';

const ui = fileURLToPath(new URL('..', import.meta.url));
const tokens = readFileSync(join(ui, 'brand/tokens.css'), 'utf8');
const bundle = readFileSync(join(ui, 'brand/components/bundle.css'), 'utf8');

function block(sheet: string, selector: string) {
  const at = sheet.indexOf(selector + ' {');
  if (at < 0) throw new Error('no block ' + selector);
  return sheet.slice(at, sheet.indexOf('}', at));
}
const defined = (text: string) =>
  new Set([...text.matchAll(/(--[a-z0-9-]+)\s*:/g)].map((m) => m[1]));

describe('tokens', () => {
  it('define every token in both themes', () => {
    const dark = defined(block(tokens, ':root,\n[data-theme="dark"]'));
    const light = defined(block(tokens, '[data-theme="light"]'));
    expect([...dark].sort()).toEqual([...light].sort());
    expect(dark.size).toBe(36);
  });

  it('define every token the component sheet and the page read', () => {
    const all = new Set([...defined(tokens), ...defined(bundle)]);
    const used = new Set([...bundle.matchAll(/var\((--[a-z0-9-]+)/g)].map((m) => m[1]));
    // read from the root's computed style by the terminal and the charts
    for (const t of [
      '--term-bg',
      '--term-ink',
      '--term-prompt',
      '--term-error',
      '--term-ok',
      '--term-claw',
      '--term-box',
      '--term-muted',
      '--sea-soft',
      '--font-mono',
      '--coral',
      '--sea',
      '--kraft',
      '--glass',
      '--ink-subtle',
      '--border',
    ])
      used.add(t);
    expect([...used].filter((t) => !all.has(t))).toEqual([]);
  });

  it('declare a face only for a file the font step copies, and every copied file is declared', () => {
    const faces = [...tokens.matchAll(/@font-face\s*{([^}]*)}/g)].map((m) => ({
      family: /font-family:\s*"([^"]+)"/.exec(m[1])![1],
      file: /url\("fonts\/([^"]+)"\)/.exec(m[1])![1],
      weight: /font-weight:\s*([0-9 ]+);/.exec(m[1])![1],
    }));
    expect(faces.map((f) => `${f.family} ${f.weight}`)).toEqual([
      'Redaction 50 400',
      'Redaction 50 700',
      'Redaction 20 400',
      'Redaction 20 700',
      'Schibsted Grotesk 400 900',
      'Departure Mono 400',
    ]);
    const copied = FONTS.map((f: string[]) => f[2]).sort();
    expect(faces.map((f) => f.file).sort()).toEqual(copied);
  });
});

describe('state pips', () => {
  it('the sheet holds exactly the generated sprites', () => {
    const a = bundle.indexOf(BEGIN);
    const b = bundle.indexOf(END);
    expect(a).toBeGreaterThan(0);
    expect(bundle.slice(a, b + END.length)).toBe(css());
  });

  it('every state has a titled 16 x 13 crisp sprite in the art palette', () => {
    const palette = new Set([
      '#0b1150',
      '#f58f1f',
      '#c0620a',
      '#ffb75a',
      '#1a1f5c',
      '#fff5d6',
      '#ff4a26',
      '#c62a0b',
      '#9440ff',
      '#5e1fb8',
      '#ffffff',
      '#4df2d9',
      '#fff0c2',
      '#ff2d55',
      '#ffe135',
    ]);
    for (const s of STATES) {
      const m = new RegExp(
        `\\.qv-pip\\[data-state="${s}"\\], \\.qv-status\\[data-state="${s}"\\] \\.qv-pip \\{ --qv-pip: url\\("data:image/svg\\+xml;base64,([A-Za-z0-9+/=]+)"\\)`,
      ).exec(bundle);
      expect(m, s).not.toBeNull();
      const svg = Buffer.from(m![1], 'base64').toString('utf8');
      expect(svg).toContain('viewBox="0 0 16 13"');
      expect(svg).toContain('shape-rendering="crispEdges"');
      expect(svg).toContain(`<title>Sandbox ${s}</title>`);
      for (const [, c] of svg.matchAll(/fill="([^"]+)"/g))
        expect(palette.has(c), `${s} ${c}`).toBe(true);
    }
  });

  it('only starting, creating and restoring chips alternate, and reduced motion stops them', () => {
    const rule =
      /((?:\.qv-status\[data-state="[a-z]+"\] \.qv-pip,?\s*)+)\{ animation: qv-pip-peek/.exec(
        bundle,
      );
    expect(rule).not.toBeNull();
    const states = [...rule![1].matchAll(/data-state="([a-z]+)"/g)].map((m) => m[1]);
    expect(states.sort()).toEqual([...ALTERNATING].sort());
    const reduced = bundle.slice(bundle.indexOf('@media (prefers-reduced-motion: reduce)'));
    expect(reduced).toMatch(/\.qv-status \.qv-pip[^{]*\{ animation: none/);
  });
});

describe('copy-fonts', () => {
  function sandbox(withPackages: boolean) {
    const root = tempDir('copy-fonts');
    mkdirSync(join(root, 'scripts'));
    copyFileSync(join(ui, 'scripts/copy-fonts.mjs'), join(root, 'scripts/copy-fonts.mjs'));
    if (withPackages) {
      for (const [pkg, file] of FONTS) {
        const p = join(root, 'node_modules', pkg, file);
        mkdirSync(dirname(p), { recursive: true });
        writeFileSync(p, `${pkg}/${file}`);
      }
    }
    return root;
  }

  it('copies each face under its own name', () => {
    const root = sandbox(true);
    execFileSync(process.execPath, [join(root, 'scripts/copy-fonts.mjs')], { stdio: 'pipe' });
    const out = join(root, 'brand/fonts');
    expect(readdirSync(out).sort()).toEqual(FONTS.map((f: string[]) => f[2]).sort());
    expect(readFileSync(join(out, 'Redaction35-Regular.woff2'), 'utf8')).toBe(
      '@fontsource/redaction-35/files/redaction-35-latin-400-normal.woff2',
    );
  });

  it('fails with the missing packages named when node_modules lacks them', () => {
    const root = sandbox(false);
    const r = spawnSync(process.execPath, [join(root, 'scripts/copy-fonts.mjs')], {
      encoding: 'utf8',
    });
    expect(r.status).toBe(1);
    expect(r.stderr).toContain('@fontsource/redaction-35');
    expect(r.stderr).toContain('npm ci');
  });
});
