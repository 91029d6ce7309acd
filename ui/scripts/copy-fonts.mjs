// Copies the web fonts the design system declares from ui/node_modules into
// ui/brand/fonts/. Runs before vite so the built page can serve them from
// /brand/fonts/. The binaries are never committed; this step rebuilds them.
import { copyFileSync, existsSync, mkdirSync, statSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const ui = join(dirname(fileURLToPath(import.meta.url)), '..');
const modules = join(ui, 'node_modules');
const target = join(ui, 'brand', 'fonts');

// [package, file inside the package, name under brand/fonts]
// No package ships Redaction 50; its faces come from Redaction 35, the nearest
// published cut, and keep their own name so nobody mistakes them for the real thing.
export const FONTS = [
  [
    '@fontsource/redaction-35',
    'files/redaction-35-latin-400-normal.woff2',
    'Redaction35-Regular.woff2',
  ],
  [
    '@fontsource/redaction-35',
    'files/redaction-35-latin-700-normal.woff2',
    'Redaction35-Bold.woff2',
  ],
  [
    '@fontsource/redaction-20',
    'files/redaction-20-latin-400-normal.woff2',
    'Redaction20-Regular.woff2',
  ],
  [
    '@fontsource/redaction-20',
    'files/redaction-20-latin-700-normal.woff2',
    'Redaction20-Bold.woff2',
  ],
  [
    '@fontsource-variable/schibsted-grotesk',
    'files/schibsted-grotesk-latin-wght-normal.woff2',
    'SchibstedGrotesk-Variable.woff2',
  ],
  [
    '@proj-airi/font-departure-mono',
    'dist/files/DepartureMono-Regular.woff2',
    'DepartureMono-Regular.woff2',
  ],
];

function main() {
  const missing = FONTS.filter(([pkg, file]) => !existsSync(join(modules, pkg, file)));
  if (missing.length) {
    const pkgs = [...new Set(missing.map(([pkg]) => pkg))];
    console.error(
      'copy-fonts: missing font files:\n' +
        missing.map(([pkg, file]) => `  ${pkg}/${file}`).join('\n') +
        `\nInstall the UI's dependencies first (npm ci in ui/); needed packages: ${pkgs.join(' ')}`,
    );
    process.exit(1);
  }
  mkdirSync(target, { recursive: true });
  for (const [pkg, file, name] of FONTS) {
    const from = join(modules, pkg, file);
    const to = join(target, name);
    // Skip identical copies so repeated builds keep the files' times.
    if (
      existsSync(to) &&
      statSync(to).size === statSync(from).size &&
      statSync(to).mtimeMs >= statSync(from).mtimeMs
    )
      continue;
    copyFileSync(from, to);
  }
  console.log(`copy-fonts: ${FONTS.length} fonts in ${target}`);
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) main();
