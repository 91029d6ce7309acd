import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { cpSync, existsSync } from 'node:fs';
import { resolve } from 'node:path';

const root = import.meta.dirname;

// The design system is served unchanged under /brand/; copy it next to the
// built page rather than bundling it, so its files keep their own names.
function copyBrand() {
  return {
    name: 'quarnvale-copy-brand',
    apply: 'build' as const,
    closeBundle() {
      const from = resolve(root, 'brand');
      if (!existsSync(from)) return;
      cpSync(from, resolve(root, 'dist/brand'), {
        recursive: true,
        filter: (src: string) => !src.endsWith('.md') && !src.includes('node_modules'),
      });
    },
  };
}

// The design system's tags go in after the build has rewritten the page, so
// the bundler leaves them alone: they must load /brand/ files as they are,
// before the page's own script and style sheet.
const BRAND_TAGS = [
  `<!-- The design system, unchanged (brand.json pins each file's digest), in its order. -->`,
  `<link rel="stylesheet" href="/brand/tokens.css">`,
  `<link rel="stylesheet" href="/brand/components/bundle.css">`,
  `<script src="/brand/components/bundle.js"></script>`,
];

function brandTags() {
  return {
    name: 'quarnvale-brand-tags',
    transformIndexHtml: {
      order: 'post' as const,
      handler(html: string) {
        const at = html.indexOf('<script type="module"');
        if (at < 0) throw new Error('index.html has no module script');
        const indent = html.slice(html.lastIndexOf('\n', at) + 1, at);
        return html.slice(0, at) + BRAND_TAGS.join(`\n${indent}`) + `\n${indent}` + html.slice(at);
      },
    },
  };
}

export default defineConfig({
  plugins: [svelte(), brandTags(), copyBrand()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    target: 'es2022',
    modulePreload: { polyfill: false },
  },
  server: { fs: { allow: [root] } },
});
