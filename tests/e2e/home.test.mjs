// The Home page's flows in chromium with the fake shell: adding files, the queue's filters and views,
// the compress action with its dialogs, progress, cancel and the completion notice, per-file settings.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { calls, closeToasts, emit, openPage, startBrowser, toastText, waitForCalls } from './browser.mjs';

let env;
let fixtures;

before(async () => {
  fixtures = mkdtempSync(join(tmpdir(), 'qv-home-'));
  env = await startBrowser({ fixtureRoot: fixtures });
});
after(async () => {
  await env?.stop();
  if (fixtures) rmSync(fixtures, { recursive: true, force: true });
});

const rec = (name, dir = '/in', size = 1000, folder = false) => ({
  name,
  path: `${dir}/${name}`,
  size,
  relativePath: folder ? name : null,
  sourceFolder: folder ? dir.split('/').pop() : null,
  fullSourcePath: folder ? dir : null,
});
const folderRecs = (dir, names, size = 1000) => names.map((n) => rec(n, dir, size, true));

const open = (options = {}) => openPage(env, options);

async function drop(page, paths) {
  await page.waitForFunction(() => window.__fake.calls.length > 0);
  await page.evaluate((p) => window.__fake.dragDrop('drop', p), paths);
}
/** Drops records into the queue through the shell's drop path. */
async function fill(page, records) {
  await page.evaluate((r) => window.__fake.setAnswer('scan_dropped_paths', r), records);
  await page.waitForSelector('[data-testid=queue-panel]');
  await drop(page, ['/dropped']);
  await page.waitForFunction((n) => document.querySelectorAll('[data-testid=file-card],[data-testid=file-row]').length >= Math.min(n, 1), records.length);
}
const cardCount = (page) => page.locator('[data-testid=file-card]').count();
const selectedKeys = (page) =>
  page.$$eval('[data-testid=file-card][data-selected=true]', (els) => els.map((e) => e.getAttribute('data-key')));
const storedSettings = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('lastCompressionSettings')));

/** Holds compress_images until the test answers it with window.__answer(value). */
const HOLD_BATCH = `window.__fake.setHandler('compress_images', () => new Promise((r) => { window.__answer = r; }));`;

describe('adding files', () => {
  it('browse asks each size again and keeps the picked record', async () => {
    const { page, close } = await open({
      answers: { select_images: [rec('a.jpg', '/p', 1), rec('b.png', '/p', 2)], get_file_size: 4096 },
    });
    await page.click('text=Browse Files');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=file-card]').length === 2);
    assert.deepEqual((await calls(page, 'select_images')).map((c) => c.hasArgs), [false]);
    assert.deepEqual((await calls(page, 'get_file_size')).map((c) => c.args), [{ filePath: '/p/a.jpg' }, { filePath: '/p/b.png' }]);
    assert.match(await page.textContent('[data-testid=selection-total]'), /^8 KB • 2 files selected$/);
    await close();
  });

  it('folders pass the "Include subfolders" flag; a failed pick alerts', async () => {
    const { page, close } = await open({ answers: { select_folders: folderRecs('/f', ['a.jpg']) } });
    await page.click('[data-testid=folders-button]');
    await page.click('text=Select Folders');
    await page.waitForSelector('[data-testid=file-card]');
    await page.click('text=Clear');
    await page.click('[data-testid=folders-button]');
    await page.uncheck('text=Include subfolders');
    await page.click('text=Select Folders');
    await page.waitForSelector('[data-testid=file-card]');
    assert.deepEqual((await calls(page, 'select_folders')).map((c) => c.args), [
      { includeSubfolders: true },
      { includeSubfolders: false },
    ]);
    await page.evaluate(() => window.__fake.setAnswer('select_folders', { __reject: 'dialog broke' }));
    const msg = page.waitForEvent('dialog').then(async (d) => {
      const m = d.message();
      await d.dismiss();
      return m;
    });
    await page.click('text=Add Files');
    await page.click('text=Add Folder...');
    assert.equal(await msg, 'Error selecting folders. Please try again.');
    await close();
  });

  it('drops scan with the flag; nothing supported warns and adds nothing; page drops too', async () => {
    const { page, close } = await open({ answers: { scan_dropped_paths: [] } });
    await page.waitForSelector('[data-testid=queue-panel]');
    await page.waitForFunction(() => window.__fake.calls.length > 0);
    await page.evaluate(() => window.__fake.dragDrop('over', []));
    await page.waitForSelector('[data-testid=drop-area][data-hover=true]');
    await drop(page, ['/empty']);
    assert.match(await toastText(page, 'No Supported Files'), /No supported images or videos were found in the dropped item\(s\)\./);
    assert.equal(await page.getAttribute('[data-testid=queue-panel]', 'data-empty'), 'true');

    // A drop of page file objects: their path, else the name the shell gives them.
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(['x'], 'x.jpg'));
      const target = document.querySelector('[data-testid=drop-area]');
      target.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    await waitForCalls(page, 'scan_dropped_paths', 2);
    assert.deepEqual((await calls(page, 'scan_dropped_paths')).map((c) => c.args), [
      { paths: ['/empty'], includeSubfolders: true },
      { paths: ['x.jpg'], includeSubfolders: true },
    ]);
    await close();
  });

  it('paste: a compressed clipboard image, an empty clipboard, a failure, and typing in a field', async () => {
    const { page, close } = await open({
      answers: {
        check_clipboard_contents: { hasImage: true, hasFiles: false, filePaths: [] },
        compress_clipboard_image: { success: true, fileName: 'clipboard_1.jpg', originalSize: 2048, compressedSize: 1024, savedPercentage: 50, durationMs: 3 },
      },
    });
    await page.click('text=Paste (Ctrl+V)');
    assert.match(await toastText(page, '⚡ Saved 50%!'), /Clipboard image compressed \(2 KB → 1 KB\)\. Copied back to clipboard!/);
    assert.deepEqual((await calls(page, 'compress_clipboard_image'))[0].args, {
      options: { outputFolder: '', quality: 75, outputFormat: 'jpeg' },
    });
    assert.equal(await page.getAttribute('[data-testid=queue-panel]', 'data-empty'), 'true', 'no entry without a file');

    await page.evaluate(() => window.__fake.setAnswer('check_clipboard_contents', { hasImage: false }));
    await page.keyboard.press('Control+V');
    await toastText(page, 'Clipboard Empty');
    await page.evaluate(() => window.__fake.setAnswer('check_clipboard_contents', { __reject: 'This command is not available yet' }));
    await page.keyboard.press('Control+V');
    assert.match(await toastText(page, 'Paste Error'), /This command is not available yet/);
    assert.equal((await calls(page, 'check_clipboard_contents')).length, 3);

    await fill(page, [rec('a.jpg')]);
    await page.click('text=Filters');
    await page.focus('[placeholder="e.g. holiday"]');
    await page.keyboard.press('Control+V');
    await page.waitForTimeout(100);
    assert.equal((await calls(page, 'check_clipboard_contents')).length, 3, 'typing keeps the key');
    await close();
  });

  it('a video arrival checks for the engine; HEIC turns "original" into jpeg, "webp" stays', async () => {
    const { page, close } = await open({
      answers: { check_ffmpeg: { available: true, path: '/usr/bin/ffmpeg' } },
      storage: { lastCompressionSettings: JSON.stringify({ outputFormat: 'original', quality: 70 }) },
    });
    await fill(page, [rec('a.jpg')]);
    assert.equal((await calls(page, 'check_ffmpeg')).length, 0);
    await fill(page, [rec('b.HEIC')]);
    await page.waitForFunction(() => JSON.parse(localStorage.getItem('lastCompressionSettings')).outputFormat === 'jpeg');
    await page.selectOption('#cs-format', 'webp');
    await fill(page, [rec('c.heif'), rec('clip.MP4')]);
    await waitForCalls(page, 'check_ffmpeg', 1);
    assert.equal((await storedSettings(page)).outputFormat, 'webp');
    await close();
  });
});

describe('the queue', () => {
  it('filters apply on demand and decide the selection; reset selects all again', async () => {
    const { page, close } = await open();
    await fill(page, [rec('small.jpg', '/in', 511_999), rec('big.jpg', '/in', 512_000), rec('doc.pdf', '/in', 900_000)]);
    await page.click('text=Filters');
    await page.fill('[placeholder="≥ KB"]', '500');
    assert.equal(await cardCount(page), 3, 'nothing changes before Apply');
    await page.click('text=Apply Filters');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=file-card]').length === 2);
    assert.ok(await page.locator('[data-testid=filter-dot]').isVisible());
    assert.match(await page.textContent('[data-testid=selection-total]'), /2 files selected$/);
    await page.click('[data-type=PDF]');
    await page.click('text=Apply Filters');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=file-card]').length === 1);
    assert.deepEqual(await selectedKeys(page), ['/in/doc.pdf']);

    await page.click('text=Reset');
    await page.click('button:text-is("Exclude")');
    await page.click('text=Apply Filters');
    await page.waitForSelector('text=No files match your filter criteria.');
    assert.match(await page.textContent('[data-testid=selection-total]'), /^0 files selected$/);
    await page.click('text=Reset');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=file-card]').length === 3);
    assert.equal((await selectedKeys(page)).length, 3);
    assert.match(await page.textContent('[data-testid=shown-count]'), /^3 items$/);
    await close();
  });

  it('121 entries draw only the rows near the window, 120 draw all; the list too', async () => {
    const { page, close } = await open();
    const many = (n) => Array.from({ length: n }, (_, i) => rec(`f${i}.jpg`));
    await fill(page, many(120));
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=file-card]').length === 120);
    assert.equal(await page.getAttribute('[data-testid=queue-box]', 'data-virtual'), 'false');
    await page.click('text=Clear');
    await fill(page, many(121));
    await page.waitForSelector('[data-testid=queue-box][data-virtual=true]');
    const drawn = await cardCount(page);
    assert.ok(drawn > 0 && drawn < 121, `drew ${drawn}`);
    await page.$eval('[data-testid=queue-box]', (el) => el.scrollTo(0, el.scrollHeight));
    await page.waitForSelector('[data-key="/in/f120.jpg"]');
    assert.equal(await page.locator('[data-key="/in/f0.jpg"]').count(), 0, 'the first rows left');
    await page.click('button[title="List View"]');
    await page.waitForSelector('[data-testid=file-row]');
    const rows = await page.locator('[data-testid=file-row]').count();
    assert.ok(rows < 121, `drew ${rows} rows`);
    assert.equal(await page.evaluate(() => localStorage.getItem('quorvane_view_mode')), 'list');
    await close();
  });

  it('two files of one name from two folders keep their own status, size and output', async () => {
    const { page, close } = await open({ answers: { check_directory_exists: true, check_cloud_files: { cloudPaths: [] } },
      storage: { lastCompressionSettings: JSON.stringify({ outputFolder: '/out', outputMode: 'folder' }) }, setup: HOLD_BATCH });
    await fill(page, [rec('IMG_0001.jpg', '/x', 1000, true), rec('IMG_0001.jpg', '/y', 2000, true)]);
    await page.click('[data-testid=compress-button]');
    await waitForCalls(page, 'compress_images');
    await emit(page, 'compression-progress', { originalFileName: 'IMG_0001.jpg', sourcePath: '/y/IMG_0001.jpg', status: 'processing' });
    await emit(page, 'compression-progress', {
      status: 'Done', completed: 1, total: 2, originalFileName: 'IMG_0001.jpg', sourcePath: '/x/IMG_0001.jpg',
      compressedFileSize: 500, compressedFilePath: '/out/x/IMG_0001.jpg', durationMs: 1, percent: 100, skipped: false, reason: '', actualOutputFormat: 'jpeg',
    });
    await emit(page, 'compression-progress', { status: 'error', completed: 2, total: 2, originalFileName: 'IMG_0001.jpg', sourcePath: '/y/IMG_0001.jpg', errorMessage: 'broken', percent: 100 });
    await page.waitForSelector('text=✕ 1 failed');
    assert.match(await page.textContent('[data-testid=progress-card]'), /✓ 1 done/);
    await page.evaluate(() => window.__answer({
      success: true, batchId: 'batch_1', message: null, totalOriginalSize: 1000, totalCompressedSize: 500, totalSavingsPercentage: 50,
      totalTimeTakenSeconds: 1, totalFilesCount: 2, successfulCompressionsCount: 1, failedCompressionsCount: 1,
      results: [
        { originalFileName: 'IMG_0001.jpg', sourcePath: '/x/IMG_0001.jpg', compressedFilePath: '/out/x/IMG_0001.jpg', compressedFileSize: 500, originalFileSize: 1000, success: true, skipped: false },
        { originalFileName: 'IMG_0001.jpg', sourcePath: '/y/IMG_0001.jpg', error: 'broken', compressedFileSize: 0, originalFileSize: 0, success: false },
      ],
    }));
    await page.waitForSelector('[data-testid=results-view]');
    const x = page.locator('[data-key="/x/IMG_0001.jpg"]');
    const y = page.locator('[data-key="/y/IMG_0001.jpg"]');
    assert.match(await x.locator('[data-testid=card-status]').innerText(), /1000 B → 500 B\s*↓50%/);
    assert.equal(await y.getAttribute('data-status'), 'error');
    assert.match(await y.locator('[data-testid=card-status]').innerText(), /Failed/);
    await close();
  });
});

describe('the compress action', () => {
  const images = [rec('a.jpg', '/in', 1000, true), rec('b.png', '/in', 3000, true)];
  const base = { check_cloud_files: { cloudPaths: [] }, select_output_folder: '/picked' };
  const answer = (n = 2, extra = {}) => ({
    success: true, batchId: 'batch_9', message: null, totalOriginalSize: 4000, totalCompressedSize: 2000, totalSavingsPercentage: 50,
    totalTimeTakenSeconds: 0.5, totalFilesCount: n, successfulCompressionsCount: n, failedCompressionsCount: 0, results: [], ...extra,
  });

  it('nothing selected: the button is disabled and reads "Compress All"', async () => {
    const { page, close } = await open();
    await fill(page, images);
    assert.equal(await page.textContent('[data-testid=compress-button]'), ' Compress (2)');
    await page.uncheck('text=Select all');
    assert.equal(await page.textContent('[data-testid=compress-button]'), ' Compress All');
    assert.ok(await page.isDisabled('[data-testid=compress-button]'));
    await close();
  });

  it('at 1366x768 "Compress (3000)" stays on one line; clearing 3,000 files asks first, a few go at once', async () => {
    const { page, close } = await open({ viewport: { width: 1366, height: 768 } });
    await fill(page, Array.from({ length: 3000 }, (_, i) => rec(`img_${String(i).padStart(4, '0')}.jpg`)));
    await page.waitForSelector('[data-testid=compress-button]:has-text("Compress (3000)")');
    const lines = await page.$eval('[data-testid=compress-button]', (b) => {
      const range = document.createRange();
      range.selectNodeContents(b);
      return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.bottom))).size;
    });
    assert.equal(lines, 1, 'one line of text');
    const clear = page.locator('[data-testid=action-bar] >> button:text-is("Clear Queue")');
    await clear.click();
    await page.waitForSelector('[data-testid=clear-queue-dialog]');
    assert.match(await page.textContent('[data-testid=clear-queue-dialog]'), /All 3,000 files leave the queue/);
    await page.click('[data-testid=clear-queue-dialog] >> text=Keep Files');
    assert.equal(await page.locator('[data-testid=clear-queue-dialog]').count(), 0);
    assert.ok((await cardCount(page)) > 0, 'the queue is kept');
    await clear.click();
    await page.click('[data-testid=clear-queue-dialog] >> button:text-is("Clear Queue")');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=file-card]').length === 0);

    await fill(page, images);
    await clear.click();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=file-card]').length === 0);
    assert.equal(await page.locator('[data-testid=clear-queue-dialog]').count(), 0, 'two files need no question');
    await close();
  });

  it('no folder: the output dialog picks one and runs with exact arguments; the notice follows', async () => {
    const { page, close } = await open({ answers: { ...base, compress_images: answer() } });
    await fill(page, images);
    await page.click('[data-testid=compress-button]');
    await page.waitForSelector('[data-testid=output-folder-dialog]');
    assert.ok(await page.isVisible('text=Preserve folder structure (Recommended)'), 'relative paths offer the folder options');
    await page.uncheck('text=Copy files with 0% savings');
    await page.click('text=Choose Folder');
    const [c] = await waitForCalls(page, 'compress_images');
    assert.equal(c.args.outputFolder, '/picked');
    assert.equal(c.args.compressionOptions.outputFolder, '/picked');
    assert.equal(c.args.compressionOptions.copyUncompressed, false);
    assert.deepEqual(c.args.filesArray, [
      { name: 'a.jpg', type: 'JPG', path: '/in/a.jpg', size: 1000, relativePath: 'a.jpg', sourceFolder: 'in', fullSourcePath: '/in', overrides: null },
      { name: 'b.png', type: 'PNG', path: '/in/b.png', size: 3000, relativePath: 'b.png', sourceFolder: 'in', fullSourcePath: '/in', overrides: null },
    ]);
    const [n] = await waitForCalls(page, 'show_notification');
    assert.deepEqual(n.args, { options: { title: '⚡ Quorvane', body: 'Successfully compressed 2 files (50% saved)!' } });
    await page.waitForSelector('[data-testid=results-view]');
    assert.equal((await storedSettings(page)).outputFolder, '/picked');
    assert.equal((await calls(page, 'check_ffmpeg')).length, 0, 'images alone never ask for the video engine');
    await close();
  });

  it('a deleted saved folder is emptied and the output dialog opens; a cancelled pick keeps it open', async () => {
    const { page, close } = await open({
      answers: { ...base, check_directory_exists: false, select_output_folder: null },
      storage: { lastCompressionSettings: JSON.stringify({ outputFolder: '/gone', outputMode: 'folder' }) },
    });
    await fill(page, images);
    await page.click('[data-testid=compress-button]');
    await page.waitForSelector('[data-testid=output-folder-dialog]');
    assert.deepEqual((await calls(page, 'check_directory_exists'))[0].args, { folderPath: '/gone' });
    assert.equal((await storedSettings(page)).outputFolder, '');
    await page.click('text=Choose Folder');
    await waitForCalls(page, 'select_output_folder');
    assert.ok(await page.isVisible('[data-testid=output-folder-dialog]'));
    await close();
  });

  it('in place: the warning, then a run with an empty folder; from the output dialog too', async () => {
    const { page, close } = await open({
      answers: { ...base, compress_images: answer() },
      storage: { lastCompressionSettings: JSON.stringify({ outputMode: 'inplace', outputFolder: '/kept' }) },
    });
    await fill(page, images);
    await page.click('[data-testid=compress-button]');
    await page.waitForSelector('text=Permanently Replace Original Files?');
    await page.click('text=I Understand, Replace Originals In-Place');
    const [c] = await waitForCalls(page, 'compress_images');
    assert.equal(c.args.outputFolder, '');
    assert.equal(c.args.compressionOptions.outputFolder, '');
    assert.equal(c.args.compressionOptions.outputMode, 'inplace');
    await page.click('text=New Batch');
    await close();

    const second = await open({
      answers: { ...base, compress_images: answer() },
      storage: { lastCompressionSettings: JSON.stringify({ outputMode: 'folder', outputFolder: '' }) },
    });
    await fill(second.page, images);
    await second.page.click('[data-testid=compress-button]');
    await second.page.click('text=Need to replace original files in-place instead?');
    await second.page.click('text=I Understand, Replace Originals In-Place');
    const [d] = await waitForCalls(second.page, 'compress_images');
    assert.equal(d.args.outputFolder, '');
    assert.equal((await storedSettings(second.page)).outputMode, 'inplace');
    await second.close();
  });

  it('a selected video asks for the engine and downloads it first', async () => {
    const { page, close } = await open({
      answers: {
        ...base,
        compress_images: answer(1),
        check_directory_exists: true,
      },
      storage: { lastCompressionSettings: JSON.stringify({ outputFolder: '/out', outputMode: 'folder' }) },
      setup: `window.__fake.setHandler('download_ffmpeg', () => new Promise((r) => { window.__dl = r; }));`,
    });
    await fill(page, [rec('a.jpg'), rec('clip.mts')]);
    await page.evaluate(() => window.__fake.setAnswer('check_ffmpeg', { available: false, path: null }));
    await page.click('[data-testid=compress-button]');
    await waitForCalls(page, 'download_ffmpeg');
    assert.equal((await calls(page, 'check_ffmpeg')).length, 1, 'mts is a video to the compress action only');
    await page.waitForSelector('[data-testid=engine-dialog]');
    await emit(page, 'ffmpeg-download-progress', { percent: 50, bytesDownloaded: 3 * 1048576, totalBytes: 6 * 1048576 });
    await page.waitForSelector('text=3.0 MB');
    assert.equal(await page.textContent('[data-testid=compress-button]'), ' Downloading Engine...');
    await page.evaluate(() => window.__dl({ success: false, error: 'offline' }));
    assert.match(await toastText(page, 'Download Failed'), /Failed to download required files for video compression: offline/);
    assert.equal((await calls(page, 'compress_images')).length, 0);
    await page.evaluate(() => window.__fake.setHandler('download_ffmpeg', () => ({ success: true, path: '/x/ffmpeg' })));
    await closeToasts(page);
    await page.click('[data-testid=compress-button]');
    const [c] = await waitForCalls(page, 'compress_images');
    assert.deepEqual(c.args.filesArray.map((f) => f.name), ['a.jpg', 'clip.mts']);
    await close();
  });

  it('cloud files: skip them, or fetch them one by one', async () => {
    // Only paths in a cloud-storage folder are sent to the check.
    const dir = '/home/me/Dropbox';
    const cloud = { cloudPaths: [`${dir}/a.jpg`, `${dir}/b.png`] };
    const { page, close } = await open({
      answers: { ...base, check_cloud_files: cloud, check_directory_exists: true, compress_images: answer(1) },
      storage: { lastCompressionSettings: JSON.stringify({ outputFolder: '/out', outputMode: 'folder' }) },
    });
    await fill(page, [rec('a.jpg', dir, 1000, true), rec('b.png', dir, 3000, true)]);
    await page.click('[data-testid=compress-button]');
    await page.waitForSelector('text=2 video files are stored in the cloud');
    await page.click('text=Skip cloud files, compress the rest');
    assert.match(await toastText(page, 'Cloud Files Skipped'), /All selected files are cloud-only/);
    assert.equal((await calls(page, 'compress_images')).length, 0);
    assert.deepEqual((await calls(page, 'check_cloud_files'))[0].args, { filePaths: cloud.cloudPaths });

    await page.evaluate(() =>
      window.__fake.setHandler('hydrate_cloud_file', ({ filePath }) =>
        filePath.endsWith('a.jpg') ? { success: true, tempPath: '/tmp/qv_hydrate_a.jpg' } : { success: false, error: 'offline' },
      ),
    );
    await closeToasts(page);
    await page.click('[data-testid=compress-button]');
    await page.click('text=☁️ Auto-Download & Compress');
    const [c] = await waitForCalls(page, 'compress_images');
    assert.deepEqual((await calls(page, 'hydrate_cloud_file')).map((h) => h.args), cloud.cloudPaths.map((filePath) => ({ filePath })));
    assert.equal(c.args.filesArray.length, 1);
    assert.equal(c.args.filesArray[0].hydratedPath, '/tmp/qv_hydrate_a.jpg');
    assert.match(await toastText(page, 'Some Files Skipped'), /^[\s\S]*1 file\(s\) could not be downloaded from the cloud/);
    await close();
  });

  it('progress 3/5 then 2/5 stays at 60 %; cancel hides the overlay, the answer says so', async () => {
    const five = ['a', 'b', 'c', 'd', 'e'].map((n) => rec(`${n}.jpg`, '/in', 1000, true));
    const { page, close } = await open({
      answers: { ...base, check_directory_exists: true },
      storage: { lastCompressionSettings: JSON.stringify({ outputFolder: '/out', outputMode: 'folder' }) },
      setup: HOLD_BATCH,
    });
    await fill(page, five);
    await page.click('[data-testid=compress-button]');
    await page.waitForSelector('[data-testid=progress-overlay]');
    await waitForCalls(page, 'compress_images');
    await emit(page, 'compression-progress', { originalFileName: 'd.jpg', sourcePath: '/in/d.jpg', status: 'processing' });
    await emit(page, 'compression-progress', { status: 'Done', completed: 3, total: 5, originalFileName: 'a.jpg', sourcePath: '/in/a.jpg', compressedFileSize: 400, percent: 100 });
    await emit(page, 'compression-progress', { status: 'Done', completed: 2, total: 5, originalFileName: 'b.jpg', sourcePath: '/in/b.jpg', compressedFileSize: 600, percent: 100 });
    await page.waitForFunction(() => document.querySelector('[data-testid=progress-percent]')?.textContent === '60%');
    await page.waitForTimeout(100);
    assert.equal(await page.textContent('[data-testid=progress-percent]'), '60%');
    assert.equal(await page.textContent('[data-testid=progress-count]'), '(3 / 5)');
    assert.equal(await page.textContent('[data-testid=active-name]'), 'd.jpg');
    assert.match(await page.textContent('[data-testid=progress-card]'), /⚡ 1000 B \(-50%\)/);
    await page.click('button[title="Minimize to floating pill"]');
    assert.match(await page.textContent('[data-testid=progress-pill]'), /Optimizing60%•3\/5•↓ 1000 B/);
    await page.click('[data-testid=progress-pill]');

    await page.evaluate(() => window.__fake.setHandler('cancel_compression', () => new Promise((r) => { window.__cancelled = r; })));
    await page.click('text=✕ Cancel');
    await page.waitForSelector('text=Cancelling...');
    await page.evaluate(() => window.__cancelled(true));
    await page.waitForSelector('[data-testid=progress-overlay]', { state: 'detached' });
    assert.equal(await page.getAttribute('[data-key="/in/d.jpg"]', 'data-status'), 'pending');
    await page.evaluate(() => window.__answer({ success: false, message: 'Compression cancelled by user', results: [] }));
    assert.match(await toastText(page, 'Batch Cancelled'), /Compression was stopped\./);
    assert.equal(await page.textContent('[data-testid=compress-button]'), ' Compress (5)');
    await close();
  });

  it('appNotify "false" shows no notice; failures and rejections have their toasts', async () => {
    const { page, close } = await open({
      answers: { ...base, check_directory_exists: true, compress_images: answer(2, { results: [{ originalFileName: 'a.jpg', skipped: true }] }) },
      storage: { appNotify: 'false', lastCompressionSettings: JSON.stringify({ outputFolder: '/out', outputMode: 'folder' }) },
    });
    await fill(page, images);
    await page.click('[data-testid=compress-button]');
    await page.waitForSelector('[data-testid=results-view]');
    await page.waitForTimeout(100);
    assert.equal((await calls(page, 'show_notification')).length, 0);
    await page.click('text=New Batch');
    await fill(page, images);
    await page.evaluate(() => window.__fake.setAnswer('compress_images', { success: false, message: 'Disk full' }));
    await page.click('[data-testid=compress-button]');
    assert.match(await toastText(page, 'Compression Failed'), /Disk full/);
    await page.evaluate(() => window.__fake.setAnswer('compress_images', { __reject: 'worker pool gone' }));
    await closeToasts(page);
    await page.click('[data-testid=compress-button]');
    assert.match(await toastText(page, 'Compression Error'), /An error occurred during compression: worker pool gone/);
    await close();
  });

  it('per-file settings reach filesArray as that file’s overrides', async () => {
    const { page, close } = await open({
      answers: { ...base, check_directory_exists: true, compress_images: answer() },
      storage: { lastCompressionSettings: JSON.stringify({ outputFolder: '/out', outputMode: 'folder', quality: 80 }) },
    });
    await fill(page, images);
    const card = page.locator('[data-key="/in/b.png"]');
    await card.hover();
    await card.locator('button[title="Edit Image Settings"]').click();
    await page.waitForSelector('text=Quality: 80%');
    await page.$eval('#pf-quality', (el) => {
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
      set.call(el, '45');
      el.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await page.waitForSelector('text=Quality: 45%');
    await page.selectOption('#pf-format', 'webp');
    await page.click('text=Apply Settings');
    assert.match(await toastText(page, 'Settings Saved'), /Custom compression settings applied to "b.png"\./);
    assert.equal(await card.locator('[title="Custom Settings Active"]').count(), 1);
    await closeToasts(page);
    await page.click('[data-testid=compress-button]');
    const [c] = await waitForCalls(page, 'compress_images');
    assert.deepEqual(c.args.filesArray.map((f) => f.overrides), [null, { quality: 45, outputFormat: 'webp' }]);
    await close();
  });
});

describe('a batch whose window was closed', () => {
  const mark = { page: 'an-earlier-page', startedAt: Date.now() - 10 * 60_000, count: 2, firstName: 'a.jpg', outputFolder: '/out' };
  const record = (extra = {}) => ({
    batchId: 'batch_1', timestamp: mark.startedAt + 60_000, fileCount: 2, totalOriginalSize: 4_000_000, totalCompressedSize: 1_000_000,
    isWatchBatch: false, files: [{ originalFileName: 'a.jpg' }, { originalFileName: 'b.png' }], ...extra,
  });
  const notice = (page) => page.textContent('[data-testid=unseen-batch]');

  it('the next window says how it ended and where its files went, once', async () => {
    const history = [
      record({ batchId: 'older', timestamp: mark.startedAt - 1 }),
      record({ batchId: 'watch', isWatchBatch: true }),
      record(),
    ];
    const { page, close } = await open({
      storage: { mainBatchUnderWay: JSON.stringify(mark) },
      answers: { get_batch_compression_history: history, open_output_folder: null },
    });
    await page.waitForSelector('[data-testid=unseen-batch]');
    assert.equal(await notice(page), 'While the window was closed, the batch of 2 files finished, saving 2.86 MB. Its files are in /out.Show in Folder');
    await page.click('[data-testid=unseen-batch] >> text=Show in Folder');
    const [o] = await waitForCalls(page, 'open_output_folder');
    assert.deepEqual(o.args, { folderPath: '/out' });
    assert.equal(await page.evaluate(() => localStorage.getItem('mainBatchUnderWay')), null, 'told once');
    await page.click('[data-testid=unseen-batch] >> [title=Dismiss]');
    assert.equal(await page.locator('[data-testid=unseen-batch]').count(), 0);
    await close();
  });

  it('still running when the window comes back: told once its last file is done; in place says so', async () => {
    const inPlace = { ...mark, outputFolder: '' };
    const { page, close } = await open({
      storage: { mainBatchUnderWay: JSON.stringify(inPlace) },
      answers: { get_batch_compression_history: [] },
    });
    await waitForCalls(page, 'get_batch_compression_history');
    await page.waitForFunction(() => window.__fake.listenerCount('compression-progress') > 0);
    await emit(page, 'compression-progress', { completed: 1, total: 2 });
    await page.evaluate((h) => window.__fake.setAnswer('get_batch_compression_history', h), [record({ isCancelled: true })]);
    await emit(page, 'compression-progress', { completed: 2, total: 2 });
    await page.waitForSelector('[data-testid=unseen-batch]');
    assert.equal(await notice(page), 'While the window was closed, the batch of 2 files was cancelled. Its files replaced the originals in place.');
    await close();
  });

  it('a batch this page runs itself leaves no mark behind and no notice', async () => {
    const { page, close } = await open({
      answers: {
        check_cloud_files: { cloudPaths: [] },
        check_directory_exists: true,
        compress_images: { success: true, batchId: 'b', totalFilesCount: 1, results: [] },
      },
      storage: { lastCompressionSettings: JSON.stringify({ outputFolder: '/o' }) },
    });
    await fill(page, [rec('a.jpg')]);
    await page.click('[data-testid=compress-button]');
    await waitForCalls(page, 'compress_images');
    await page.waitForSelector('[data-testid=results-view]');
    assert.equal(await page.evaluate(() => localStorage.getItem('mainBatchUnderWay')), null);
    assert.equal(await page.locator('[data-testid=unseen-batch]').count(), 0);
    await close();
  });
});

describe('the preview and the counts', () => {
  it('the preview shows the photo from the file at the window’s size and closes on Escape', async () => {
    const photo = join(fixtures, 'wide.jpg');
    {
      // Drawn by chromium's canvas: a real 2560x1600 JPEG.
      const ctx = await env.browser.newContext();
      const p = await ctx.newPage();
      const data = await p.evaluate(() => {
        const c = document.createElement('canvas');
        c.width = 2560;
        c.height = 1600;
        const g = c.getContext('2d');
        const grad = g.createLinearGradient(0, 0, 2560, 1600);
        grad.addColorStop(0, '#1d4ed8');
        grad.addColorStop(1, '#f97316');
        g.fillStyle = grad;
        g.fillRect(0, 0, 2560, 1600);
        return c.toDataURL('image/jpeg', 0.8).split(',')[1];
      });
      await ctx.close();
      writeFileSync(photo, Buffer.from(data, 'base64'));
    }
    const broken = join(fixtures, 'broken.jpg');
    writeFileSync(broken, 'not a jpeg');
    const thumb =
      'data:image/gif;base64,R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==';
    const { page, close } = await open({
      answers: { get_image_base64: thumb },
      storage: { quorvane_view_mode: 'list' },
    });
    await fill(page, [rec('wide.jpg', fixtures, 5_000_000), rec('broken.jpg', fixtures, 10)]);
    await page.click('[data-testid=file-row] >> nth=0 >> text=wide.jpg');
    await page.click('text=View Original');
    const img = page.locator('[data-testid=file-preview] img');
    await img.waitFor();
    await page.waitForFunction(() => document.querySelector('[data-testid=file-preview] img')?.complete);
    const shown = await img.evaluate((e) => ({ natural: e.naturalWidth, width: e.getBoundingClientRect().width, src: e.src }));
    assert.equal(shown.natural, 2560, `the file itself, not the thumbnail: ${shown.src.slice(0, 40)}`);
    assert.ok(shown.width > 1000, `fills the 1200 px window: ${shown.width} px wide`);
    assert.equal((await calls(page, 'get_image_base64')).length, 0);
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid=file-preview]', { state: 'detached' });

    // A file the web view cannot draw falls back to the native picture.
    await page.click('[data-testid=file-row] >> nth=1 >> text=broken.jpg');
    await page.click('[data-testid=file-row] >> nth=1 >> text=View Original');
    await page.waitForFunction((t) => document.querySelector('[data-testid=file-preview] img')?.src === t, thumb);
    assert.deepEqual((await calls(page, 'get_image_base64')).map((c) => c.args.filePath), [broken]);
    await page.click('[data-testid=file-preview] button[aria-label=Close]');
    await page.waitForSelector('[data-testid=file-preview]', { state: 'detached' });
    await close();
  });

  it('the counts read as they are written for one and for many', async () => {
    const { page, close } = await open();
    await fill(page, [rec('a.jpg')]);
    assert.match(await page.textContent('[data-testid=selection-total]'), /1 files selected$/);
    assert.equal(await page.textContent('[data-testid=shown-count]'), '1 items');
    await close();
  });
});
