import { defineConfig } from 'vitest/config';

// The shell serves the bundle from memory under its own origin with a strict content-security
// policy: relative asset paths, no inline scripts, no module-preload polyfill injected inline.
export default defineConfig({
  base: './',
  esbuild: { jsx: 'automatic' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    target: 'es2022',
  },
  server: { host: '127.0.0.1', port: 5173 },
  preview: { host: '127.0.0.1' },
  test: {
    // Component tests are .test.tsx: a pattern of .ts alone would silently skip them.
    include: ['src/**/*.test.{ts,tsx}'],
    environment: 'node',
  },
});
