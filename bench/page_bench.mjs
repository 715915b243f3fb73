// The queue at scale, in the built page in chromium with the fake shell: 5,000 entries arrive in one
// drop, the queue is scrolled from top to bottom, and a batch of 5,000 progress events is fed to
// the running batch. Prints the time to the queue's first render, the longest frame while
// scrolling, and the longest task while the events are handled, beside their goals. First, in a
// freshly started page, the time from the click on the compress button to the first frame that
// shows the progress overlay, for the first batch (11 files) and the second (8 files).
//
// Then, per queue size, the click to the overlay with the whole queue before the fake shell and
// before the real core.
//
// The queue's rows run at 5,000 entries and at ENTRIES (20,000 unless given), and a table at the end
// sets each row's figures side by side; ENTRIES of 5,000 runs that size alone.
//
//   node bench/page_bench.mjs [ENTRIES]     (builds the page first when it is stale)
import { existsSync, linkSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { openPage, startBrowser } from '../tests/e2e/browser.mjs';

const N = Number(process.argv[2]) || 20000;
// The queue runs at 5,000 entries and, when another size is asked, at that size too.
const TOTAL = Math.max(N, 5000);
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
for (let i = 0; i < TOTAL; i++) linkSync(join(photos, 'source.jpg'), pathOf(i));

const records = Array.from({ length: TOTAL }, (_, i) => ({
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

// The time from the click on the compress button to the first frame that holds the progress overlay.
function clickToOverlay(p) {
  return p.evaluate(
    () =>
      new Promise((resolve) => {
        const t0 = performance.now();
        document.querySelector('[data-testid=compress-button]').click();
        const poll = () => {
          if (document.querySelector('[data-testid=progress-overlay]')) resolve(performance.now() - t0);
          else requestAnimationFrame(poll);
        };
        requestAnimationFrame(poll);
      }),
  );
}

// 0. Click to overlay: a page just started runs two batches, 11 files then 8, through the same
// steps as a user (drop, compress, the results, "New Batch", drop, compress): with the fake shell
// (it answers each file 150 ms apart with its progress event), and with the real command table in
// the page host on real photos when the host is built.
async function twoBatches(p, drops) {
  const one = async ([paths, n]) => {
    await p.evaluate((d) => window.__fake.dragDrop('drop', d), paths);
    await p.waitForSelector(`[data-testid=compress-button]:has-text("Compress (${n})")`);
    await p.waitForTimeout(300);
    const ms = await clickToOverlay(p);
    await p.waitForSelector('[data-testid=results-view]', { timeout: 120_000 });
    await p.click('button:has-text("New Batch")');
    return ms;
  };
  await p.waitForSelector('[data-testid=queue-panel]');
  await p.waitForFunction(() => window.__fake.calls.length > 0);
  await p.waitForTimeout(500);
  const firstMs = await one(drops[0]);
  const secondMs = await one(drops[1]);
  return { firstMs, secondMs };
}

async function clickToOverlayFake() {
  const { page: p, close: done } = await openPage(env, {
    answers: { check_directory_exists: true, check_cloud_files: { cloudPaths: [] }, show_notification: true },
    storage: { lastCompressionSettings: JSON.stringify({ outputFolder: '/out', outputMode: 'folder' }) },
    setup: `
      const firstBatch = ${JSON.stringify(records.slice(0, 11))};
      const secondBatch = ${JSON.stringify(records.slice(11, 19))};
      window.__fake.setHandler('scan_dropped_paths', (a) => (a.paths[0] === '/first' ? firstBatch : secondBatch));
      window.__fake.setHandler('compress_images', (args) => new Promise((resolve) => {
        const files = args.filesArray;
        let k = 0;
        const next = () => {
          if (k === files.length) {
            resolve({ success: true, batchId: 'b' + Date.now(), totalOriginalSize: 1, totalCompressedSize: 1, totalSavingsPercentage: 0,
              totalTimeTakenSeconds: 1, totalFilesCount: files.length, successfulCompressionsCount: files.length,
              failedCompressionsCount: 0, results: [] });
            return;
          }
          const f = files[k++];
          window.__fake.emit('compression-progress', { originalFileName: f.name, sourcePath: f.path, status: 'processing' });
          setTimeout(() => {
            window.__fake.emit('compression-progress', { status: 'Done', completed: k, total: files.length,
              originalFileName: f.name, sourcePath: f.path, compressedFileSize: 1000, compressedFilePath: '/out/' + f.name,
              durationMs: 150, percent: 100, skipped: false, reason: '', actualOutputFormat: 'jpeg' });
            next();
          }, 150);
        };
        next();
      }));`,
  });
  const r = await twoBatches(p, [[['/first'], 11], [['/second'], 8]]);
  await done();
  return r;
}

// The real core: photos of 3000x2000 drawn by chromium, a home of its own, outputs in a folder.
async function clickToOverlayHost() {
  const { hostProgram, openOnHost, startHost, writePhotos } = await import('../tests/e2e/host/host.mjs');
  if (!existsSync(hostProgram)) return null;
  const root = join(fixtures, 'host');
  const home = join(root, 'home');
  const out = join(root, 'out');
  for (const d of [home, out, join(root, 'first'), join(root, 'second')]) mkdirSync(d, { recursive: true });
  {
    const c = await env.browser.newContext();
    const p = await c.newPage();
    await writePhotos(p, [
      ...Array.from({ length: 11 }, (_, i) => [join(root, 'first', `photo_${i}.jpg`), 'image/jpeg', 3000, 2000]),
      ...Array.from({ length: 8 }, (_, i) => [join(root, 'second', `photo_${i}.jpg`), 'image/jpeg', 3000, 2000]),
    ]);
    await c.close();
  }
  const host = startHost(home);
  const { page: p, close: done } = await openOnHost(env, host, {
    storage: { lastCompressionSettings: JSON.stringify({ outputFolder: out, outputMode: 'folder' }), appNotify: 'false' },
  });
  const r = await twoBatches(p, [[[join(root, 'first')], 11], [[join(root, 'second')], 8]]);
  await done();
  await host.stop();
  return r;
}
// The click with a whole queue of n entries before the real core: a folder of n photos (links of
// the small JPEG) dropped on a freshly started page, then the compress button; the batch is
// cancelled once the overlay shows.
async function clickToOverlayHostAt(n) {
  const { hostProgram, openOnHost, startHost } = await import('../tests/e2e/host/host.mjs');
  if (!existsSync(hostProgram)) return null;
  const root = join(fixtures, `host-${n}`);
  const home = join(root, 'home');
  const out = join(root, 'out');
  const folder = join(root, 'photos');
  for (const d of [home, out, folder]) mkdirSync(d, { recursive: true });
  for (let i = 0; i < n; i++) linkSync(join(photos, 'source.jpg'), join(folder, nameOf(i)));
  const host = startHost(home);
  const { page: p, close: done } = await openOnHost(env, host, {
    storage: { lastCompressionSettings: JSON.stringify({ outputFolder: out, outputMode: 'folder' }), appNotify: 'false' },
  });
  await p.waitForSelector('[data-testid=queue-panel]');
  await p.waitForFunction(() => window.__fake.calls.length > 0);
  await p.waitForTimeout(500);
  await p.evaluate((d) => window.__fake.dragDrop('drop', d), [folder]);
  await p.waitForSelector(`[data-testid=compress-button]:has-text("Compress (${n})")`, { timeout: 120_000 });
  await p.waitForTimeout(1000);
  const ms = await clickToOverlay(p);
  await host.send('cancel_compression', {});
  await p.waitForSelector('[data-testid=progress-overlay]', { state: 'detached', timeout: 120_000 });
  await done();
  await host.stop();
  return ms;
}

const overlay = await clickToOverlayFake();
const overlayHost = await clickToOverlayHost();


// 1-3 for a queue of n entries, and the peer's scrolling over the same height.
async function queueAtScale(n) {
  const { page, close } = await openPage(env, {
    answers: { scan_dropped_paths: records.slice(0, n), check_directory_exists: true, check_cloud_files: { cloudPaths: [] } },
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

  // 3. A running batch fed 5,000 progress events, one task each, as the shell delivers them. Its
  // click is timed to the overlay: the fake shell answers at once, so this is the page's own share.
  const clickFake = await clickToOverlay(page);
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
    [n, photos],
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
  await peerPage.context().close();
  const clickHost = await clickToOverlayHostAt(n);
  return { n, drawn, firstRender, scroll, sortedGaps, events, eventTasks, doneCards, peer, clickFake, clickHost };
}
// The asked size beside the 5,000 entries the goals were first set at.
const scales = [];
for (const n of N === 5000 ? [5000] : [5000, N]) scales.push(await queueAtScale(n));

await env.stop();
rmSync(fixtures, { recursive: true, force: true });

const ok = (v, goal) => (v < goal ? 'ok' : 'OVER');
const overlayRow = (label, r) =>
  console.log(
    `click to overlay, ${label}: first batch ${r.firstMs.toFixed(0)} ms, second batch ${r.secondMs.toFixed(0)} ms ` +
      `(goal < 200 ms each) ${r.firstMs < 200 && r.secondMs < 200 ? 'ok' : 'OVER'}`,
  );
overlayRow('fake shell', overlay);
if (overlayHost) overlayRow('real core in the page host, photos of 3000x2000', overlayHost);
else console.log('click to overlay, real core: the page host is not built (build/tests/e2e/qv_page_host)');
for (const { n, drawn, firstRender, scroll, sortedGaps, events, eventTasks, doneCards, peer, clickFake, clickHost } of scales) {
  const pct = (q) => sortedGaps[Math.min(sortedGaps.length - 1, Math.floor(q * sortedGaps.length))];
  const longestFrame = sortedGaps[sortedGaps.length - 1];
  const longestTask = eventTasks.length ? Math.max(...eventTasks) : 0;
  console.log(`queue of ${n} entries, ${drawn} tiles drawn`);
  console.log(`  first render of the queue after the drop: ${firstRender.toFixed(0)} ms (goal < 1000 ms) ${ok(firstRender, 1000)}`);
  console.log(
    `  scrolling ${scroll.px.toFixed(0)} px, ${SCROLL_STEP_PX} px a frame, ${sortedGaps.length} frames: median ${pct(0.5).toFixed(1)} ms ` +
      `(goal <= 16.7 ms) ${ok(pct(0.5), 16.75)}, 99th percentile ${pct(0.99).toFixed(1)} ms, longest frame ${longestFrame.toFixed(1)} ms ` +
      `(goal < 50 ms) ${ok(longestFrame, 50)}; peer (a plain box): longest frame ${peer.toFixed(1)} ms, ratio ${(longestFrame / peer).toFixed(2)}`,
  );
  console.log(
    `  ${n} progress events handled in ${events.ms.toFixed(0)} ms: longest task ${longestTask.toFixed(0)} ms, ` +
      `${eventTasks.length} tasks over 50 ms (goal: none) ${eventTasks.length === 0 ? 'ok' : 'OVER'}; ${doneCards} drawn tiles done`,
  );
  console.log(`  click to overlay with all ${n} queued, fake shell: ${clickFake.toFixed(0)} ms (goal < 300 ms) ${ok(clickFake, 300)}`);
  if (clickHost !== null)
    console.log(`  click to overlay with all ${n} queued, real core in the page host: ${clickHost.toFixed(0)} ms (goal < 300 ms) ${ok(clickHost, 300)}`);
}

// The rows of every size beside each other.
if (scales.length > 1) {
  const rows = [
    ['first render, ms', (r) => r.firstRender],
    ['scroll frame median, ms', (r) => r.sortedGaps[Math.floor(0.5 * r.sortedGaps.length)]],
    ['scroll frame 99th percentile, ms', (r) => r.sortedGaps[Math.min(r.sortedGaps.length - 1, Math.floor(0.99 * r.sortedGaps.length))]],
    ['scroll longest frame, ms', (r) => r.sortedGaps[r.sortedGaps.length - 1]],
    ['peer longest frame, ms', (r) => r.peer],
    ['progress events, longest task, ms', (r) => (r.eventTasks.length ? Math.max(...r.eventTasks) : 0)],
    ['progress events, tasks over 50 ms', (r) => r.eventTasks.length],
    ['click to overlay, fake shell, ms', (r) => r.clickFake],
    ['click to overlay, real core, ms', (r) => r.clickHost],
  ];
  const w = 36;
  console.log(`${'queue of'.padEnd(w)}${scales.map((r) => `${r.n} entries`.padStart(16)).join('')}`);
  for (const [label, get] of rows)
    console.log(`${label.padEnd(w)}${scales.map((r) => { const v = get(r); return (v === null || v === undefined ? '-' : v.toFixed(Number.isInteger(v) ? 0 : 1)).padStart(16); }).join('')}`);
}
