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
    // Vitest's own pool and worker count: each file in a child process of its own, a core fewer than
    // the machine has (one on two cores). Worker threads took about a fifth less CPU and wall time on
    // two busy cores, and two workers there ended in 198 s against 307 s beside eight busy processes,
    // but Vitest gives a worker a fixed minute to set up its environment, and on two pinned cores
    // beside the other tests a thread worker missed it in three runs of four. Sharing jsdom's modules
    // (vmThreads, isolate: false) takes a sixth of the CPU time, but a file's mocks then miss the
    // modules an earlier file loaded. A process worker can miss that minute too on a loaded machine:
    // `npm test` (scripts/unit-tests.mjs) runs the files of a worker that did not start once more.
    // A test renders a component in jsdom and clicks through it. The slowest (the settings panel's,
    // reading controls by role) took 3 s on two cores shared with five other tests and 3.6 s beside
    // eight busy processes, and Vitest's 5 s default failed one. A minute, as the native tests' waits
    // allow, only ends a test that hangs.
    testTimeout: 60_000,
    // The hooks clear the storage and install or remove the fake shell: a few milliseconds each.
    hookTimeout: 60_000,
  },
});
