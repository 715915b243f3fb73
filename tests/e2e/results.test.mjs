// The results view's flows in chromium with the fake shell: totals and badges, re-compressing with and
// without replacing the previous outputs, one-click optimisation, large result lists, the compare
// view, the rating banner, and the video trimmer of the queue.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { calls, closeToasts, drawnTexts, openPage, startBrowser, toastText, waitForCalls } from './browser.mjs';

let env;
let fixtures;

before(async () => {
  fixtures = mkdtempSync(join(tmpdir(), 'qv-results-'));
  env = await startBrowser({ fixtureRoot: fixtures });
});
after(async () => {
  await env?.stop();
  if (fixtures) rmSync(fixtures, { recursive: true, force: true });
});

const rec = (name, size = 1000) => ({ name, path: `/in/${name}`, size, relativePath: null, sourceFolder: null, fullSourcePath: null });
const result = (name, fields = {}) => ({
  originalFileName: name,
  sourcePath: `/in/${name}`,
  compressedFilePath: `/out/${name}`,
  compressedFileSize: 400,
  durationMs: 120,
  ...fields,
});
const batch = (results, extra = {}) => ({
  success: true,
  batchId: 'batch_1',
  totalOriginalSize: 0,
  totalCompressedSize: 0,
  totalSavingsPercentage: 0,
  totalTimeTakenSeconds: 1.5,
  totalFilesCount: results.length,
  successfulCompressionsCount: results.filter((r) => !r.skipped).length,
  failedCompressionsCount: 0,
  results,
  ...extra,
});
const SAVED = { lastCompressionSettings: JSON.stringify({ outputFolder: '/out', outputMode: 'folder' }) };
const BASE = { check_directory_exists: true, check_cloud_files: { cloudPaths: [] } };

/** A batch of these records answered with these results, shown as the results view. */
async function toResults(records, results, { storage = {}, answers = {}, viewport } = {}) {
  const opened = await openPage(env, {
    answers: { ...BASE, scan_dropped_paths: records, compress_images: batch(results), ...answers },
    storage: { ...SAVED, ...storage },
    viewport,
  });
  const { page } = opened;
  await page.waitForSelector('[data-testid=queue-panel]');
  await page.waitForFunction(() => window.__fake.calls.length > 0);
  await page.evaluate(() => window.__fake.dragDrop('drop', ['/dropped']));
  await page.waitForSelector('[data-testid=file-card],[data-testid=file-row]');
  await page.click('[data-testid=compress-button]');
  await page.waitForSelector('[data-testid=results-view]');
  return opened;
}
const texts = (page, sel) => page.$$eval(sel, (els) => els.map((e) => e.innerText.trim()));

describe('the results view', () => {
  it('all skipped: "Preserved (Already Optimal)", "Optimal" on each row, the batch tip', async () => {
    const files = [rec('a.png'), rec('b.png')];
    const { page, close } = await toResults(
      files,
      files.map((f) => result(f.name, { skipped: true, compressedFilePath: f.path, compressedFileSize: 1000, reason: 'larger' })),
      { storage: { quorvane_view_mode: 'list' } },
    );
    assert.match(await page.textContent('[data-testid=results-status]'), /Status\s*Preserved \(Already Optimal\)/);
    assert.equal(await page.locator('[data-testid=results-saved]').count(), 0);
    assert.deepEqual(await drawnTexts(page, '[data-testid=result-badge]'), ['Optimal', 'Optimal']);
    const sizes = await drawnTexts(page, '[data-testid=result-sizes]');
    for (const s of sizes) assert.match(s, /🛡️ Preserved at Optimal Size/);
    assert.match(await page.innerText('[data-testid=batch-suggestion]'), /2 files are already optimal/);
    assert.equal(await page.getAttribute('[data-testid=rating-banner]', 'data-rated'), 'false');
    await close();
  });

  for (const replace of [true, false]) {
    it(`re-compress ${replace ? 'with' : 'without'} "Replace previous output"`, async () => {
      const files = [rec('a.jpg', 1000), rec('b.jpg', 2000), rec('c.jpg', 500)];
      const { page, close } = await toResults(files, [
        result('a.jpg', { compressedFileSize: 600 }),
        result('b.jpg', { compressedFileSize: 900 }),
        // An in-place output has the source's own path: never deleted.
        result('c.jpg', { compressedFilePath: '/in/c.jpg', compressedFileSize: 450 }),
      ]);
      await page.evaluate(() =>
        window.__fake.setAnswer('compress_images', {
          success: true, batchId: 'batch_2', totalCompressedSize: 1300, totalSavingsPercentage: 62.86, totalTimeTakenSeconds: 0.8,
          successfulCompressionsCount: 3, failedCompressionsCount: 0,
          results: [
            { originalFileName: 'a.jpg', sourcePath: '/in/a.jpg', compressedFilePath: '/out/a.webp', compressedFileSize: 300, durationMs: 50 },
            { originalFileName: 'b.jpg', sourcePath: '/in/b.jpg', compressedFilePath: '/out/b.webp', compressedFileSize: 700, durationMs: 50 },
            { originalFileName: 'c.jpg', sourcePath: '/in/c.jpg', compressedFilePath: '/out/c.webp', compressedFileSize: 300, durationMs: 50 },
          ],
        }),
      );
      assert.equal(await page.textContent('[data-testid=recompress-badge]'), '3');
      await page.click('text=Re-compress >> nth=0');
      await page.waitForSelector('[data-testid=recompress-drawer]');
      assert.equal((await page.innerText('[data-testid=recompress-run]')).trim(), 'Re-compress 3 Files');
      if (!replace) await page.uncheck('text=Replace previous output');
      await page.click('[data-testid=recompress-run]');
      const [c] = await waitForCalls(page, 'compress_images', 2).then((cs) => cs.slice(1));
      assert.equal(c.args.outputFolder, '/out');
      assert.deepEqual(c.args.filesArray, [
        { name: 'a.jpg', type: 'JPG', path: '/in/a.jpg', size: 1000, overrides: null },
        { name: 'b.jpg', type: 'JPG', path: '/in/b.jpg', size: 2000, overrides: null },
        { name: 'c.jpg', type: 'JPG', path: '/in/c.jpg', size: 500, overrides: null },
      ]);
      assert.match(await toastText(page, 'Re-compression Complete'), /Successfully re-compressed 3 file\(s\) \(Saved additional 500 B\)\./);
      const deleted = (await calls(page, 'delete_file')).map((d) => d.args.filePath);
      assert.deepEqual(deleted, replace ? ['/out/a.jpg', '/out/b.jpg'] : []);
      const notes = await calls(page, 'show_notification');
      assert.equal(notes.at(-1).args.options.body, 'Re-compression complete for 3 files!');
      // The rows show both versions.
      await page.click('[title="Close Drawer"]');
      await page.click('[title="List View"]');
      const sizes = await drawnTexts(page, '[data-testid=result-sizes]');
      assert.match(sizes[0], /1000 B\s*→\s*v1: 600 B\s*→\s*Now: 300 B\s*Re-compressed/);
      assert.equal(await page.innerText('[data-testid=results-compressed]'), '1.27 KB');
      assert.equal(await page.locator('[data-testid=file-card][data-status=compressing]').count(), 0);
      await close();
    });
  }

  it('at the default 1200x800 window no quality button is cut, in the settings column nor in the re-compress drawer', async () => {
    // Each button against its own text: a cut word shows fewer pixels than it needs.
    const cut = (page, scope) =>
      page.$$eval(`${scope} [data-testid=quality-step]`, (els) =>
        els.filter((e) => e.scrollWidth > e.clientWidth || e.getBoundingClientRect().width < e.scrollWidth).map((e) => e.textContent),
      );
    const opened = await openPage(env, {
      answers: { ...BASE, scan_dropped_paths: [rec('a.jpg')], compress_images: batch([result('a.jpg')]) },
      storage: SAVED,
    });
    const { page } = opened;
    await page.waitForSelector('[data-testid=settings-column] [data-testid=quality-step]');
    assert.deepEqual(
      await page.$$eval('[data-testid=settings-column] [data-testid=quality-step]', (els) => els.map((e) => e.textContent)),
      ['Low', 'Balanced', 'High', 'Max'],
    );
    assert.deepEqual(await cut(page, '[data-testid=settings-column]'), []);
    await page.waitForFunction(() => window.__fake.calls.length > 0);
    await page.evaluate(() => window.__fake.dragDrop('drop', ['/dropped']));
    await page.waitForSelector('[data-testid=file-card]');
    await page.click('[data-testid=compress-button]');
    await page.waitForSelector('[data-testid=results-view]');
    await page.click('text=Re-compress >> nth=0');
    await page.waitForSelector('[data-testid=recompress-drawer] [data-testid=quality-step]');
    assert.deepEqual(await cut(page, '[data-testid=recompress-drawer]'), []);
    await opened.close();
  });

  it('a rejected re-compress: its toast, and no entry left running', async () => {
    const { page, close } = await toResults([rec('a.jpg')], [result('a.jpg')]);
    await page.evaluate(() => window.__fake.setAnswer('compress_images', { __reject: 'engine gone' }));
    await page.click('text=Re-compress >> nth=0');
    await page.click('[data-testid=recompress-run]');
    assert.match(await toastText(page, 'Re-compression Error'), /engine gone/);
    await page.click('[data-testid=drawer-backdrop]');
    await page.waitForSelector('[data-testid=file-card][data-status=pending]');
    assert.doesNotMatch(await page.innerText('[data-testid=results-view]'), /Optimizing/);
    // Nothing selected: the drawer's button says so and is disabled.
    await page.uncheck('[aria-label="Select all processed files"]');
    assert.equal(await page.innerText('[data-testid=selection-text]'), '0 of 1 Selected');
    await page.click('text=Re-compress >> nth=0');
    assert.equal((await page.innerText('[data-testid=recompress-run]')).trim(), 'Re-compress Files');
    assert.ok(await page.isDisabled('[data-testid=recompress-run]'));
    await close();
  });

  it('one-click "Convert to WebP" at 75 records attemptedFormats ["webp","webp_75"]', async () => {
    const { page, close } = await toResults([rec('p.png')], [result('p.png', { skipped: true, compressedFilePath: '/in/p.png', compressedFileSize: 1000 })], {
      storage: { quorvane_view_mode: 'list' },
    });
    await page.evaluate(() =>
      window.__fake.setAnswer('compress_images', {
        success: true, batchId: 'batch_3', successfulCompressionsCount: 0,
        results: [{ originalFileName: 'p.png', sourcePath: '/in/p.png', compressedFilePath: '/in/p.png', compressedFileSize: 1000, skipped: true, actualOutputFormat: 'png' }],
      }),
    );
    await page.click('[data-testid=result-suggestion] button:has-text("Convert to WebP")');
    assert.match(await toastText(page, '1-Click Optimize'), /Re-compressing "p\.png" as WEBP \(75%\)\.\.\./);
    const [, c] = await waitForCalls(page, 'compress_images', 2);
    assert.deepEqual(c.args.filesArray[0].overrides, { outputFormat: 'webp', quality: 75, mode: 'lossy' });
    assert.equal(c.args.compressionOptions.outputFormat, 'webp');
    await page.waitForFunction(() => document.querySelector('[data-testid=result-row]')?.getAttribute('data-attempted') === 'webp,webp_75');
    // WebP was tried: the next suggestion is JPEG.
    await page.waitForSelector('[data-testid=result-suggestion] button:has-text("Convert to JPEG")');
    const [note] = (await calls(page, 'show_notification')).slice(-1);
    assert.equal(note.args.options.body, '1 file already at optimal size. Preserved original to prevent file bloating.');
    await close();
  });

  it('more than 50 results draw only a window, in the grid and the list; 50 draw all', async () => {
    const many = Array.from({ length: 400 }, (_, i) => rec(`f${String(i).padStart(3, '0')}.jpg`));
    const { page, close } = await toResults(many, many.map((f) => result(f.name)));
    assert.equal(await page.getAttribute('[data-testid=results-box]', 'data-virtual'), 'true');
    const grid = await page.locator('[data-testid=file-card]').count();
    assert.ok(grid > 0 && grid < 120, `a window of tiles: ${grid}`);
    await page.click('[title="List View"]');
    const rows = await page.locator('[data-testid=result-row]').count();
    assert.ok(rows > 0 && rows < 60, `a window of rows: ${rows}`);
    await page.$eval('[data-testid=results-box]', (el) => {
      el.scrollTop = el.scrollHeight;
    });
    await page.waitForSelector('[data-key="/in/f399.jpg"]');
    assert.equal(await page.locator('[data-key="/in/f000.jpg"]').count(), 0);
    assert.equal(await page.innerText('text=/Processed Files/'), 'Processed Files (400)');
    await close();

    const fifty = many.slice(0, 50);
    const small = await toResults(fifty, fifty.map((f) => result(f.name)), { storage: { quorvane_view_mode: 'list' } });
    assert.equal(await small.page.getAttribute('[data-testid=results-box]', 'data-virtual'), 'false');
    assert.equal(await small.page.locator('[data-testid=result-row]').count(), 50);
    await small.close();
  });

  it('the compare view: sizes and saving, the split clamps, zoom and pan reset, Escape closes', async () => {
    const { page, close } = await toResults([rec('a.jpg', 2000)], [result('a.jpg', { compressedFileSize: 500 })], {
      storage: { quorvane_view_mode: 'list' },
    });
    await page.click('text=🔍 Compare');
    await page.waitForSelector('[data-testid=compare-view]');
    assert.equal(await page.innerText('[data-testid=compare-sizes]'), 'Before: 1.95 KB → After: 500 B');
    assert.equal(await page.innerText('[data-testid=compare-saved]'), '↓75% Saved');
    const stage = await page.locator('[data-testid=compare-stage]').boundingBox();
    const handle = await page.locator('[data-testid=compare-handle]').boundingBox();
    await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
    await page.mouse.down();
    await page.mouse.move(stage.x - 200, handle.y + 20, { steps: 4 });
    await page.waitForFunction(() => document.querySelector('[data-testid=compare-handle]').dataset.split === '0.0');
    await page.mouse.move(stage.x + stage.width + 200, handle.y + 20, { steps: 4 });
    await page.waitForFunction(() => document.querySelector('[data-testid=compare-handle]').dataset.split === '100.0');
    await page.mouse.up();
    await page.click('text=200%');
    await page.mouse.move(stage.x + 300, stage.y + 200);
    await page.mouse.down();
    await page.mouse.move(stage.x + 360, stage.y + 240, { steps: 3 });
    await page.mouse.up();
    assert.match(await page.getAttribute('[data-testid=compare-stage]', 'style'), /translate\(60px, 40px\) scale\(2\)/);
    await page.click('text=100%');
    assert.match(await page.getAttribute('[data-testid=compare-stage]', 'style'), /translate\(0px, 0px\) scale\(1\)/);
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid=compare-view]', { state: 'detached' });
    await close();
  });

  it('rating: stored after the call, tags for low ratings, a note; dismissal lasts the session', async () => {
    const { page, close } = await toResults([rec('a.jpg')], [result('a.jpg')], {
      answers: { rate_batch_compression: { success: true } },
    });
    // While pointed at, the star's title is the page's own tooltip (data-tip).
    const star2 = ':is([title="Rate 2 stars (2/5 • Needs work)"],[data-tip="Rate 2 stars (2/5 • Needs work)"])';
    await page.hover(star2);
    assert.equal(await page.innerText('[data-testid=rating-hint]'), '2/5 • Needs work');
    await page.click(star2);
    await page.waitForSelector('[data-testid=rating-banner][data-rated=true]');
    assert.match(await page.innerText('[data-testid=rating-banner]'), /★ 2\/5[\s\S]*Feedback recorded[\s\S]*What went wrong\?/);
    await page.waitForFunction(() => localStorage.getItem('rated_batch_batch_1') !== null);
    assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('rated_batch_batch_1'))).rating, 2);
    await page.click('text=Too slow');
    await page.click('text=Too slow');
    await page.click('text=💬 Add Note');
    // The note's field has the focus: typing goes into it.
    await page.keyboard.type('  too blurry  ');
    assert.equal(await page.inputValue('textarea'), '  too blurry  ');
    await page.click('text=Save Note');
    await page.waitForSelector('text=✏️ Edit Note');
    await waitForCalls(page, 'rate_batch_compression', 4);
    assert.deepEqual((await calls(page, 'rate_batch_compression')).map((c) => c.args), [
      { batchId: 'batch_1', rating: 2, feedbackTag: null, feedbackText: null },
      { batchId: 'batch_1', rating: 2, feedbackTag: 'too_slow', feedbackText: null },
      { batchId: 'batch_1', rating: 2, feedbackTag: null, feedbackText: null },
      { batchId: 'batch_1', rating: 2, feedbackTag: null, feedbackText: 'too blurry' },
    ]);
    await page.waitForFunction(() => JSON.parse(localStorage.getItem('rated_batch_batch_1')).feedbackText === 'too blurry');

    // A reload keeps the rating; 4 stars show no tags. Dismissal hides it for the session.
    await page.evaluate(() => localStorage.setItem('rated_batch_batch_1', JSON.stringify({ rating: 4, timestamp: 1 })));
    await page.click('text=New Batch');
    await close();

    const again = await toResults([rec('a.jpg')], [result('a.jpg')], { storage: { rated_batch_batch_1: JSON.stringify({ rating: 4, timestamp: 1 }) } });
    assert.match(await again.page.innerText('[data-testid=rating-banner]'), /★ 4\/5[\s\S]*Thanks for rating!/);
    assert.equal(await again.page.locator('[data-testid=feedback-tags]').count(), 0);
    await again.page.click('[title="Dismiss rating banner"]');
    await again.page.waitForSelector('[data-testid=rating-banner]', { state: 'detached' });
    assert.equal(await again.page.evaluate(() => sessionStorage.getItem('dismissed_batch_batch_1')), 'true');
    await again.close();
  });

  it('a failed rating call keeps the choice on screen and stores nothing; the setting hides the banner at once', async () => {
    const { page, close } = await toResults([rec('a.jpg')], [result('a.jpg')], {
      answers: { rate_batch_compression: { __reject: 'disk full' } },
    });
    await page.click('[title="Rate 5 stars (5/5 • Excellent! 🚀)"]');
    await page.waitForSelector('text=Thanks for rating!');
    await waitForCalls(page, 'rate_batch_compression');
    await page.waitForTimeout(100);
    assert.equal(await page.evaluate(() => localStorage.getItem('rated_batch_batch_1')), null);
    await page.evaluate(() => {
      localStorage.setItem('showFeedbackWidget', 'false');
      window.dispatchEvent(new Event('feedback-widget-preference-changed'));
    });
    await page.waitForSelector('[data-testid=rating-banner]', { state: 'detached' });
    await close();
  });
});

describe('the video trimmer', () => {
  const clip = { name: 'clip.mp4', path: '/v/clip.mp4', size: 4_000_000, relativePath: 'clip.mp4', sourceFolder: 'v', fullSourcePath: '/v' };
  async function openTrimmer(answers = {}) {
    const opened = await openPage(env, {
      answers: {
        scan_dropped_paths: [clip],
        check_ffmpeg: { available: true },
        get_video_metadata: { duration: 10 },
        ...answers,
      },
    });
    const { page } = opened;
    await page.waitForSelector('[data-testid=queue-panel]');
    await page.waitForFunction(() => window.__fake.calls.length > 0);
    await page.evaluate(() => window.__fake.dragDrop('drop', ['/v']));
    await page.waitForSelector('[data-testid=file-card]');
    await page.hover('[data-testid=file-card]');
    await page.click('[title="Trim Video"]');
    await page.waitForSelector('[data-testid=video-trimmer]');
    await page.waitForSelector('[data-testid=trim-timeline]');
    return opened;
  }
  const readouts = (page) => texts(page, '[data-testid=trim-start],[data-testid=trim-length],[data-testid=trim-end]');

  it('presets, nudges and the handles keep the range inside the video', async () => {
    const { page, close } = await openTrimmer();
    assert.deepEqual(await readouts(page), ['Start: 00:00.0', 'Trimmed: 00:10.0', 'End: 00:10.0']);
    await page.click('text=15s');
    assert.deepEqual(await readouts(page), ['Start: 00:00.0', 'Trimmed: 00:10.0', 'End: 00:10.0']);
    await page.click('[title="Shift Start +0.5s"]');
    await page.click('[title="Shift Start +0.5s"]');
    assert.equal((await readouts(page))[0], 'Start: 00:01.0');
    await page.click('[title="Shift Start -0.5s"]');
    assert.equal((await readouts(page))[0], 'Start: 00:00.5');
    // The start handle dragged far right stops 0.3 s before the end.
    const bar = await page.locator('[data-testid=trim-timeline]').boundingBox();
    const h = await page.locator('[data-testid=trim-start-handle]').boundingBox();
    await page.mouse.move(h.x + h.width / 2, h.y + h.height / 2);
    await page.mouse.down();
    await page.mouse.move(bar.x + bar.width + 300, h.y + h.height / 2, { steps: 5 });
    await page.mouse.up();
    assert.deepEqual(await readouts(page), ['Start: 00:09.7', 'Trimmed: 00:00.3', 'End: 00:10.0']);
    await page.click('text=Full');
    assert.deepEqual(await readouts(page), ['Start: 00:00.0', 'Trimmed: 00:10.0', 'End: 00:10.0']);
    assert.match(await page.innerText('[data-testid=video-trimmer]'), /clip\.mp4 • 3\.81 MB/);
    await close();
  });

  it('Trim & Replace sends the range and replaces the entry, keeping its folder fields', async () => {
    const { page, close } = await openTrimmer({
      trim_video: { success: true, outputPath: '/v/clip_trimmed_0s-10s.mp4', outputSize: 1_500_000 },
    });
    await page.click('text=Trim & Replace');
    const [c] = await waitForCalls(page, 'trim_video');
    assert.deepEqual(c.args, { options: { inputPath: '/v/clip.mp4', startTime: 0, endTime: 10 } });
    assert.match(await toastText(page, 'Video Trimmed'), /Trimmed to 00:10\.0\. Replaced in queue\./);
    await page.waitForSelector('[data-testid=video-trimmer]', { state: 'detached' });
    assert.deepEqual(await page.$$eval('[data-testid=file-card]', (els) => els.map((e) => e.getAttribute('data-key'))), [
      '/v/clip_trimmed_0s-10s.mp4',
    ]);
    // The next batch sends the trimmed file with the source's folder fields.
    await page.evaluate(() => window.__fake.setAnswer('check_cloud_files', { cloudPaths: [] }));
    await page.evaluate(() => window.__fake.setAnswer('select_output_folder', '/o'));
    await closeToasts(page);
    await page.click('[data-testid=compress-button]');
    await page.click('text=Choose Folder');
    const [batchCall] = await waitForCalls(page, 'compress_images');
    assert.deepEqual(batchCall.args.filesArray[0], {
      name: 'clip_trimmed_0s-10s.mp4', type: 'MP4', path: '/v/clip_trimmed_0s-10s.mp4', size: 1_500_000,
      relativePath: 'clip.mp4', sourceFolder: 'v', fullSourcePath: '/v', overrides: null,
    });
    await close();
  });

  it('Trim as New Copy adds the entry; a failure keeps the dialog open and the queue as it was', async () => {
    const { page, close } = await openTrimmer({ trim_video: { success: false, error: 'stream copy failed' } });
    await page.click('text=30s');
    await page.click('text=Trim as New Copy');
    assert.match(await toastText(page, 'Trim Failed'), /stream copy failed/);
    assert.ok(await page.isVisible('[data-testid=video-trimmer]'));
    assert.equal(await page.locator('[data-testid=file-card]').count(), 1);
    const logged = await calls(page, 'log_error');
    assert.ok(logged.some((l) => l.args.errorData.context?.action === 'video_trim_fail'), 'the failure reaches the error log');

    await page.evaluate(() => window.__fake.setAnswer('trim_video', { success: true, outputPath: '/v/clip_trimmed_0s-10s.mp4' }));
    await page.evaluate(() => window.__fake.setAnswer('get_file_size', 777));
    await page.click('text=Trim as New Copy');
    assert.match(await toastText(page, 'Trimmed Video Added'), /Created "clip_trimmed_0s-10s\.mp4" and added to queue\./);
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=file-card]').length === 2);
    await close();
  });

  it('a missing engine is downloaded first; a failed download fails the trim', async () => {
    const { page, close } = await openTrimmer({ check_ffmpeg: { available: false }, download_ffmpeg: { success: false } });
    await page.click('text=Trim & Replace');
    await toastText(page, 'Preparing Engine');
    assert.match(
      await toastText(page, 'Trim Failed'),
      /FFmpeg video engine is required for trimming\. Please download it in Settings or try again\./,
    );
    assert.equal((await calls(page, 'trim_video')).length, 0);
    await close();
  });
});
