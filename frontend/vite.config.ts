import react from '@vitejs/plugin-react';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

/**
 * index.html draws the shell's frame and the home's fixed text by itself; the
 * build keeps everything else off the way to that first paint:
 * - the entry's stylesheet goes in as a style element (the CSP allows inline
 *   styles, not scripts), so the paint waits for no stylesheet request; the
 *   styles of screens loaded on first use stay files;
 * - the entry script and the chunks it imports are named in meta elements
 *   instead of script and modulepreload tags: boot.js starts them once the
 *   frame is on screen. Compiling and running them before that held the first
 *   paint back by more than the page's whole load otherwise takes.
 */
function paintBeforeScripts(): Plugin {
  return {
    name: 'tarvo-paint-before-scripts',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(html, { bundle }) {
        if (!bundle) return html;
        let entries = 0;
        const out = html
          .replace(/<link rel="stylesheet" crossorigin href="\/(assets\/[^"]+\.css)">/g, (tag, file: string) => {
            const asset = bundle[file];
            if (asset?.type !== 'asset') return tag;
            delete bundle[file];
            // A "</style" in the text would end the element early.
            return `<style>${String(asset.source).replace(/<\/style/gi, '<\\/style')}</style>`;
          })
          .replace(/<script type="module" crossorigin src="([^"]+)"><\/script>/g, (_, src: string) => {
            entries += 1;
            return `<meta name="tarvo-entry" content="${src}">`;
          })
          .replace(/<link rel="modulepreload" crossorigin href="([^"]+)">/g, '<meta name="tarvo-entry-import" content="$1">');
        // A page whose scripts boot.js cannot find would never start.
        if (entries !== 1) throw new Error(`index.html: expected one entry script, found ${entries}`);
        return out;
      },
    },
  };
}

// The page runs under a CSP without script-src, so no script may be emitted inline.
export default defineConfig({
  base: '/',
  plugins: [react(), paintBeforeScripts()],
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
