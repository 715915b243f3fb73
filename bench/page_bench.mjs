// The queue at scale, in the built page in chromium with the fake shell: 5,000 entries arrive in one
// drop, the queue is scrolled from top to bottom, and a batch of 5,000 progress events is fed to
// the running batch. Prints the time to the queue's first render, the longest frame while
// scrolling, and the longest task while the events are handled, beside their goals.
//
//   node bench/page_bench.mjs [ENTRIES]     (builds the page first when it is stale)
import { linkSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { openPage, startBrowser } from '../tests/e2e/browser.mjs';

const N = Number(process.argv[2]) || 5000;
const SCROLL_STEP_PX = 150;
const SCROLL_FRAMES = 600;
const fixtures = mkdtempSync(join(tmpdir(), 'qv-page-bench-'));
const env = await startBrowser({ fixtureRoot: fixtures });

// Every entry is a real small JPEG (hard links of one), so the tiles load and decode pictures.
const photos = join(fixtures, 'photos');
mkdirSync(photos);
{
  const context = await env.browser.newContext();
  const p = await context.newPage();
  const data = await p.evaluate(() => {
    const c = document.createElement('canvas');
    c.width = 320;
    c.height = 240;
    const ctx = c.getContext('2d');
    const g = ctx.createLinearGradient(0, 0, 320, 240);
    g.addColorStop(0, '#1d4ed8');
    g.addColorStop(1, '#f97316');
    ctx.fillStyle = g;
    ctx.fillRect(0, 0, 320, 240);
    return c.toDataURL('image/jpeg', 0.9).split(',')[1];
  });
  await context.close();
  writeFileSync(join(photos, 'source.jpg'), Buffer.from(data, 'base64'));
}
const nameOf = (i) => `IMG_${String(i).padStart(5, '0')}.jpg`;
const pathOf = (i) => join(photos, nameOf(i));
for (let i = 0; i < N; i++) linkSync(join(photos, 'source.jpg'), pathOf(i));

const records = Array.from({ length: N }, (_, i) => ({
  name: nameOf(i),
  path: pathOf(i),
  size: 200_000 + ((i * 7919) % 3_000_000),
  relativePath: nameOf(i),
  sourceFolder: 'photos',
  fullSourcePath: photos,
}));

// Long tasks (over 50 ms) are recorded from the start; each run reads those of its own span.
const setup = `
  window.__long = [];
  try {
    new PerformanceObserver((l) => { for (const e of l.getEntries()) window.__long.push([e.startTime, e.duration]); })
      .observe({ type: 'longtask', buffered: true });
  } catch (e) {}
  window.__fake.setHandler('compress_images', () => new Promise((r) => { window.__answer = r; }));`;

const { page, close } = await openPage(env, {
  answers: { scan_dropped_paths: records, check_directory_exists: true, check_cloud_files: { cloudPaths: [] } },
  storage: { lastCompressionSettings: JSON.stringify({ outputFolder: '/out', outputMode: 'folder' }) },
  setup,
});
await page.waitForSelector('[data-testid=queue-panel]');
await page.waitForFunction(() => window.__fake.calls.length > 0);
await page.waitForTimeout(500);

// 1. One drop of N entries: from the drop to the frame that shows the first tiles.
const firstRender = await page.evaluate(
  () =>
    new Promise((resolve) => {
      const t0 = performance.now();
      window.__fake.dragDrop('drop', ['/dropped']);
      const poll = () => {
        if (document.querySelector('[data-testid=file-card]')) requestAnimationFrame(() => resolve(performance.now() - t0));
        else requestAnimationFrame(poll);
      };
      requestAnimationFrame(poll);
    }),
);
const drawn = await page.locator('[data-testid=file-card]').count();

// 2. Scrolling down the queue a step each frame; the gaps between frames.
await page.waitForTimeout(300);
const scroll = await page.evaluate(
  ([step, count]) =>
    new Promise((resolve) => {
      const box = document.querySelector('[data-testid=queue-box]');
      const gaps = [];
      let last = performance.now();
      const tick = (t) => {
        gaps.push(t - last);
        last = t;
        if (gaps.length > count || box.scrollTop + box.clientHeight >= box.scrollHeight - 1) {
          gaps.shift();
          resolve({ gaps, px: box.scrollTop, height: box.scrollHeight });
          return;
        }
        box.scrollTop += step;
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    }),
  [SCROLL_STEP_PX, SCROLL_FRAMES],
);
const sortedGaps = [...scroll.gaps].sort((x, y) => x - y);
const pct = (q) => sortedGaps[Math.min(sortedGaps.length - 1, Math.floor(q * sortedGaps.length))];
const longestFrame = sortedGaps[sortedGaps.length - 1];

// 3. A running batch fed 5,000 progress events, one task each, as the shell delivers them.
await page.click('[data-testid=compress-button]');
await page.waitForSelector('[data-testid=progress-overlay]');
await page.waitForFunction(() => !!window.__answer);
const events = await page.evaluate(
  ([n, dir]) =>
    new Promise((resolve) => {
      const t0 = performance.now();
      const ch = new MessageChannel();
      let i = 0;
      const name = (k) => `IMG_${String(k).padStart(5, '0')}.jpg`;
      const path = (k) => `${dir}/${name(k)}`;
      ch.port1.onmessage = () => {
        const k = i++;
        window.__fake.emit('compression-progress', {
          status: 'Done', completed: k + 1, total: n, originalFileName: name(k), sourcePath: path(k),
          compressedFileSize: 100_000, compressedFilePath: `/out/${name(k)}`, durationMs: 3, percent: 100,
          skipped: false, reason: '', actualOutputFormat: 'jpeg',
        });
        if (i < n) ch.port2.postMessage(0);
        else {
          const done = () => {
            if (document.querySelector('[data-testid=progress-count]')?.textContent === `(${n} / ${n})`)
              setTimeout(() => resolve({ ms: performance.now() - t0, t0 }), 100);
            else setTimeout(done, 10);
          };
          done();
        }
      };
      ch.port2.postMessage(0);
    }),
  [N, photos],
);
const eventTasks = await page.evaluate((t0) => window.__long.filter(([s]) => s >= t0).map(([, d]) => d), events.t0);
const doneCards = await page.evaluate(() => document.querySelectorAll('[data-testid=file-card][data-status=Done]').length);

await close();

// The peer: the same scrolling in a plain box of the same height in the same browser, the floor
// that this machine's frames allow.
const peerPage = await (await env.browser.newContext({ viewport: { width: 1200, height: 800 } })).newPage();
await peerPage.setContent(
  `<div id="box" style="height:700px;overflow:auto;background:#fff"><div style="height:${scroll.height}px;background:linear-gradient(#eef,#fee)"></div></div>`,
);
const peer = await peerPage.evaluate(
  ([step, count]) =>
    new Promise((resolve) => {
      const box = document.getElementById('box');
      const gaps = [];
      let last = performance.now();
      const tick = (t) => {
        gaps.push(t - last);
        last = t;
        if (gaps.length > count) {
          gaps.shift();
          resolve(Math.max(...gaps));
          return;
        }
        box.scrollTop += step;
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    }),
  [SCROLL_STEP_PX, SCROLL_FRAMES],
);
await env.stop();
rmSync(fixtures, { recursive: true, force: true });

const longestTask = eventTasks.length ? Math.max(...eventTasks) : 0;
const ok = (v, goal) => (v < goal ? 'ok' : 'OVER');
console.log(`queue of ${N} entries, ${drawn} tiles drawn`);
console.log(`first render of the queue after the drop: ${firstRender.toFixed(0)} ms (goal < 1000 ms) ${ok(firstRender, 1000)}`);
console.log(
  `scrolling ${scroll.px.toFixed(0)} px, ${SCROLL_STEP_PX} px a frame, ${sortedGaps.length} frames: median ${pct(0.5).toFixed(1)} ms, ` +
    `99th percentile ${pct(0.99).toFixed(1)} ms, longest frame ${longestFrame.toFixed(1)} ms (goal < 50 ms) ${ok(longestFrame, 50)}; ` +
    `peer (a plain box): longest frame ${peer.toFixed(1)} ms, ratio ${(longestFrame / peer).toFixed(2)}`,
);
console.log(
  `${N} progress events handled in ${events.ms.toFixed(0)} ms: longest task ${longestTask.toFixed(0)} ms, ` +
    `${eventTasks.length} tasks over 50 ms (goal: none) ${eventTasks.length === 0 ? 'ok' : 'OVER'}; ${doneCards} drawn tiles done`,
);
