import { defineConfig } from 'vitest/config';
import { svelte } from '@sveltejs/vite-plugin-svelte';

export default defineConfig({
  plugins: [svelte()],
  test: {
    include: ['tests/unit/**/*.test.ts', 'brand-tests/**/*.test.ts'],
    environment: 'node',
    // Generous limits: several files run real processes side by side, and a
    // busy machine must slow the suite down, not fail it.
    testTimeout: 120_000,
    hookTimeout: 180_000,
    // The platform's own WebSocket, for tests against a real socket; older
    // Node releases keep it behind a flag.
    execArgv: typeof WebSocket === 'undefined' ? ['--experimental-websocket'] : [],
  },
});
