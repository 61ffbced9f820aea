import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';

// The page runs under a CSP without script-src, so nothing inline may be emitted.
export default defineConfig({
  base: '/',
  plugins: [react()],
  // The workbench page's tests live in the agent kit.
  server: { fs: { allow: ['.', '../tarvo-agent-kit/tools/editing-workbench'] } },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        // React changes less often than the app: one vendor chunk, fetched
        // beside the entry (index.html preloads it), cached on its own hash.
        manualChunks(id) {
          if (id.includes('/node_modules/')) return 'vendor';
        },
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}', '../tarvo-agent-kit/tools/editing-workbench/src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test/setup.ts'],
    restoreMocks: true,
    unstubGlobals: true,
    // jsdom renders slowly on a small, busy machine; the default 5 s is a guess about speed, not a check.
    testTimeout: 30000,
  },
});
