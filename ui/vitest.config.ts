import { defineConfig } from 'vitest/config';
import { svelte } from '@sveltejs/vite-plugin-svelte';

export default defineConfig({
  plugins: [svelte()],
  test: {
    include: ['tests/unit/**/*.test.ts', 'brand-tests/**/*.test.ts'],
    environment: 'node',
    // A loaded machine can take seconds to transform a module on first import.
    testTimeout: 30_000,
    hookTimeout: 60_000,
  },
});
