// Builds the browser-test harness pages; not part of the shipped page.
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import { appVersion } from './app-version';

export default defineConfig({
  base: './',
  define: {
    __APP_VERSION__: JSON.stringify(appVersion()),
  },
  root: fileURLToPath(new URL('./harness', import.meta.url)),
  build: {
    outDir: fileURLToPath(new URL('../out/e2e-harness', import.meta.url)),
    emptyOutDir: true,
    target: 'es2022',
    chunkSizeWarningLimit: 4000,
    rollupOptions: { input: { thumbnail: fileURLToPath(new URL('./harness/thumbnail.html', import.meta.url)) } },
  },
});
