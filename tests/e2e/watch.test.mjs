// The folder watch page in chromium with the fake shell: adding a watcher (its configuration, the
// duplicate-folder alert, the pickers), pausing, changing the preset, removing, the live feed with its
// limit of 50, the counters from stats updates, and the video engine banner.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { calls, emit, openPage, repo, startBrowser, toastText, waitForCalls } from './browser.mjs';

const artifacts = process.env.QV_ARTIFACTS || join(repo, 'build', 'artifacts');

let env;
let fixtures;

before(async () => {
  fixtures = mkdtempSync(join(tmpdir(), 'qv-watch-'));
  mkdirSync(artifacts, { recursive: true });
  env = await startBrowser({ fixtureRoot: fixtures });
});
after(async () => {
  await env?.stop();
  if (fixtures) rmSync(fixtures, { recursive: true, force: true });
});

// The native side answers start_folder_watch with the config it stored.
const ECHO_START = `window.__fake.setHandler('start_folder_watch', (a) => a.config);`;
const watcher = (id, folderPath, extra = {}) => ({
  id,
  folderPath,
  outputMode: 'subfolder',
  customOutputPath: '',
  includeSubfolders: false,
  presetName: 'Smart Auto',
  compressionSettings: {},
  enabled: true,
  addedAt: 1,
  stats: { totalProcessed: 0, totalSavedBytes: 0 },
  ...extra,
});

const open = (options = {}) =>
  openPage(env, {
    hash: '#/folder-watch',
    answers: { check_ffmpeg: { available: true }, ...options.answers },
    setup: `${ECHO_START}${options.setup ?? ''}`,
    storage: options.storage,
  });

describe('adding a watcher', () => {
  it('sends the configuration with the matching preset and closes the form', async () => {
    const { page, close } = await open({ answers: { select_output_folder: '/home/u/Inbox' } });
    await page.waitForSelector('[data-testid=watchers-empty]');
    await page.click('[data-testid=watchers-empty] >> text=Add Watcher');
    const start = page.locator('text=Start Watching');
    assert.ok(await start.isDisabled(), 'no folder chosen yet');
    await page.click('[data-testid=browse-watch-folder]');
    await page.waitForFunction(() => document.querySelector('[data-testid=watch-folder-field]').value === '/home/u/Inbox');
    await start.click();
    const [c] = await waitForCalls(page, 'start_folder_watch');
    const config = c.args.config;
    assert.deepEqual(Object.keys(config), [
      'id', 'folderPath', 'outputMode', 'customOutputPath', 'includeSubfolders', 'presetName', 'compressionSettings',
      'enabled', 'addedAt', 'stats',
    ]);
    assert.match(config.id, /^watcher-\d+-[0-9a-z]{1,7}$/);
    assert.equal(config.folderPath, '/home/u/Inbox');
    assert.equal(config.outputMode, 'subfolder');
    assert.equal(config.customOutputPath, '');
    assert.equal(config.includeSubfolders, false);
    assert.equal(config.presetName, 'Smart Auto', 'the default settings match the first built-in preset');
    assert.equal(config.compressionSettings.quality, 75);
    assert.deepEqual(config.compressionSettings.resize, { width: '', height: '' });
    assert.equal(config.enabled, true);
    assert.deepEqual(config.stats, { totalProcessed: 0, totalSavedBytes: 0 });

    await page.waitForSelector('[data-testid=watcher-card]');
    assert.equal(await page.locator('[data-testid=watcher-form]').count(), 0, 'the form closed');
    assert.equal(await page.textContent('[data-testid=watcher-title]'), 'Inbox');
    assert.equal(await page.textContent('[data-testid=watcher-badge]'), 'Watching');
    assert.equal(await page.textContent('[data-testid=watcher-output]'), 'Output: compressed/ subfolder');
    assert.ok(await page.isVisible('text=Background Processing Active:'));
    // A successful add empties the form.
    await page.click('text=+ Add Watcher');
    assert.equal(await page.inputValue('[data-testid=watch-folder-field]'), '');
    await close();
  });

  it('a folder already watched alerts and keeps the form; a trailing separator is another folder', async () => {
    const { page, close } = await open({
      answers: { list_folder_watchers: [watcher('w1', 'D:\\In')], select_output_folder: 'D:\\In' },
    });
    const alerts = [];
    page.on('dialog', (d) => {
      alerts.push(d.message());
      void d.accept();
    });
    await page.waitForSelector('[data-testid=watcher-card]');
    await page.click('text=+ Add Watcher');
    await page.click('[data-testid=browse-watch-folder]');
    await page.waitForFunction(() => document.querySelector('[data-testid=watch-folder-field]').value === 'D:\\In');
    await page.click('text=Start Watching');
    await page.waitForTimeout(100);
    assert.deepEqual(alerts, ['This folder is already being watched.']);
    assert.equal((await calls(page, 'start_folder_watch')).length, 0);
    assert.ok(await page.isVisible('[data-testid=watcher-form]'));

    await page.evaluate(() => window.__fake.setAnswer('select_output_folder', 'D:\\In\\'));
    await page.click('[data-testid=browse-watch-folder]');
    await page.waitForFunction(() => document.querySelector('[data-testid=watch-folder-field]').value === 'D:\\In\\');
    await page.click('text=Start Watching');
    await waitForCalls(page, 'start_folder_watch');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=watcher-card]').length === 2);
    await close();
  });

  it('custom output needs its folder; a cancelled pick changes nothing; Cancel keeps the values', async () => {
    const { page, close } = await open({ answers: { select_output_folder: '/w' } });
    await page.waitForSelector('[data-testid=watchers-empty]');
    await page.click('text=+ Add Watcher');
    await page.click('[data-testid=browse-watch-folder]');
    await page.waitForFunction(() => document.querySelector('[data-testid=watch-folder-field]').value === '/w');
    await page.check('text=Custom Folder');
    const start = page.locator('text=Start Watching');
    assert.ok(await start.isDisabled(), 'custom without an output folder');
    await page.evaluate(() => window.__fake.setAnswer('select_output_folder', null));
    await page.click('[data-testid=browse-watch-output]');
    await waitForCalls(page, 'select_output_folder', 2);
    assert.equal(await page.inputValue('[data-testid=watch-output-field]'), '');
    await page.evaluate(() => window.__fake.setAnswer('select_output_folder', { __reject: 'dialog broke' }));
    await page.click('[data-testid=browse-watch-output]');
    await waitForCalls(page, 'select_output_folder', 3);
    assert.equal(await page.inputValue('[data-testid=watch-output-field]'), '');
    await page.evaluate(() => window.__fake.setAnswer('select_output_folder', '/out'));
    await page.click('[data-testid=browse-watch-output]');
    await page.waitForFunction(() => document.querySelector('[data-testid=watch-output-field]')?.value === '/out');
    assert.ok(!(await start.isDisabled()));

    await page.click('text=Cancel');
    await page.click('text=+ Add Watcher');
    assert.equal(await page.inputValue('[data-testid=watch-folder-field]'), '/w');
    assert.equal(await page.inputValue('[data-testid=watch-output-field]'), '/out');

    // A refused start leaves the list as it was and the form open.
    await page.evaluate(() => window.__fake.setAnswer('start_folder_watch', { __reject: 'watch failed' }));
    await page.evaluate(() => window.__fake.setHandler('start_folder_watch', undefined));
    await page.click('text=Start Watching');
    await waitForCalls(page, 'start_folder_watch');
    await page.waitForTimeout(100);
    assert.ok(await page.isVisible('[data-testid=watcher-form]'));
    assert.equal(await page.locator('[data-testid=watcher-card]').count(), 0);

    await page.evaluate(() => window.__fake.setHandler('start_folder_watch', (a) => a.config));
    await page.click('text=Start Watching');
    await page.waitForSelector('[data-testid=watcher-card]');
    const config = (await calls(page, 'start_folder_watch')).at(-1).args.config;
    assert.equal(config.outputMode, 'custom');
    assert.equal(config.customOutputPath, '/out');
    assert.equal(await page.textContent('[data-testid=watcher-output]'), 'Output: /out');
    await close();
  });
});

describe('a watcher card', () => {
  it('toggles, changes its preset in place, opens its folders and is removed', async () => {
    const { page, close } = await open({
      answers: {
        list_folder_watchers: [watcher('w1', 'C:\\Photos\\Inbox\\'), watcher('w2', '/srv/drop', { enabled: false })],
        open_output_folder: { __reject: { text: 'Path does not exist: /x', kind: 'cannotOpen' } },
      },
      storage: { customCompressionPresets: JSON.stringify([{ name: 'Mine', quality: 33, outputFormat: 'png' }]) },
    });
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=watcher-card]').length === 2);
    const first = page.locator('[data-testid=watcher-card]').first();
    const second = page.locator('[data-testid=watcher-card]').nth(1);
    assert.equal(await first.locator('[data-testid=watcher-title]').getAttribute('title'), 'C:\\Photos\\Inbox\\');
    assert.equal(await first.locator('[data-testid=watcher-title]').textContent(), 'C:\\Photos\\Inbox\\');
    assert.equal(await second.locator('[data-testid=watcher-badge]').textContent(), 'Paused');

    await first.locator('text=View Compressed Folder').click();
    await first.locator('text=View Folder').click();
    const opened = await waitForCalls(page, 'open_output_folder', 2);
    assert.deepEqual(opened.map((c) => c.args.folderPath), ['C:\\Photos\\Inbox\\compressed', 'C:\\Photos\\Inbox\\']);
    assert.match(await toastText(page, 'Folder Not Found'), /The output folder could not be found on your system\./);

    await second.locator('[data-testid=watcher-switch]').click();
    const [t] = await waitForCalls(page, 'toggle_folder_watch');
    assert.deepEqual(t.args, { watcherId: 'w2', enabled: true });
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=watcher-badge]')[1].textContent === 'Watching');

    const options = await first.locator('[data-testid=watcher-preset] option').allTextContents();
    assert.deepEqual(options, ['Current Settings', 'Smart Auto', 'Discord / Slack', 'Email Friendly', 'Web & Core Web Vitals', 'Social Media 1080p', 'Max Quality', 'Mine']);
    await first.locator('[data-testid=watcher-preset]').selectOption('Mine');
    const [u] = await waitForCalls(page, 'start_folder_watch');
    assert.equal(u.args.config.id, 'w1');
    assert.equal(u.args.config.presetName, 'Mine');
    assert.equal(u.args.config.compressionSettings.quality, 33);
    assert.equal(u.args.config.compressionSettings.outputFormat, 'png');
    assert.equal(u.args.config.compressionSettings.videoCrf, 23, 'keys the preset lacks come from the current settings');
    await page.waitForFunction(() => document.querySelector('[data-testid=watcher-preset]').value === 'Mine');
    assert.equal(await first.locator('[data-testid=watcher-title]').textContent(), 'C:\\Photos\\Inbox\\', 'keeps its place');
    await first.locator('[data-testid=watcher-preset]').selectOption('Current Settings');
    const back = await waitForCalls(page, 'start_folder_watch', 2);
    assert.equal(back[1].args.config.presetName, 'Current Settings');
    assert.equal(back[1].args.config.compressionSettings.quality, 75);

    await second.locator('text=Remove').click();
    const [r] = await waitForCalls(page, 'stop_folder_watch');
    assert.deepEqual(r.args, { watcherId: 'w2' });
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=watcher-card]').length === 1);
    await close();
  });

  it('stats updates move the counters; an unknown id changes nothing', async () => {
    const { page, close } = await open({ answers: { list_folder_watchers: [watcher('w1', '/a/Inbox')] } });
    await page.waitForSelector('[data-testid=watcher-card]');
    assert.equal(await page.textContent('[data-testid=watcher-processed]'), '0 files');
    assert.equal(await page.textContent('[data-testid=watcher-saved]'), '0 B');
    await emit(page, 'folder-watcher-stats-update', watcher('w1', '/a/Inbox', { stats: { totalProcessed: 3, totalSavedBytes: 2048 } }));
    await page.waitForFunction(() => document.querySelector('[data-testid=watcher-processed]').textContent === '3 files');
    assert.equal(await page.textContent('[data-testid=watcher-saved]'), '2 KB');
    await emit(page, 'folder-watcher-stats-update', watcher('zz', '/other'));
    await page.waitForTimeout(100);
    assert.equal(await page.locator('[data-testid=watcher-card]').count(), 1);
    await close();
  });
});

describe('the activity feed', () => {
  it('replaces a file\'s "compressing" entry, shows savings, and keeps 50 entries', async () => {
    const { page, close } = await open({ answers: { list_folder_watchers: [watcher('w1', '/a'), watcher('w2', '/b')] } });
    await page.waitForSelector('text=Waiting for files to be added to watched folders...');
    await page.waitForFunction(() => window.__fake.listenerCount('folder-watcher-event') > 0);
    const ev = (p) => emit(page, 'folder-watcher-event', p);
    await ev({ type: 'compressing', watcherId: 'w1', file: 'a.jpg' });
    await ev({ type: 'compressing', watcherId: 'w1', file: 'a.jpg' });
    await page.waitForSelector('[data-testid=feed-item]');
    assert.equal(await page.locator('[data-testid=feed-item]').count(), 1);
    assert.equal(await page.textContent('[data-testid=feed-line]'), 'Compressing...');
    await ev({ type: 'done', watcherId: 'w1', file: 'a.jpg', savings: 42, originalSize: 100, compressedSize: 58, savedBytes: 42 });
    await page.waitForSelector('[data-testid=feed-item][data-type=done]');
    assert.equal(await page.locator('[data-testid=feed-item]').count(), 1);
    assert.equal(await page.textContent('[data-testid=feed-line]'), 'Successfully compressed');
    assert.equal(await page.textContent('[data-testid=feed-savings]'), '-42%');
    await ev({ type: 'done', watcherId: 'w2', file: 'zero.png', savings: 0 });
    await ev({ type: 'error', watcherId: 'w2', path: '/b/bad.jpg', error: 'Unsupported format' });
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=feed-item]').length === 3);
    const files = await page.$$eval('[data-testid=feed-file]', (els) => els.map((e) => e.textContent));
    assert.deepEqual(files, ['Unknown file', 'zero.png', 'a.jpg'], 'newest first');
    assert.equal(await page.locator('[data-testid=feed-savings]').count(), 1, 'no percentage for 0 savings');
    assert.ok(await page.isVisible('text=Unsupported format'));

    // The 51st event of a watcher drops its oldest; the feed never shows more than 50.
    await page.evaluate(() => {
      for (let i = 0; i < 50; i++) window.__fake.emit('folder-watcher-event', { type: 'done', watcherId: 'w1', file: `n${i}.jpg`, savings: 1 });
    });
    await page.waitForFunction(() => document.querySelector('[data-testid=feed-file]')?.textContent === 'n49.jpg');
    assert.equal(await page.locator('[data-testid=feed-item]').count(), 50);
    const shown = await page.$$eval('[data-testid=feed-file]', (els) => els.map((e) => e.textContent));
    assert.ok(!shown.includes('a.jpg'), "the watcher's oldest entry was dropped");
    await page.screenshot({ path: join(artifacts, 'page-folder-watch-feed.png') });
    await close();
  });
});

describe('the video engine banner', () => {
  it('shows while missing, downloads, and follows progress from elsewhere', async () => {
    const { page, close } = await open({
      answers: { check_ffmpeg: { available: false } },
      setup: `window.__fake.setHandler('download_ffmpeg', () => new Promise((r) => { window.__finish = r; }));`,
    });
    await page.waitForSelector('text=Video Engine Required');
    await page.click('text=Download Engine');
    await waitForCalls(page, 'download_ffmpeg');
    assert.equal(await page.locator('text=Download Engine').count(), 0);
    await emit(page, 'ffmpeg-download-progress', { percent: 37 });
    await page.waitForSelector('text=37%');
    await page.evaluate(() => window.__finish({ success: false }));
    await page.waitForSelector('text=Download Engine');
    await page.evaluate(() => window.__fake.setHandler('download_ffmpeg', () => ({ success: true })));
    await page.click('text=Download Engine');
    await page.waitForFunction(() => !document.querySelector('[data-testid=engine-banner]'));
    await close();

    // A download started elsewhere turns the banner into its downloading view and it stays there.
    const other = await open({ answers: { check_ffmpeg: { __reject: 'probe failed' } } });
    await other.page.waitForSelector('text=Download Engine');
    await emit(other.page, 'ffmpeg-download-progress', { percent: 80 });
    await other.page.waitForSelector('text=80%');
    assert.equal(await other.page.locator('text=Download Engine').count(), 0);
    await other.close();
  });
});
