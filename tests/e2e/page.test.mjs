// Browser tests of the page in Debian's chromium, with the fake shell in place of the desktop shell.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startServer } from './server.mjs';
import { ensureBuilt } from './build-page.mjs';
import { writeOnePagePdf } from './pdf-fixture.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = join(here, '..', '..');
const fakeShellSource = [
  readFileSync(join(here, 'fake-shell-table.gen.js'), 'utf8'),
  readFileSync(join(here, 'fake-shell.js'), 'utf8'),
].join('\n');

const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-quic',
  '--no-first-run',
  '--disable-component-update',
  '--disable-sync',
];

const DEFAULT_ANSWERS = {
  get_platform: 'linux',
  check_login_status: { loggedIn: false, offline: false },
  list_folder_watchers: [],
};

const T0 = Date.parse('2026-01-01T00:00:00Z');

let server;
let browser;
let fixtures;
let pdfPath;

function isLoopback(url) {
  try {
    const u = new URL(url);
    if (u.protocol === 'data:' || u.protocol === 'blob:') return true;
    return ['127.0.0.1', 'localhost', '[::1]'].includes(u.hostname);
  } catch {
    return false;
  }
}

/** A fresh context with the fake shell installed before any page script runs. */
// Unless a test is about the first launch, the page starts as a later launch so that no splash
// hold covers it.
async function open({ answers = {}, hash = '', path = '/index.html', clock = false, firstLaunch = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  const aborted = [];
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (isLoopback(url)) return route.continue();
    aborted.push(url);
    return route.abort();
  });
  const config = { answers: { ...DEFAULT_ANSWERS, ...answers }, fileBase: `${server.url}/fs` };
  await context.addInitScript({
    content: `${fakeShellSource}
      window.__fake = createFakeQuorvaneShell(${JSON.stringify(config)});
      window.__QUORVANE__ = window.__fake.shell;
      ${firstLaunch ? '' : "try { localStorage.setItem('hasLaunchedBefore', 'true'); } catch (e) {}"}`,
  });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => {
    if (!String(e.message).includes('e2e:')) problems.push(`pageerror: ${e.message}`);
  });
  page.on('console', (m) => {
    const text = m.text();
    if (/Content Security Policy|Refused to/i.test(text)) problems.push(`csp: ${text}`);
  });
  // A paused clock: the document starts at exactly T0 + 1 s and time moves only when a test says so.
  if (clock) {
    await page.clock.install({ time: T0 });
    await page.clock.pauseAt(T0 + 1000);
  }
  await page.goto(`${server.url}${path}${hash}`);
  const close = async () => {
    await context.close();
    assert.deepEqual(problems, [], 'no page errors or policy violations');
    assert.ok(aborted.every((u) => !isLoopback(u)));
  };
  return { context, page, close, aborted };
}

const calls = (page, cmd) => page.evaluate((c) => window.__fake.callsOf(c), cmd);
const windowOps = (page) => page.evaluate(() => window.__fake.windowOps.slice());
const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]);

async function waitForCalls(page, cmd, n) {
  await page.waitForFunction(([c, k]) => window.__fake.callsOf(c).length >= k, [cmd, n]);
  return calls(page, cmd);
}

before(async () => {
  ensureBuilt(repo);
  fixtures = mkdtempSync(join(tmpdir(), 'qv-e2e-'));
  pdfPath = join(fixtures, 'one page.pdf');
  writeOnePagePdf(pdfPath);
  server = await startServer({
    pageRoot: join(repo, 'out', 'renderer'),
    harnessRoot: join(repo, 'out', 'e2e-harness'),
    fixtureRoot: fixtures,
  });
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_FLAGS });
});

after(async () => {
  await browser?.close();
  await server?.close();
  if (fixtures) rmSync(fixtures, { recursive: true, force: true });
});

describe('page shell', () => {
  it('the content-security policy allows only our scripts and their hashes', async () => {
    const { page, close, aborted } = await open();
    await page.waitForSelector('[data-testid=app-frame]');
    const csp = await page.getAttribute('meta[http-equiv="Content-Security-Policy"]', 'content');
    const scriptSrc = csp.split(';').find((d) => d.trim().startsWith('script-src'));
    assert.doesNotMatch(csp, /unsafe-eval/);
    assert.doesNotMatch(scriptSrc, /unsafe-inline|https:/);
    assert.equal(scriptSrc.match(/'sha256-[A-Za-z0-9+/]{43}='/g).length, 2);
    assert.match(csp, /connect-src[^;]*asset:[^;]*media:/);
    assert.match(csp, /media-src[^;]*http:\/\/127\.0\.0\.1:\*/, 'videos stream from the shell on loopback');
    assert.ok(aborted.some((u) => u.includes('fonts')), 'the web fonts were asked for and cut off');
    const start = await page.evaluate(() => typeof window.__SPLASH_START_TIME__);
    assert.equal(start, 'number', 'the inline splash script ran under the policy');
    await close();
  });

  it('the splash holds 4 s on the first launch and not on later ones', async () => {
    const { context, page, close } = await open({ clock: true, firstLaunch: true });
    await page.waitForSelector('[data-testid=app-frame]');
    assert.equal(await page.evaluate(() => window.__SPLASH_START_TIME__), T0 + 1000);
    await page.clock.runFor(3900);
    assert.equal(await page.locator('#native-splash').count(), 1);
    assert.equal(await page.locator('#native-splash.splash-leaving').count(), 0);
    await page.clock.runFor(200);
    assert.equal(await page.locator('#native-splash.splash-leaving').count(), 1);
    await page.clock.runFor(700);
    assert.equal(await page.locator('#native-splash').count(), 0);
    assert.equal(await page.evaluate(() => localStorage.getItem('hasLaunchedBefore')), 'true');

    const again = await context.newPage();
    await again.goto(`${server.url}/index.html`);
    await again.waitForSelector('[data-testid=app-frame]');
    await again.clock.runFor(750);
    assert.equal(await again.locator('#native-splash').count(), 0);
    await close();
  });

  it('#floating-dropzone shows only the drop zone on a transparent page and reports errors once', async () => {
    const { page, close } = await open({ hash: '#floating-dropzone' });
    await page.waitForSelector('[data-testid=page-floating-dropzone]');
    assert.equal(await page.locator('#native-splash').count(), 0);
    assert.equal(await page.locator('[data-testid=title-bar]').count(), 0);
    assert.equal(await page.locator('[data-testid=sidebar]').count(), 0);
    const look = await page.evaluate(() => ({
      html: getComputedStyle(document.documentElement).backgroundColor,
      body: getComputedStyle(document.body).backgroundColor,
      classes: [document.documentElement.className, document.body.className],
    }));
    assert.equal(look.html, 'rgba(0, 0, 0, 0)');
    assert.equal(look.body, 'rgba(0, 0, 0, 0)');
    assert.ok(look.classes.every((c) => c.includes('is-floating-dropzone')));
    assert.equal((await calls(page, 'check_login_status')).length, 0, 'no stores in the drop zone');

    await page.evaluate(() => setTimeout(() => { throw new Error('e2e: drop zone failure'); }));
    const logged = await waitForCalls(page, 'log_error', 1);
    await page.waitForTimeout(100);
    assert.deepEqual((await calls(page, 'log_error')).map((c) => c.args.errorData.type), ['renderer_error']);
    assert.equal(logged[0].args.errorData.context.origin, 'renderer_window_error');
    await close();
  });

  it('an uncaught error in the main window reaches log_error twice', async () => {
    const { page, close } = await open();
    await page.waitForSelector('[data-testid=app-frame]');
    await page.evaluate(() => setTimeout(() => { throw new Error('e2e: main failure'); }));
    await waitForCalls(page, 'log_error', 2);
    const types = (await calls(page, 'log_error')).map((c) => c.args.errorData.type).sort();
    assert.deepEqual(types, ['renderer_error', 'uncaught_frontend_error']);
    await close();
  });

  it('routes and sidebar', async () => {
    const { page, close } = await open();
    await page.waitForSelector('[data-testid=page-home]');
    assert.ok((await page.getAttribute('body', 'class')).includes('os-linux'));
    for (const [route, testId] of [
      ['/folder-watch', 'page-folder-watch'],
      ['/profile', 'page-profile'],
      ['/settings', 'page-settings'],
      ['/', 'page-home'],
    ]) {
      await page.click(`[data-nav="${route}"]`);
      await page.waitForSelector(`[data-testid=${testId}]`);
      assert.equal(await page.getAttribute(`[data-nav="${route}"]`, 'aria-current'), 'page');
      assert.equal(await page.evaluate(() => location.hash), `#${route}`);
    }
    assert.equal(await page.getAttribute('[title="Folder Watcher (Auto-Compress)"]', 'title'), 'Folder Watcher (Auto-Compress)');

    await page.click('[title="Account Menu"]');
    await page.waitForSelector('[data-testid=account-menu]');
    await page.mouse.click(600, 400);
    assert.equal(await page.locator('[data-testid=account-menu]').count(), 0, 'a press outside closes the menu');
    await page.click('[title="Account Menu"]');
    await page.click('text=Legacy Email Login');
    await page.waitForSelector('[data-testid=page-login]');

    await page.evaluate(() => { location.hash = '#/versions'; });
    await page.waitForSelector('[data-testid=page-versions]');
    assert.deepEqual(await page.$$eval('[data-testid=page-versions] li', (els) => els.map((e) => e.textContent)), [
      'Runtime: Quorvane Shell 2.x',
      'WebView: WebView',
      'Backend: N/A (Quorvane Shell)',
    ]);
    const bug = page.locator('[title="Report an Issue"]');
    assert.equal(await bug.getAttribute('target'), '_blank');
    await close();
  });

  it('each route opens at the top of the page box, whatever the last page was scrolled to', async () => {
    const { page, close } = await open({ hash: '#/profile' });
    await page.setViewportSize({ width: 1200, height: 480 });
    await page.waitForSelector('[data-testid=page-profile]');
    const top = () => page.$eval('[data-testid=page-box]', (b) => b.scrollTop);
    await page.$eval('[data-testid=page-box]', (b) => {
      b.scrollTop = b.scrollHeight;
    });
    assert.ok((await top()) > 0, 'Insights scrolls in a short window');
    await page.click('[data-nav="/settings"]');
    await page.waitForSelector('[data-testid=page-settings]');
    assert.equal(await top(), 0);
    assert.ok(await page.isVisible('[data-testid=tab-general]'), 'the tab column shows');
    await close();
  });

  it('tooltips are the page’s own: shown while pointed at, gone on a press or under a layer that opens over them', async () => {
    const { page, close } = await open();
    await page.waitForSelector('[data-testid=page-home]');
    const tip = page.locator('[data-testid=page-tooltip]');
    const item = '[data-nav="/settings"]';
    await page.hover(item);
    await tip.waitFor({ state: 'visible' });
    assert.equal(await tip.innerText(), 'App Settings');
    // The web view has no title of its own to show (its tooltip stays over anything opened later).
    assert.equal(await page.getAttribute(item, 'title'), null);
    assert.equal(await page.getAttribute(item, 'data-tip'), 'App Settings');

    // A layer that opens over the still pointer takes the tooltip away.
    await page.evaluate(() => {
      const layer = document.createElement('div');
      layer.id = 'e2e-layer';
      layer.style.cssText = 'position:fixed;inset:0;z-index:9000;background:rgba(0,0,0,.5)';
      document.body.appendChild(layer);
    });
    await tip.waitFor({ state: 'hidden' });
    await page.evaluate(() => document.getElementById('e2e-layer').remove());

    // Pointed at again, then pressed: no tooltip, and the element has its title back.
    await page.mouse.move(600, 400);
    assert.equal(await page.getAttribute(item, 'title'), 'App Settings', 'leaving gives the title back');
    await page.hover('[data-nav="/profile"]');
    await tip.waitFor({ state: 'visible' });
    await page.mouse.down();
    await tip.waitFor({ state: 'hidden' });
    await page.mouse.up();
    assert.equal(await page.getAttribute('[data-nav="/profile"]', 'title'), 'Insights & History');
    await page.waitForSelector('[data-testid=page-profile]');
    await page.waitForTimeout(700);
    assert.ok(await tip.isHidden(), 'no tooltip comes back until the pointer enters again');
    await close();
  });

  it('title-bar buttons call the window operations and follow resize notices', async () => {
    const { page, close } = await open();
    await page.waitForSelector('[data-testid=title-bar]');
    await page.click('button[title=Minimize]');
    await page.click('button[title=Maximize]');
    await page.waitForSelector('button[title=Restore]');
    await page.evaluate(() => window.__fake.setMaximized(false));
    await page.waitForSelector('button[title=Maximize]');
    await page.dblclick('[data-testid=title-drag]');
    await page.waitForSelector('button[title=Restore]');
    await page.click('button[title=Close]');
    const ops = await windowOps(page);
    assert.deepEqual(ops.filter((o) => o !== 'startDragging'), ['minimize', 'toggleMaximize', 'toggleMaximize', 'close']);
    assert.ok(ops.includes('startDragging'), 'a press on the drag area moves the window');
    await close();
  });

  it('the update banner follows the updater events', async () => {
    const { page, close } = await open({ answers: { download_update: { success: false, error: 'disk full' } } });
    await page.waitForSelector('[data-testid=app-frame]');
    await page.waitForFunction(() => window.__fake.listenerCount('updater-status') > 0);
    assert.equal(await page.locator('[data-testid=update-banner]').count(), 0);

    await emit(page, 'updater-status', { status: 'update-available' });
    await page.waitForSelector('text=A new version of Quorvane is available!');
    await page.click('text=Update Now');
    await page.waitForSelector('text=Update failed: disk full');
    assert.equal((await calls(page, 'download_update')).length, 1);

    await emit(page, 'updater-progress', { percent: 42.4 });
    await page.waitForSelector('text=Downloading update... 42%');
    await emit(page, 'updater-status', { status: 'update-downloaded' });
    await page.waitForSelector('text=Update is downloaded and ready to install!');
    await emit(page, 'updater-status', { status: 'error' });
    await page.waitForSelector('text=Update failed: Update failed');
    await page.click('button[title=Dismiss]');
    assert.equal(await page.locator('[data-testid=update-banner]').count(), 0);

    await emit(page, 'updater-status', { status: 'update-available' });
    await page.click('text=View Details');
    await page.waitForSelector('[data-testid=page-settings]');
    assert.equal(await page.getAttribute('[data-tab]', 'data-tab'), 'system');
    await close();
  });

  it('the offline line shows while the account check works offline', async () => {
    const { page, close } = await open({ answers: { check_login_status: { loggedIn: false, offline: true } } });
    await page.waitForSelector('[data-testid=offline-line]');
    assert.match(await page.textContent('[data-testid=offline-line]'), /^Working Offline — Compression runs 100% locally/);
    await close();
  });

  it('a fourth toast evicts the oldest', async () => {
    const { page, close } = await open();
    await page.waitForSelector('[data-testid=app-frame]');
    await page.evaluate(() => {
      for (const n of ['one', 'two', 'three', 'four'])
        window.dispatchEvent(new CustomEvent('app-toast', { detail: { id: n, message: `toast ${n}`, duration: 0 } }));
    });
    await page.waitForSelector('[data-toast-id=four]');
    const ids = await page.$$eval('[data-toast-id]', (els) => els.map((e) => e.getAttribute('data-toast-id')));
    assert.deepEqual(ids, ['two', 'three', 'four']);
    await page.click('[data-toast-id=two] button[aria-label=Close]');
    await page.waitForSelector('[data-toast-id=two]', { state: 'detached' });
    await close();
  });
});

describe('previews', () => {
  it('a one-page PDF gets a JPEG thumbnail through pdf.js', async () => {
    const { page, close } = await open({
      path: '/harness/thumbnail.html',
      answers: { get_image_base64: { __reject: 'no native preview' } },
    });
    await page.waitForFunction(() => !!window.__harness);
    const url = await page.evaluate((p) => window.__harness.getThumbnail(p), pdfPath);
    assert.ok(url && url.startsWith('data:image/jpeg'), `got ${String(url).slice(0, 40)}`);
    const size = await page.evaluate(async (src) => {
      const img = new Image();
      img.src = src;
      await img.decode();
      const c = document.createElement('canvas');
      c.width = img.naturalWidth;
      c.height = img.naturalHeight;
      const ctx = c.getContext('2d');
      ctx.drawImage(img, 0, 0);
      const mid = ctx.getImageData(c.width / 2, c.height / 2, 1, 1).data;
      const corner = ctx.getImageData(2, 2, 1, 1).data;
      return { w: img.naturalWidth, h: img.naturalHeight, mid: [...mid], corner: [...corner] };
    }, url);
    assert.deepEqual([size.w, size.h], [400, 200]);
    assert.ok(size.mid[0] < 80 && size.mid[2] > 80, 'the page content is drawn');
    assert.ok(size.corner.slice(0, 3).every((v) => v > 240), 'on a white background');
    assert.equal((await calls(page, 'get_image_base64')).length, 1);

    const missing = await page.evaluate(() => window.__harness.getThumbnail('/no/such/file.pdf'));
    assert.equal(missing, null);
    await close();
  });
});
