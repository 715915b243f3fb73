// The floating drop zone page in chromium with the fake shell: drops through the shell's drop path and
// onto the page, browse, paste, the progress ring and its floor, success and its 8 s return to idle,
// failures, the in-place confirmation and the header's commands.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { calls, emit, openPage, startBrowser, waitForCalls } from './browser.mjs';

let env;
let fixtures;

before(async () => {
  fixtures = mkdtempSync(join(tmpdir(), 'qv-dropzone-'));
  env = await startBrowser({ fixtureRoot: fixtures });
});
after(async () => {
  await env?.stop();
  if (fixtures) rmSync(fixtures, { recursive: true, force: true });
});

const scanned = [
  { name: 'a.jpg', path: '/d/a.jpg', size: 1000 },
  { name: 'README', path: '/d/README', size: 50 },
];
const batch = {
  success: true, batchId: 'b1', totalOriginalSize: 2_000_000, totalCompressedSize: 500_000, totalSavingsPercentage: 75,
  totalFilesCount: 2, results: [{ originalFileName: 'a.jpg', compressedFilePath: '/out/a.jpeg' }],
};
/** Holds compress_images until the test answers it with window.__answer(value). */
const HOLD = `window.__fake.setHandler('compress_images', () => new Promise((r) => { window.__answer = r; }));`;

async function openZone(options = {}) {
  const opened = await openPage(env, { hash: '#floating-dropzone', viewport: { width: 350, height: 460 }, ...options });
  await opened.page.waitForSelector('[data-testid=page-floating-dropzone]');
  await opened.page.waitForFunction(() => window.__fake.callsOf('get_floating_dropzone_status').length === 1);
  return opened;
}
const state = (page) => page.getAttribute('[data-testid=page-floating-dropzone]', 'data-status');
const drop = (page, paths) => page.evaluate((p) => window.__fake.dragDrop('drop', p), paths);

describe('the drop zone', () => {
  it('a drop is scanned and compressed with the quick mode over the stored settings; the ring and its floor', async () => {
    const { page, close } = await openZone({
      answers: { scan_dropped_paths: scanned, get_file_size: { __reject: 'gone' } },
      storage: {
        defaultOutputFolder: '/saved',
        lastCompressionSettings: JSON.stringify({ quality: 75, outputFormat: 'webp', outputMode: 'folder', metadata: { enabled: false } }),
      },
      setup: HOLD,
    });
    assert.match(await page.innerText('[data-testid=dropzone-area]'), /Drop images or videos\s+JPEG · PNG · WEBP · MP4 · AVIF/);
    await page.evaluate(() => window.__fake.dragDrop('over', []));
    await page.waitForSelector('text=Release to Compress');
    await page.click('text=Max (60%)');
    await drop(page, ['/d']);
    const [c] = await waitForCalls(page, 'compress_images');
    assert.deepEqual((await calls(page, 'scan_dropped_paths')).map((s) => s.args), [{ paths: ['/d'], includeSubfolders: true }]);
    assert.equal(c.args.outputFolder, '/saved');
    // Failed size calls fall back to the scanned sizes; a name without a dot is its own type.
    assert.deepEqual(c.args.filesArray, [
      { name: 'a.jpg', path: '/d/a.jpg', size: 1000, type: 'JPG' },
      { name: 'README', path: '/d/README', size: 50, type: 'README' },
    ]);
    assert.deepEqual(c.args.compressionOptions, {
      maintainAspectRatio: true, onlyIfSmaller: true, quality: 60, outputFormat: 'original', outputMode: 'folder',
      metadata: { enabled: false }, mode: 'lossy', targetSizeMode: false,
    });
    assert.equal(await page.innerText('[data-testid=dropzone-percent]'), '15%');
    assert.equal(await page.innerText('[data-testid=dropzone-count]'), '0 of 2 completed');
    await emit(page, 'compression-progress', { originalFileName: 'a.jpg', status: 'processing' });
    await emit(page, 'compression-progress', { completed: 1, total: 40 });
    await page.waitForSelector('text=1 of 40 completed');
    assert.equal(await page.innerText('[data-testid=dropzone-percent]'), '10%');
    await emit(page, 'compression-progress', { completed: 30, total: 40 });
    await page.waitForSelector('[data-testid=dropzone-percent]:has-text("75%")');
    await page.evaluate((b) => window.__answer(b), batch);
    await page.waitForSelector('[data-testid=dropzone-saved]');
    assert.equal(await page.innerText('[data-testid=dropzone-saved]'), 'Saved 75%');
    assert.equal(await page.innerText('[data-testid=dropzone-sizes]'), '1.91 MB → 488.28 KB');
    await page.click('text=Show in Folder');
    assert.deepEqual((await waitForCalls(page, 'open_output_folder')).map((o) => o.args), [{ folderPath: '/out/a.jpeg' }]);
    await close();
  });

  it('browse with one file shows no count line; success returns to idle after 8 s', async () => {
    const { page, close } = await openZone({ answers: { select_images: [scanned[0]], get_file_size: 4096 }, setup: HOLD });
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    await page.click('text=Browse...');
    const [c] = await waitForCalls(page, 'compress_images');
    assert.equal(c.args.filesArray[0].size, 4096);
    assert.equal(c.args.outputFolder, '');
    assert.deepEqual(c.args.compressionOptions, { maintainAspectRatio: true, onlyIfSmaller: true, mode: 'smart', quality: 80, outputFormat: 'jpeg', targetSizeMode: false });
    assert.equal(await page.locator('[data-testid=dropzone-count]').count(), 0);
    await page.evaluate((b) => window.__answer({ ...b, results: [] }), batch);
    await page.waitForSelector('[data-testid=dropzone-saved]');
    // No per-file output and no folder: no "Show in Folder".
    assert.equal(await page.locator('text=Show in Folder').count(), 0);
    await page.clock.runFor(7900);
    assert.equal(await state(page), 'success');
    await page.clock.runFor(200);
    await page.waitForSelector('text=Drop images or videos');
    assert.equal(await state(page), 'idle');
    await close();
  });

  it('paste sends the quick mode alone; a clipboard success shows the badge; failures and Try Again', async () => {
    const { page, close } = await openZone({
      answers: { compress_clipboard_image: { success: true, originalSize: 4000, compressedSize: 1000, savedPercentage: 75 } },
      storage: { lastCompressionSettings: JSON.stringify({ quality: 75 }) },
    });
    await page.click('text=Lossless');
    await page.click('[title="Paste image from clipboard (Ctrl+V)"]');
    const [c] = await waitForCalls(page, 'compress_clipboard_image');
    assert.deepEqual(c.args, { options: { mode: 'lossless', quality: 100, outputFormat: 'original' } });
    await page.waitForSelector('text=Copied to clipboard');
    assert.equal(await page.locator('text=Show in Folder').count(), 0);

    await page.reload();
    await page.waitForSelector('text=Drop images or videos');
    await page.evaluate(() => window.__fake.setAnswer('compress_clipboard_image', { success: false }));
    await page.click('text=Paste');
    await page.waitForSelector('[data-testid=dropzone-error]');
    assert.equal(await page.innerText('[data-testid=dropzone-error]'), 'No image found on clipboard');
    await page.click('text=Try Again');
    await page.evaluate(() => window.__fake.setAnswer('compress_clipboard_image', { __reject: 'clipboard locked' }));
    await page.click('text=Paste');
    await page.waitForSelector('text=clipboard locked');
    // The tray's clipboard compression reaches this window too.
    await emit(page, 'clipboard-compression-complete', { success: true, originalSize: 2048, compressedSize: 1024, savedPercentage: 50 });
    await page.waitForSelector('text=Saved 50%');
    await close();
  });

  it('batch failures show their texts; an empty scan changes nothing; a page drop takes the files’ paths', async () => {
    const { page, close } = await openZone({ answers: { scan_dropped_paths: [], compress_images: { success: false } } });
    await drop(page, ['/nothing']);
    await waitForCalls(page, 'scan_dropped_paths');
    await page.waitForTimeout(100);
    assert.equal(await state(page), 'idle');
    assert.equal((await calls(page, 'compress_images')).length, 0);

    await page.evaluate((s) => window.__fake.setAnswer('scan_dropped_paths', s), scanned);
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(['x'], 'x.jpg'));
      document.querySelector('[data-testid=dropzone-area]').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    await page.waitForSelector('[data-testid=dropzone-error]');
    assert.deepEqual((await calls(page, 'scan_dropped_paths')).at(-1).args, { paths: ['x.jpg'], includeSubfolders: true });
    assert.equal(await page.innerText('[data-testid=dropzone-error]'), 'Compression failed');
    await page.evaluate(() => window.__fake.setAnswer('compress_images', { __reject: 'engine crashed' }));
    await drop(page, ['/d']);
    await page.waitForSelector('[data-testid=dropzone-error]:has-text("engine crashed")');
    const logged = (await calls(page, 'log_error')).map((l) => l.args.errorData.context?.action);
    assert.ok(logged.includes('dropzone_compress_fail') && logged.includes('dropzone_compress_error'), `logged: ${logged}`);
    await close();
  });

  it('a refused batch shows the rejection’s message, and the fallback text for an object without one', async () => {
    const { page, close } = await openZone({ answers: { scan_dropped_paths: scanned, get_file_size: 10 } });
    for (const [rejection, shown] of [
      [{ code: 7 }, 'An error occurred during compression'],
      [{ message: 'disk full' }, 'disk full'],
      ['engine crashed', 'engine crashed'],
    ]) {
      await page.evaluate((r) => window.__fake.setAnswer('compress_images', { __reject: r }), rejection);
      await drop(page, ['/d']);
      await page.waitForSelector(`[data-testid=dropzone-error]:text-is(${JSON.stringify(shown)})`);
      await page.click('text=Try Again');
    }
    await close();
  });

  it('stored in-place settings ask before a drop replaces originals', async () => {
    const { page, close } = await openZone({
      answers: { scan_dropped_paths: scanned, get_file_size: 10, compress_images: batch },
      storage: { lastCompressionSettings: JSON.stringify({ outputMode: 'inplace' }) },
    });
    await drop(page, ['/d']);
    await page.waitForSelector('[data-testid=dropzone-inplace]');
    await page.click('text=Cancel');
    await page.waitForSelector('text=Drop images or videos');
    assert.equal((await calls(page, 'compress_images')).length, 0);
    await drop(page, ['/d']);
    await page.click('text=I Understand, Replace Originals In-Place');
    const [c] = await waitForCalls(page, 'compress_images');
    assert.equal(c.args.compressionOptions.outputMode, 'inplace');
    await page.waitForSelector('[data-testid=dropzone-saved]');
    await close();
  });

  it('the pin control shows the stored state, pins and unpins, and follows the native side', async () => {
    const pin = '[data-testid=dropzone-pin]';
    const pressed = (page) => page.getAttribute(pin, 'aria-pressed');
    const { page, close } = await openZone({
      answers: { get_floating_dropzone_status: { pinned: true, visible: true }, set_popover_pinned: true },
    });
    await page.waitForFunction((sel) => document.querySelector(sel)?.getAttribute('aria-pressed') === 'true', pin);
    await page.click(pin);
    const [off] = await waitForCalls(page, 'set_popover_pinned');
    assert.deepEqual(off.args, { pinned: false });
    assert.equal(await pressed(page), 'false');
    await page.click(pin);
    const [, on] = await waitForCalls(page, 'set_popover_pinned', 2);
    assert.deepEqual(on.args, { pinned: true });
    assert.equal(await pressed(page), 'true');
    // Changed elsewhere (the settings page): the control follows the announced state.
    await emit(page, 'floating-dropzone-status-changed', { pinned: false, visible: true });
    await page.waitForFunction((sel) => document.querySelector(sel).getAttribute('aria-pressed') === 'false', pin);
    // A refused call leaves the control as it was.
    await page.evaluate(() => window.__fake.setAnswer('set_popover_pinned', { __reject: 'no window' }));
    await page.click(pin);
    await waitForCalls(page, 'set_popover_pinned', 3);
    await page.waitForFunction((sel) => document.querySelector(sel).getAttribute('aria-pressed') === 'false', pin);
    await close();
  });

  it('the header opens the app and hides the window; no provider stack runs here', async () => {
    const { page, close } = await openZone();
    await page.click('[title="Open full Quorvane app"]');
    await page.click('[title="Close"]');
    await waitForCalls(page, 'show_main_window');
    await waitForCalls(page, 'hide_floating_dropzone');
    assert.equal((await calls(page, 'check_login_status')).length, 0);
    assert.equal(await page.getAttribute('[aria-pressed=true]', 'aria-pressed'), 'true');
    assert.equal(await page.innerText('[aria-pressed=true]'), 'Smart (80%)');
    await close();
  });
});
