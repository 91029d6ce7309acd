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

export default defineConfig({
  plugins: [svelte(), copyBrand()],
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
