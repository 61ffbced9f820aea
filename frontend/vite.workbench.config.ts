import { resolve } from 'node:path';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vite';

// The agent kit's workbench page: its sources live in the kit, its packages
// here. The local API serves the public folder's top level under
// /ai-editing/workbench/assets/.
const page = resolve(__dirname, '../tarvo-agent-kit/tools/editing-workbench');
const modules = resolve(__dirname, 'node_modules');

export default defineConfig({
  root: page,
  base: '/ai-editing/workbench/assets/',
  plugins: [react()],
  resolve: {
    alias: [
      { find: /^react-dom(\/.*)?$/, replacement: `${modules}/react-dom$1` },
      { find: /^react(\/.*)?$/, replacement: `${modules}/react$1` },
    ],
  },
  build: {
    outDir: resolve(page, 'public'),
    assetsDir: '',
    emptyOutDir: true,
    modulePreload: { polyfill: false },
  },
});
