// The settings page in chromium with the fake shell: each tab, the local-storage keys it keeps, the
// native switches, the presets, the video engine, the clipboard switches, the assistant snippet, and the
// "Network & Updates" tab (update states, proxy, Reset All).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { calls, closeToasts, emit, openPage, repo, startBrowser, toastText, waitForCalls } from './browser.mjs';

const artifacts = process.env.QV_ARTIFACTS || join(repo, 'build', 'artifacts');
let env;
let fixtures;

before(async () => {
  fixtures = mkdtempSync(join(tmpdir(), 'qv-settings-'));
  mkdirSync(artifacts, { recursive: true });
  env = await startBrowser({ fixtureRoot: fixtures });
});
after(async () => {
  await env?.stop();
  if (fixtures) rmSync(fixtures, { recursive: true, force: true });
});

const BASE_ANSWERS = {
  get_app_version: '4.1.0',
  check_ffmpeg: { available: true },
  get_proxy: '',
  get_insomnia_status: { enabled: false },
  get_floating_dropzone_status: { pinned: false, visible: false },
  get_clipboard_settings: { globalShortcutEnabled: true, outputFormat: 'webp', quality: 60 },
  set_proxy: true,
  set_insomnia_enabled: true,
  toggle_floating_dropzone: true,
  update_clipboard_settings: true,
  show_notification: true,
};

const open = (options = {}) =>
  openPage(env, { ...options, hash: options.hash ?? '#/settings', answers: { ...BASE_ANSWERS, ...options.answers } });
const stored = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);
const storedSettings = async (page) => JSON.parse(await stored(page, 'lastCompressionSettings'));
const switchOf = (page, label) => page.locator(`[role=switch][aria-label="${label}"]`);
const isOn = async (page, label) => (await switchOf(page, label).getAttribute('aria-checked')) === 'true';
const tab = async (page, id) => {
  await page.click(`[data-testid=tab-${id}]`);
  await page.waitForSelector(`[data-testid=tab-panel-${id}]`);
};
/** Moves a slider the way a user's drag does: the value changes and an input event follows. */
const setRange = (page, selector, value) =>
  page.$eval(
    selector,
    (el, v) => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, String(v));
      el.dispatchEvent(new Event('input', { bubbles: true }));
    },
    value,
  );
function dialogs(page, answers = []) {
  const seen = [];
  page.on('dialog', (d) => {
    seen.push([d.type(), d.message()]);
    void (d.type() === 'prompt' ? d.accept(answers.shift() ?? '') : d.accept());
  });
  return seen;
}

describe('the page frame', () => {
  it('opens on General, reads the native state in order and writes its keys', async () => {
    const { page, close } = await open({
      storage: {
        customCompressionPresets: '{not json',
        lastCompressionSettings: JSON.stringify({ quality: 70, outputFolder: '/exports' }),
        appNotify: 'no',
      },
    });
    await page.waitForSelector('[data-testid=tab-panel-general]');
    await page.waitForSelector('text=Quorvane v4.1.0');
    const order = await page.evaluate(() => window.__fake.calls.map((c) => c.cmd));
    const mount = ['get_app_version', 'check_ffmpeg', 'get_proxy', 'get_insomnia_status', 'get_floating_dropzone_status', 'get_clipboard_settings'];
    assert.deepEqual(order.filter((c) => mount.includes(c)), mount);
    assert.equal(await stored(page, 'customCompressionPresets'), '[]', 'an unparsable list is overwritten');
    assert.equal(await stored(page, 'defaultOutputFolder'), '/exports', 'written on open without a change');
    assert.equal(await stored(page, 'appNotify'), 'true', 'any value but "false" is on');
    assert.equal(await stored(page, 'showFeedbackWidget'), 'true');
    assert.ok(await page.isVisible('[data-testid=folder-options]'), 'outputMode absent selects the folder tile');
    assert.equal(await page.getAttribute('[data-testid=output-mode-folder]', 'aria-pressed'), 'true');
    assert.equal(await page.textContent('[data-testid=insomnia-badge]'), 'Off');
    assert.ok(await page.isVisible('text=Engine Ready'));
    assert.ok(await page.isVisible('text=Zero personal data, file contents, image pixels, or filenames are ever logged or uploaded.'));
    await page.screenshot({ path: join(artifacts, 'page-settings-general.png') });
    await close();
  });

  it('a navigation carrying the tab "system" opens Network & Updates, also while the page is shown', async () => {
    const { page, close } = await open();
    await page.waitForSelector('[data-testid=tab-panel-general]');
    await page.waitForFunction(() => window.__fake.listenerCount('updater-status') > 0);
    await emit(page, 'updater-status', { status: 'update-available' });
    await page.click('text=View Details');
    await page.waitForSelector('[data-testid=tab-panel-system]');
    assert.equal(await page.getAttribute('[data-testid=page-settings]', 'data-tab'), 'system');
    await close();
  });
});

describe('General', () => {
  it('destination, folder rules, in-place warning and the four switches', async () => {
    const { page, close } = await open({
      answers: { select_output_folder: '/picked' },
      setup: `window.__feedback = [];
        window.addEventListener('feedback-widget-preference-changed', (e) => window.__feedback.push(e.detail));`,
    });
    await page.waitForSelector('text=Not selected (will prompt before compression)');
    await page.click('text=Choose Folder...');
    await page.waitForSelector('text=Change...');
    assert.equal(await page.textContent('[data-testid=destination-folder]'), '/picked');
    assert.match(await toastText(page, 'Export Folder Set'), /Files will export to: \/picked/);
    await page.waitForFunction(() => localStorage.getItem('defaultOutputFolder') === '/picked');
    await page.click('[data-testid=folder-options] >> text=Clear');
    await page.waitForFunction(() => localStorage.getItem('defaultOutputFolder') === '');
    assert.match(await toastText(page, 'Export Folder Cleared'), /prompt you for an output destination/);

    await page.uncheck('text=Preserve folder structure');
    assert.equal(await page.locator('text=Include empty subfolders').count(), 0);
    const s = await storedSettings(page);
    assert.equal(s.preserveFolderStructure, false);
    assert.equal(s.includeEmptyFolders, true, 'the hidden option keeps its value');

    await page.click('[data-testid=output-mode-inplace]');
    await page.waitForSelector('text=Warning: Original Files Will Be Permanently Replaced');
    assert.equal((await storedSettings(page)).outputMode, 'inplace');
    await page.click('text=Switch to Safe Mode');
    await page.waitForSelector('[data-testid=folder-options]');

    await switchOf(page, 'Insomnia Mode').click();
    const [ins] = await waitForCalls(page, 'set_insomnia_enabled');
    assert.deepEqual(ins.args, { enabled: true });
    assert.match(await toastText(page, 'Insomnia Active'), /System sleep will be blocked/);
    await switchOf(page, 'Desktop Floating Dropzone').click();
    const [dz] = await waitForCalls(page, 'toggle_floating_dropzone');
    assert.deepEqual(dz.args, { forceState: true });
    // The native side announces the drop zone's state; the switch follows it.
    await emit(page, 'floating-dropzone-status-changed', { pinned: false, visible: false });
    await page.waitForFunction(() => document.querySelector('[aria-label="Desktop Floating Dropzone"]').getAttribute('aria-checked') === 'false');

    await switchOf(page, 'Completion Banner Alerts').click();
    assert.equal(await stored(page, 'appNotify'), 'false');
    await switchOf(page, 'Batch Feedback & Rating Prompt').click();
    assert.equal(await stored(page, 'showFeedbackWidget'), 'false');
    assert.deepEqual(await page.evaluate(() => window.__feedback), [true, false], 'the write on open, then the change');

    await page.click('text=Test Alert');
    const [n] = await waitForCalls(page, 'show_notification');
    assert.deepEqual(n.args.options, { title: '⚡ Quorvane', body: 'Test alert: Desktop completion notifications are active and working!' });
    assert.match(await toastText(page, 'Notification Triggered'), /Check your desktop notification center\./);
    await page.evaluate(() => window.__fake.setAnswer('show_notification', false));
    await page.click('text=Test Alert');
    assert.match(await toastText(page, 'Notification Sent'), /Notification dispatched to OS\./);

    // A refused keep-awake call puts the switch back.
    await page.evaluate(() => window.__fake.setAnswer('set_insomnia_enabled', { __reject: 'no logind' }));
    await switchOf(page, 'Insomnia Mode').click();
    await waitForCalls(page, 'set_insomnia_enabled', 2);
    await page.waitForFunction(() => document.querySelector('[aria-label="Insomnia Mode"]').getAttribute('aria-checked') === 'true');

    // On, but the system granted no block: the toast must not say sleep is blocked.
    await closeToasts(page);
    await page.evaluate(() => {
      window.__fake.setAnswer('set_insomnia_enabled', true);
      window.__fake.setAnswer('get_insomnia_status', { enabled: true, sleepBlocked: false });
    });
    await switchOf(page, 'Insomnia Mode').click();
    await waitForCalls(page, 'set_insomnia_enabled', 3);
    await closeToasts(page);
    await switchOf(page, 'Insomnia Mode').click();
    await waitForCalls(page, 'set_insomnia_enabled', 4);
    const refused = await toastText(page, 'Insomnia Active');
    assert.match(refused, /did not let sleep be blocked/);
    assert.doesNotMatch(refused, /will be blocked/);
    await close();
  });
});

describe('keep-awake and the drop zone pin', () => {
  it('the keep-awake badge says what the inhibitor answered, at open and after the switch', async () => {
    const cases = [
      [{ enabled: false, sleepBlocked: false }, 'Off'],
      [{ enabled: true, sleepBlocked: true }, 'Active'],
      [{ enabled: true, sleepBlocked: false }, 'Sleep not blocked'],
    ];
    for (const [status, badge] of cases) {
      const { page, close } = await open({ answers: { get_insomnia_status: status } });
      await page.waitForFunction(() => window.__fake.callsOf('get_insomnia_status').length === 1);
      await page.waitForFunction((b) => document.querySelector('[data-testid=insomnia-badge]')?.textContent === b, badge);
      assert.equal(await isOn(page, 'Insomnia Mode'), status.enabled, JSON.stringify(status));
      await close();
    }
    // Switched on where the inhibitor refuses: the switch stays on, the badge does not say "Active".
    const { page, close } = await open();
    await page.waitForSelector('[data-testid=insomnia-badge]:has-text("Off")');
    await page.evaluate(() => window.__fake.setAnswer('get_insomnia_status', { enabled: true, sleepBlocked: false }));
    await switchOf(page, 'Insomnia Mode').click();
    await waitForCalls(page, 'get_insomnia_status', 2);
    await page.waitForSelector('[data-testid=insomnia-badge]:has-text("Sleep not blocked")');
    assert.ok(await isOn(page, 'Insomnia Mode'));
    // Granted on the next try.
    await switchOf(page, 'Insomnia Mode').click();
    await waitForCalls(page, 'set_insomnia_enabled', 2);
    await page.waitForSelector('[data-testid=insomnia-badge]:has-text("Off")');
    await page.evaluate(() => window.__fake.setAnswer('get_insomnia_status', { enabled: true, sleepBlocked: true }));
    await switchOf(page, 'Insomnia Mode').click();
    await waitForCalls(page, 'get_insomnia_status', 3);
    await page.waitForSelector('[data-testid=insomnia-badge]:has-text("Active")');
    await close();
  });

  it('the pin switch shows the stored state, calls set_popover_pinned and follows the native side', async () => {
    const pinSwitch = 'Keep Dropzone on Top';
    const { page, close } = await open({
      answers: { get_floating_dropzone_status: { pinned: true, visible: false }, set_popover_pinned: true },
    });
    await page.waitForFunction((l) => document.querySelector(`[aria-label="${l}"]`)?.getAttribute('aria-checked') === 'true', pinSwitch);
    await switchOf(page, pinSwitch).click();
    const [c] = await waitForCalls(page, 'set_popover_pinned');
    assert.deepEqual(c.args, { pinned: false });
    assert.equal(await isOn(page, pinSwitch), false);
    await emit(page, 'floating-dropzone-status-changed', { pinned: true, visible: true });
    await page.waitForFunction((l) => document.querySelector(`[aria-label="${l}"]`).getAttribute('aria-checked') === 'true', pinSwitch);
    assert.ok(await isOn(page, 'Desktop Floating Dropzone'));
    await close();
  });

  it('the tab list stays put while the tab scrolls', async () => {
    const { page, close } = await open({ viewport: { width: 1366, height: 768 } });
    await page.waitForSelector('[data-testid=tab-panel-general]');
    const top = () => page.$eval('[data-testid=tab-general]', (el) => el.getBoundingClientRect().top);
    const before = await top();
    const scrolled = await page.$eval('[data-testid=settings-content]', (el) => {
      el.scrollTop = el.scrollHeight;
      return el.scrollTop;
    });
    assert.ok(scrolled > 200, `the General tab is taller than the window (scrolled ${scrolled})`);
    assert.equal(await top(), before);
    await close();
  });
});

describe('Presets & Rules', () => {
  it('applies presets, saves, creates and removes profiles, and edits the metadata rules', async () => {
    const { page, close } = await open({
      storage: {
        lastCompressionSettings: JSON.stringify({ quality: 0, outputFormat: 'webp', onlyIfSmaller: false, gifOptimization: 'lossy', pdfProfile: 'screen' }),
        customCompressionPresets: JSON.stringify([{ name: 'Thumbs', outputFormat: 'png', quality: 40 }]),
      },
    });
    const seen = dialogs(page, ['  thumbs ', 'Smart Auto']);
    await tab(page, 'presets');
    await page.locator('[data-testid=builtin-preset]', { hasText: 'Email Friendly' }).locator('text=Apply').click();
    await page.waitForSelector('text=Applied ✓');
    assert.match(await toastText(page, 'Preset Applied'), /"Email Friendly" profile loaded into compression settings\./);
    let s = await storedSettings(page);
    assert.equal(s.targetSizeMB, 9.5);
    assert.equal(s.outputFormat, 'jpeg');
    assert.deepEqual(s.resize, { width: 1280, height: '' });
    assert.equal(s.onlyIfSmaller, false, 'not taken from a preset here');
    assert.equal(s.gifOptimization, 'lossy');
    assert.equal(s.pdfProfile, 'screen');
    await page.waitForSelector('text=Applied ✓', { state: 'detached', timeout: 5000 });

    await page.click('text=Save Current');
    await page.waitForTimeout(100);
    assert.deepEqual(seen.at(-1), ['alert', 'A profile with this name already exists. Please choose a different name.']);
    await page.click('text=Save Current');
    await page.waitForFunction(() => JSON.parse(localStorage.getItem('customCompressionPresets')).length === 2);
    const saved = JSON.parse(await stored(page, 'customCompressionPresets'))[1];
    assert.equal(saved.name, 'Smart Auto', 'a built-in name is accepted');
    assert.equal(saved.quality, 75);
    assert.equal(saved.notes, 'Custom profile saved from current settings (JPEG @ 75%)');
    assert.match(await toastText(page, 'Profile Saved'), /Profile "Smart Auto" saved to custom profiles\./);

    await page.click('text=+ New Profile');
    await page.fill('[placeholder="e.g. App Store Assets"]', '  Store Shots ');
    await page.selectOption('[data-testid=new-profile-form] select', 'avif');
    await setRange(page, '[data-testid=new-profile-form] input[type=range]', 55);
    await page.click('text=Save Profile');
    await page.waitForFunction(() => JSON.parse(localStorage.getItem('customCompressionPresets')).length === 3);
    const created = JSON.parse(await stored(page, 'customCompressionPresets'))[2];
    assert.equal(created.name, 'Store Shots');
    assert.equal(created.outputFormat, 'avif');
    assert.equal(created.quality, 55);
    assert.equal(created.videoResolution, '720p');
    assert.equal(await page.locator('[data-testid=new-profile-form]').count(), 0, 'the form closed');
    assert.match(await toastText(page, 'Profile Created'), /Profile "Store Shots" created successfully\./);
    assert.deepEqual(
      await page.$$eval('[data-testid=custom-preset]', (els) => els.map((e) => e.innerText.split('\n').slice(0, 2).join(' | '))),
      ['Thumbs | PNG • 40% quality', 'Smart Auto | JPEG • 75% quality', 'Store Shots | AVIF • 55% quality'],
    );
    await page.locator('[data-testid=custom-preset]', { hasText: 'Thumbs' }).locator('[title="Delete profile"]').click();
    await page.waitForFunction(() => JSON.parse(localStorage.getItem('customCompressionPresets')).length === 2);
    assert.match(await toastText(page, 'Profile Removed'), /Custom profile "Thumbs" deleted\./);

    await page.uncheck('text=Adobe XMP');
    s = await storedSettings(page);
    assert.equal(s.metadata.copyXmp, false);
    await switchOf(page, 'Metadata & Color Profiles').click();
    assert.equal(await page.locator('text="Camera EXIF"').count(), 0);
    s = await storedSettings(page);
    assert.equal(s.metadata.enabled, false);
    assert.equal(s.metadata.copyXmp, false, 'other members are kept');
    await page.screenshot({ path: join(artifacts, 'page-settings-presets.png'), fullPage: true });
    await close();
  });

  it('"Save Current" with quality 0 stores 85', async () => {
    const { page, close } = await open({ storage: { lastCompressionSettings: JSON.stringify({ quality: 0 }) } });
    dialogs(page, ['Zero']);
    await tab(page, 'presets');
    await page.click('text=Save Current');
    await page.waitForFunction(() => JSON.parse(localStorage.getItem('customCompressionPresets')).length === 1);
    const [p] = JSON.parse(await stored(page, 'customCompressionPresets'));
    assert.equal(p.quality, 85);
    assert.equal(p.notes, 'Custom profile saved from current settings (ORIGINAL @ 85%)');
    assert.deepEqual(p.metadata, { enabled: true });
    await close();
  });
});

describe('Video & Engine, Clipboard, AI Assistants', () => {
  it('installs the engine, edits the video defaults, sends clipboard settings whole and copies the snippet', async () => {
    const { page, close } = await open({
      answers: { check_ffmpeg: { available: false }, download_ffmpeg: { success: false, error: 'no network' } },
    });
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
    await tab(page, 'media');
    await page.click('text=Install Engine');
    await page.waitForSelector('text=Engine download error: no network');
    await page.evaluate(() => window.__fake.setAnswer('download_ffmpeg', { success: true }));
    await page.click('text=Install Engine');
    await page.waitForSelector('text=NVIDIA / Intel QSV');
    assert.match(await toastText(page, 'Engine Ready'), /FFmpeg local core engine is ready/);
    await page.locator('label', { hasText: 'Resolution Baseline' }).locator('select').selectOption('1080p');
    await setRange(page, '[data-testid=tab-panel-media] input[type=range]', 30);
    await page.waitForSelector('text=Smallest File Size');
    const s = await storedSettings(page);
    assert.equal(s.videoResolution, '1080p');
    assert.equal(s.videoCrf, 30);

    await tab(page, 'clipboard');
    assert.ok(await page.isVisible('text=Ctrl + Alt + C'));
    assert.ok(await isOn(page, 'Global Compression Hotkey'), 'the answer is laid over the defaults');
    await switchOf(page, 'Auto Write-back to Clipboard').click();
    const [u] = await waitForCalls(page, 'update_clipboard_settings');
    assert.deepEqual(u.args.settings, {
      autoWriteback: false,
      notifyOnCompress: true,
      globalShortcutEnabled: true,
      globalShortcutKey: 'CommandOrControl+Alt+C',
      outputFormat: 'webp',
      quality: 60,
    });
    assert.match(await toastText(page, 'Clipboard Settings Updated'), /Clipboard preferences saved\./);

    await tab(page, 'mcp');
    const snippet = await page.textContent('[data-testid=mcp-snippet]');
    assert.deepEqual(JSON.parse(snippet), { mcpServers: { quorvane: { command: 'quorvane', args: ['--mcp-server'] } } });
    await page.click('text=Copy Config JSON');
    await page.waitForSelector('text=✓ Copied!');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), snippet);
    await close();
  });
});

describe('Network & Updates', () => {
  it('follows the update states; the check is disabled while a download runs', async () => {
    const { page, close } = await open({
      answers: { check_for_updates: { success: false, error: 'Updates are off in this development build' } },
    });
    await tab(page, 'system');
    await page.click('[data-testid=check-updates]');
    await page.waitForSelector('text=Development build active.', { exact: false });
    await page.evaluate(() => window.__fake.setAnswer('check_for_updates', { success: false, error: 'server said no' }));
    await page.click('[data-testid=check-updates]');
    await page.waitForSelector('text=Update status: server said no');
    await page.evaluate(() => window.__fake.setAnswer('check_for_updates', { __reject: 'timed out' }));
    await page.click('[data-testid=check-updates]');
    await page.waitForSelector('text=Update status: timed out');

    await page.evaluate(() =>
      window.__fake.setHandler('check_for_updates', () => {
        window.__fake.emit('updater-status', { status: 'checking' });
        return new Promise((r) => {
          window.__checked = r;
        });
      }),
    );
    await page.click('[data-testid=check-updates]');
    await page.waitForSelector('text=Checking...');
    assert.ok(await page.locator('[data-testid=check-updates]').isDisabled());
    await page.evaluate(() => {
      window.__fake.emit('updater-status', { status: 'update-available' });
      window.__checked({ success: true, updateAvailable: true });
    });
    await page.waitForSelector('text=A new version is available!');
    await page.click('text=Download Now');
    await waitForCalls(page, 'download_update');
    await emit(page, 'updater-progress', { percent: 41.6, transferred: 416, total: 1000 });
    await page.waitForSelector('text=Downloading Update...');
    assert.ok(await page.isVisible('text=42%'));
    assert.ok(await page.locator('[data-testid=check-updates]').isDisabled(), 'disabled while downloading');
    await emit(page, 'updater-status', { status: 'update-downloaded' });
    await page.waitForSelector('text=Update downloaded and ready to apply');
    await page.click('text=Restart & Install');
    await waitForCalls(page, 'install_update');
    await emit(page, 'updater-status', { status: 'update-not-available' });
    await page.waitForSelector('text=✓ You are on the latest version of Quorvane (v4.1.0)');
    await page.screenshot({ path: join(artifacts, 'page-settings-system.png'), fullPage: true });
    await close();
  });

  it('a store installation ends in the store view', async () => {
    const { page, close } = await open({ answers: { check_for_updates: { success: true, isStoreVersion: true } } });
    await tab(page, 'system');
    await page.click('[data-testid=check-updates]');
    await page.waitForSelector('text=Microsoft Store Version');
    await page.click('text=Open Store');
    const [o] = await waitForCalls(page, 'open_external_url');
    assert.deepEqual(o.args, { url: 'ms-windows-store://updates' });
    await close();
  });

  it('saves the proxy trimmed, masks its credentials in the toast, clears it', async () => {
    const { page, close } = await open({ answers: { get_proxy: 'http://old:8080' } });
    await tab(page, 'system');
    await page.waitForFunction(() => document.querySelector('[data-testid=proxy-field]').value === 'http://old:8080');
    await page.fill('[data-testid=proxy-field]', '  http://alice:s3cret@proxy.corp:3128  ');
    await page.click('text=Save Proxy');
    const [p] = await waitForCalls(page, 'set_proxy');
    assert.deepEqual(p.args, { proxyUrl: 'http://alice:s3cret@proxy.corp:3128' });
    const text = await toastText(page, 'Proxy Saved');
    assert.match(text, /Proxy configured:\s+http:\/\/\*\*\*@proxy\.corp:3128/);
    assert.ok(!text.includes('s3cret') && !text.includes('alice'), 'no credentials in the toast');
    assert.ok(await page.isVisible('text=Saved ✓'));

    await page.click('[data-testid=tab-panel-system] >> text=Clear');
    const cleared = await waitForCalls(page, 'set_proxy', 2);
    assert.deepEqual(cleared[1].args, { proxyUrl: '' });
    assert.match(await toastText(page, 'Proxy Cleared'), /Reverted to direct network connection\./);
    assert.equal(await page.inputValue('[data-testid=proxy-field]'), '');
    await page.click('text=Save Proxy');
    await waitForCalls(page, 'set_proxy', 3);
    assert.match(await toastText(page, 'Direct connection enabled.'), /Proxy Saved/);

    // A refused save shows nothing.
    await page.evaluate(() => window.__fake.setAnswer('set_proxy', false));
    await page.fill('[data-testid=proxy-field]', 'http://x:1');
    const before = await page.locator('[data-toast-id]').count();
    await page.click('text=Save Proxy');
    await waitForCalls(page, 'set_proxy', 4);
    await page.waitForTimeout(150);
    assert.equal(await page.locator('[data-toast-id]', { hasText: 'http://x:1' }).count(), 0);
    assert.ok((await page.locator('[data-toast-id]').count()) <= before);
    await close();
  });

  it('Reset All resets the page preferences and the proxy, and nothing else', async () => {
    const { page, close } = await open({
      answers: { get_proxy: 'http://p:1', get_insomnia_status: { enabled: true }, get_floating_dropzone_status: { pinned: true, visible: true } },
      storage: {
        lastCompressionSettings: JSON.stringify({ quality: 12, outputFolder: '/o', outputMode: 'inplace' }),
        customCompressionPresets: JSON.stringify([{ name: 'A', quality: 1 }]),
        appNotify: 'false',
        showFeedbackWidget: 'false',
        rated_batch_b1: 'true',
      },
    });
    await tab(page, 'system');
    await page.waitForFunction(() => document.querySelector('[data-testid=proxy-field]').value === 'http://p:1');
    const before = (await page.evaluate(() => window.__fake.calls.map((c) => c.cmd))).length;
    await page.click('text=Reset All');
    await page.waitForSelector('text=Resetting...');
    assert.match(await toastText(page, 'Preferences Reset'), /All settings have been restored to factory defaults\./);
    await page.waitForSelector('text=Reset All');
    const s = await storedSettings(page);
    assert.equal(s.quality, 75);
    assert.equal(s.outputFolder, '');
    assert.equal(s.outputMode, 'folder');
    for (const key of ['customCompressionPresets', 'defaultOutputFolder', 'appNotify', 'showFeedbackWidget'])
      assert.equal(await stored(page, key), null, `${key} removed`);
    assert.equal(await stored(page, 'rated_batch_b1'), 'true', 'ratings are kept');
    assert.equal(await page.inputValue('[data-testid=proxy-field]'), '');
    const sent = (await page.evaluate(() => window.__fake.calls.map((c) => ({ cmd: c.cmd, args: c.args })))).slice(before);
    assert.deepEqual(sent.map((c) => c.cmd), ['set_proxy'], 'no clipboard, keep-awake, drop zone or watcher command');
    assert.deepEqual(sent[0].args, { proxyUrl: '' });

    await tab(page, 'general');
    assert.ok(await isOn(page, 'Completion Banner Alerts'));
    assert.ok(await isOn(page, 'Batch Feedback & Rating Prompt'));
    assert.ok(await isOn(page, 'Insomnia Mode'), 'keep-awake untouched');
    assert.ok(await isOn(page, 'Desktop Floating Dropzone'), 'drop zone untouched');
    await tab(page, 'clipboard');
    assert.ok(await isOn(page, 'Global Compression Hotkey'), 'clipboard hotkey untouched');
    await tab(page, 'presets');
    assert.ok(await page.isVisible('text=No custom profiles created yet.'));
    await close();
  });
});
