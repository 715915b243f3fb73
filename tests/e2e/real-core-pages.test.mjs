// The folder watch, settings and profile pages against the real native core (the test host, see
// host/host.mjs): real batches in the history show as sessions, the proxy is stored and read back,
// the drop zone switch shows and hides the drop zone window, and, once the folder watcher's commands
// answer, a watched folder compresses a copied-in file. Screenshots of the pages are kept as artefacts.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import {
  artifacts,
  filesBelow,
  openOnHost,
  startHost,
  startRealCore,
  stopRealCore,
  writePhotos,
} from './host/host.mjs';

let env;
let root;

before(async () => {
  ({ env, root } = await startRealCore('qv-real-pages-'));
});
after(() => stopRealCore(env, root));

function freshHome(name) {
  const home = join(root, name);
  mkdirSync(home);
  return home;
}

describe('the pages on the real core', () => {
  it('two real batches are two sessions in the profile', async () => {
    const home = freshHome('home-profile');
    const host = startHost(home);
    const { page, close } = await openOnHost(env, host, { hash: '#/profile' });
    const src = join(root, 'batches');
    mkdirSync(src);
    const photos = [
      [join(src, 'one.jpg'), 'image/jpeg', 480, 360],
      [join(src, 'two.jpg'), 'image/jpeg', 360, 480],
      [join(src, 'three.png'), 'image/png', 300, 200],
    ];
    await writePhotos(page, photos);
    const entry = ([path]) => ({ path, name: path.split('/').pop(), size: statSync(path).size });
    const options = { quality: 70, outputFormat: 'jpeg', onlyIfSmaller: false };
    for (const [files, out] of [
      [photos.slice(0, 2), join(root, 'out-1')],
      [photos.slice(2), join(root, 'out-2')],
    ]) {
      const r = await host.send('compress_images', { filesArray: files.map(entry), outputFolder: out, compressionOptions: options });
      assert.ok(r.ok && r.value.success, `batch ran: ${JSON.stringify(r).slice(0, 300)}`);
    }

    await page.reload();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=session-row]').length === 2);
    const titles = await page.$$eval('[data-testid=session-title]', (els) => els.map((e) => e.textContent));
    assert.deepEqual(titles, ['Session #2', 'Session #1']);
    const summaries = await page.$$eval('[data-testid=session-summary]', (els) => els.map((e) => e.textContent));
    assert.match(summaries[0], /^1 file • /);
    assert.match(summaries[1], /^2 files • /);
    assert.deepEqual(await page.$$eval('[data-testid=session-kind]', (els) => els.map((e) => e.textContent)), [
      '• Manual Queue',
      '• Manual Queue',
    ]);
    assert.equal(await page.textContent('[data-testid=stat-files-value]'), '3');
    assert.equal(await page.textContent('[data-testid=stat-sessions-value]'), '2');
    await page.click('text=Expand');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=session-file]').length === 3);
    await page.screenshot({ path: join(artifacts, 'page-profile-real.png'), fullPage: true });
    await close();
    await host.stop();
  });

  it('the proxy is saved trimmed and read back; the drop zone switch shows the drop zone window', async () => {
    const home = freshHome('home-settings');
    const host = startHost(home);
    const { page, close } = await openOnHost(env, host, { hash: '#/settings' });
    await page.waitForSelector('[data-testid=tab-panel-general]');
    const dropzone = page.locator('[role=switch][aria-label="Desktop Floating Dropzone"]');
    await page.waitForFunction(() => window.__fake.callsOf('get_floating_dropzone_status').length > 0);
    assert.equal(await dropzone.getAttribute('aria-checked'), 'false');
    await dropzone.click();
    await page.waitForFunction(() => window.__fake.callsOf('toggle_floating_dropzone').length === 1);
    const waitFor = async (fn, what) => {
      for (let i = 0; i < 100 && !fn(); i++) await new Promise((r) => setTimeout(r, 50));
      assert.ok(fn(), what);
    };
    await waitFor(() => host.windowOps.includes('floating-dropzone:show'), `the window was shown: ${host.windowOps}`);
    const shown = host.events.filter((e) => e.event === 'floating-dropzone-status-changed').at(-1);
    assert.equal(shown.payload.visible, true);
    // The state is stored off the caller's thread: the event can come before the file.
    const stored = () => {
      try {
        return JSON.parse(readFileSync(join(home, '.quorvane-floating-dropzone.json'), 'utf8')).visible;
      } catch {
        return undefined;
      }
    };
    await waitFor(() => stored() === true, `the shown drop zone is stored: ${stored()}`);
    assert.equal((await host.send('get_floating_dropzone_status')).value.visible, true);
    await page.screenshot({ path: join(artifacts, 'page-settings-general-real.png') });
    await dropzone.click();
    await waitFor(() => host.windowOps.includes('floating-dropzone:hide'), `the window was hidden: ${host.windowOps}`);
    await page.waitForFunction(() => document.querySelector('[aria-label="Desktop Floating Dropzone"]').getAttribute('aria-checked') === 'false');
    assert.equal((await host.send('get_floating_dropzone_status')).value.visible, false);

    await page.click('[data-testid=tab-system]');
    await page.fill('[data-testid=proxy-field]', '  http://user:pw@proxy.test:3128 ');
    await page.click('text=Save Proxy');
    await page.waitForSelector('text=Saved ✓');
    const file = join(home, '.quorvane-proxy.txt');
    assert.equal(readFileSync(file, 'utf8'), 'http://user:pw@proxy.test:3128');
    assert.equal(statSync(file).mode & 0o777, 0o600);
    assert.equal((await host.send('get_proxy')).value, 'http://user:pw@proxy.test:3128');
    await page.screenshot({ path: join(artifacts, 'page-settings-system-real.png'), fullPage: true });
    await close();

    // A later visit reads it back; Clear removes it.
    const again = await openOnHost(env, host, { hash: '#/settings' });
    await again.page.click('[data-testid=tab-system]');
    await again.page.waitForFunction(() => document.querySelector('[data-testid=proxy-field]').value === 'http://user:pw@proxy.test:3128');
    await again.page.click('[data-testid=tab-panel-system] >> text=Clear');
    await again.page.waitForFunction(() => window.__fake.callsOf('set_proxy').length === 1);
    await waitFor(() => !existsSync(file), 'the stored proxy is removed');
    assert.equal((await host.send('get_proxy')).value, '');
    await again.close();
    await host.stop();
  });

  it('sign-in says it is not in this build; the keep-awake badge is what the inhibitor answered; the pin is stored', async () => {
    const home = freshHome('home-native-state');
    const host = startHost(home);
    const waitFor = async (fn, what) => {
      for (let i = 0; i < 100 && !fn(); i++) await new Promise((r) => setTimeout(r, 50));
      assert.ok(fn(), what);
    };

    // The host is built as users get it by default: without an account service.
    const login = await openOnHost(env, host, { hash: '#/login' });
    await login.page.fill('[data-testid=email-field]', 'jo@example.com');
    await login.page.click('[data-testid=send-code]');
    await login.page.waitForSelector('[data-testid=login-error]');
    assert.match(await login.page.textContent('[data-testid=login-error]'), /^Sign-in is not available in this build/);
    await login.close();

    const { page, close } = await openOnHost(env, host, { hash: '#/settings' });
    await page.waitForSelector('[data-testid=tab-panel-general]');
    await page.waitForFunction(() => window.__fake.callsOf('get_floating_dropzone_status').length > 0);
    // Whether this machine lets sleep be blocked is its own affair: the badge says what it answered.
    await page.click('[role=switch][aria-label="Insomnia Mode"]');
    await page.waitForFunction(() => window.__fake.callsOf('get_insomnia_status').length === 2);
    const status = (await host.send('get_insomnia_status')).value;
    assert.equal(status.enabled, true);
    const badge = status.sleepBlocked ? 'Active' : 'Sleep not blocked';
    await page.waitForFunction((b) => document.querySelector('[data-testid=insomnia-badge]').textContent === b, badge);
    await page.click('[role=switch][aria-label="Insomnia Mode"]');
    await page.waitForSelector('[data-testid=insomnia-badge]:has-text("Off")');

    const pin = page.locator('[role=switch][aria-label="Keep Dropzone on Top"]');
    assert.equal(await pin.getAttribute('aria-checked'), 'false');
    await pin.click();
    await waitFor(() => host.windowOps.includes('floating-dropzone:above'), `the window was kept above: ${host.windowOps}`);
    const stored = () => {
      try {
        return JSON.parse(readFileSync(join(home, '.quorvane-floating-dropzone.json'), 'utf8')).pinned;
      } catch {
        return undefined;
      }
    };
    await waitFor(() => stored() === true, `the pin is stored: ${stored()}`);
    await close();
    // A later visit shows the stored pin.
    const again = await openOnHost(env, host, { hash: '#/settings' });
    await again.page.waitForFunction(
      () => document.querySelector('[aria-label="Keep Dropzone on Top"]')?.getAttribute('aria-checked') === 'true',
    );
    await again.close();
    await host.stop();
  });

  it('a watched folder compresses a copied-in file: "compressing", then "done", and the counters move', async () => {
    const home = freshHome('home-watch');
    const host = startHost(home);
    const probe = await host.send('list_folder_watchers');
    if (!probe.ok) {
      await host.stop();
      assert.fail(`the folder watcher does not answer: ${JSON.stringify(probe.error)}`);
    }
    const { page, close } = await openOnHost(env, host, { hash: '#/folder-watch' });
    const inbox = join(root, 'inbox');
    mkdirSync(inbox);
    await page.waitForSelector('[data-testid=watchers-empty]');
    await host.dialogs([[inbox]]);
    await page.click('text=+ Add Watcher');
    await page.click('[data-testid=browse-watch-folder]');
    await page.waitForFunction((p) => document.querySelector('[data-testid=watch-folder-field]').value === p, inbox);
    await page.click('text=Start Watching');
    await page.waitForSelector('[data-testid=watcher-card]');
    assert.equal(await page.textContent('[data-testid=watcher-processed]'), '0 files');
    // Every feed state the page shows for the file, in order.
    await page.evaluate(() => {
      window.__feedStates = [];
      const seen = () => {
        const el = document.querySelector('[data-testid=feed-item]');
        const state = el ? el.getAttribute('data-type') : null;
        if (state && window.__feedStates.at(-1) !== state) window.__feedStates.push(state);
      };
      new MutationObserver(seen).observe(document.body, { subtree: true, childList: true, attributes: true });
    });

    await writePhotos(page, [[join(inbox, 'arrived.jpg'), 'image/jpeg', 800, 600]]);
    await page.waitForSelector('[data-testid=feed-item][data-type=done]');
    assert.deepEqual(await page.evaluate(() => window.__feedStates), ['compressing', 'done']);
    assert.equal(await page.textContent('[data-testid=feed-file]'), 'arrived.jpg');
    await page.waitForFunction(() => document.querySelector('[data-testid=watcher-processed]').textContent === '1 files');
    assert.notEqual(await page.textContent('[data-testid=watcher-saved]'), '0 B');
    const outputs = filesBelow(join(inbox, 'compressed'));
    assert.equal(outputs.length, 1, `one output: ${outputs}`);
    await page.screenshot({ path: join(artifacts, 'page-folder-watch-real.png') });

    // Its batch is a watcher session in the profile.
    await page.click('[data-nav="/profile"]');
    await page.waitForSelector('[data-testid=session-row]');
    await page.click('[data-testid=filter-watcher]');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=session-row]').length === 1);
    assert.equal(await page.textContent('[data-testid=session-kind]'), '• Folder Watcher');

    await page.click('[data-nav="/folder-watch"]');
    await page.click('[data-testid=watcher-switch]');
    await page.waitForFunction(() => document.querySelector('[data-testid=watcher-badge]').textContent === 'Paused');
    await page.click('[data-testid=watcher-card] >> text="Remove"');
    await page.waitForSelector('[data-testid=watchers-empty]');
    assert.deepEqual((await host.send('list_folder_watchers')).value, []);
    await close();
    await host.stop();
  });
});
