import { createHash } from 'node:crypto';
import { basename } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';
import type { Plugin } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';
import { projectVersion } from './projectVersion';

// Scripts may run only from our own origin plus the page's own inline scripts, listed by hash.
function inlineScriptHashes(): Plugin {
  return {
    name: 'quorvane-inline-script-hashes',
    transformIndexHtml: {
      order: 'post',
      handler(html) {
        const hashes: string[] = [];
        for (const m of html.matchAll(/<script(?![^>]*\bsrc=)[^>]*>([\s\S]*?)<\/script>/g)) {
          const body = m[1] ?? '';
          if (!body.trim()) continue;
          hashes.push(`'sha256-${createHash('sha256').update(body, 'utf8').digest('base64')}'`);
        }
        return html.replace('__CSP_SCRIPT_HASHES__', hashes.join(' '));
      },
    },
  };
}

export default defineConfig({
  base: './',
  plugins: [react(), tailwindcss(), inlineScriptHashes()],
  define: {
    __APP_VERSION__: JSON.stringify(projectVersion()),
  },
  build: {
    outDir: fileURLToPath(new URL('../out/renderer', import.meta.url)),
    emptyOutDir: true,
    assetsDir: 'assets',
    target: 'es2022',
    chunkSizeWarningLimit: 2000,
    rollupOptions: {
      output: {
        // Lazy chunks are named after their module file ("index" for a folder's index.tsx).
        chunkFileNames: (chunk) => {
          const id = chunk.facadeModuleId ?? chunk.moduleIds[chunk.moduleIds.length - 1] ?? chunk.name;
          const base = basename(id).replace(/\.[^.]+$/, '') || chunk.name;
          return `assets/${base}-[hash].js`;
        },
      },
    },
  },
  server: { port: 5173, strictPort: true, host: '127.0.0.1' },
  test: {
    // Tests that need no document say so in their first line (`@vitest-environment node`): a fresh
    // document costs more than most test files' own work.
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    // Writes the extension sets from the formats table before any test imports them.
    globalSetup: ['./scripts/formats-module.mjs'],
    restoreMocks: true,
  },
});
