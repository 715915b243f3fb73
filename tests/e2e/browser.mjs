// Shared set-up of the browser tests: the built page on a loopback server, Debian's chromium, and a
// fresh context per test with the fake shell (or any other shell object) installed before the page runs.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startServer } from './server.mjs';
import { ensureBuilt } from './build-page.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const repo = join(here, '..', '..');
export const commands = JSON.parse(readFileSync(join(repo, 'app-config', 'commands.json'), 'utf8'));
export const fakeShellSource = [
  readFileSync(join(here, 'fake-shell-table.gen.js'), 'utf8'),
  readFileSync(join(here, 'fake-shell.js'), 'utf8'),
].join('\n');

export const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-quic',
  '--no-first-run',
  '--disable-component-update',
  '--disable-sync',
];

/** The limit of each wait and action of the browser tests (openPage sets it as the default). */
export const stepLimitMs = 120_000;

export const DEFAULT_ANSWERS = {
  get_platform: 'linux',
  check_login_status: { loggedIn: false, offline: false },
  list_folder_watchers: [],
};

export function isLoopback(url) {
  try {
    const u = new URL(url);
    if (u.protocol === 'data:' || u.protocol === 'blob:') return true;
    return ['127.0.0.1', 'localhost', '[::1]'].includes(u.hostname);
  } catch {
    return false;
  }
}

/** Builds the page when stale, serves it with the given fixture folder and starts chromium. */
export async function startBrowser({ fixtureRoot, build = true }) {
  if (build) ensureBuilt(repo);
  const server = await startServer({
    pageRoot: join(repo, 'out', 'renderer'),
    harnessRoot: join(repo, 'out', 'e2e-harness'),
    fixtureRoot,
  });
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_FLAGS });
  return {
    server,
    browser,
    async stop() {
      await browser.close();
      await server.close();
    },
  };
}

/**
 * Page script that keeps every text a toast showed, in order. A toast leaves after a few seconds, and
 * a busy machine can reach a test's read of it after that: the read looks at this record instead.
 * Text is read (with layout) only when a toast's own text changes.
 */
const toastRecorderSource = `
  window.__toastsSeen = [];
  (() => {
    const last = new WeakMap();
    new MutationObserver(() => {
      for (const el of document.querySelectorAll('[data-toast-id]')) {
        const raw = el.textContent;
        if (last.get(el) === raw) continue;
        last.set(el, raw);
        window.__toastsSeen.push(el.innerText);
      }
    }).observe(document, { childList: true, subtree: true, characterData: true });
  })();`;

/**
 * A fresh context showing the page (a later launch, so no splash holds it). `setup` is page script
 * run before the page's own, after the fake shell exists as window.__fake.
 */
export async function openPage(
  { server, browser },
  { answers = {}, hash = '', storage = {}, setup = '', viewport = { width: 1200, height: 800 }, expose = {} } = {},
) {
  const context = await browser.newContext({ viewport });
  // One step's limit: a load, a click and its render, a wait for the page or a small batch on the
  // real core. Each takes under a second to a few alone; beside busy processes and five other tests
  // on two cores chromium gets a small share of them, and Playwright's own 30 s leave little room.
  context.setDefaultTimeout(stepLimitMs);
  await context.route('**/*', (route) => (isLoopback(route.request().url()) ? route.continue() : route.abort()));
  for (const [name, fn] of Object.entries(expose)) await context.exposeFunction(name, fn);
  const config = { answers: { ...DEFAULT_ANSWERS, ...answers }, fileBase: `${server.url}/fs` };
  await context.addInitScript({
    content: `${fakeShellSource}
      window.__fake = createFakeQuorvaneShell(${JSON.stringify(config)});
      window.__QUORVANE__ = window.__fake.shell;
      try {
        if (!sessionStorage.getItem('__seeded')) {
          sessionStorage.setItem('__seeded', '1');
          localStorage.setItem('hasLaunchedBefore', 'true');
          const s = ${JSON.stringify(storage)};
          for (const k of Object.keys(s)) localStorage.setItem(k, s[k]);
        }
      } catch (e) {}
      ${toastRecorderSource}
      ${setup}`,
  });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`));
  page.on('console', (m) => {
    if (/Content Security Policy|Refused to/i.test(m.text())) problems.push(`csp: ${m.text()}`);
  });
  await page.goto(`${server.url}/index.html${hash}`);
  const close = async () => {
    await context.close();
    assert.deepEqual(problems, [], 'no page errors or policy violations');
  };
  return { context, page, close, problems };
}

export const calls = (page, cmd) => page.evaluate((c) => window.__fake.callsOf(c), cmd);
export const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]);

export async function waitForCalls(page, cmd, n = 1) {
  await page.waitForFunction(([c, k]) => window.__fake.callsOf(c).length >= k, [cmd, n]);
  return calls(page, cmd);
}

/**
 * Closes every toast shown, as a person does before clicking what one covers: a click the toasts'
 * corner intercepts would otherwise wait for them to time out. All in one task of the page: clicked
 * one by one, a toast that timed out or left meanwhile made the next click wait for a button that
 * was gone (on a busy machine).
 */
export async function closeToasts(page) {
  await page.evaluate(() => {
    for (const close of document.querySelectorAll('[data-toast-id] button[aria-label=Close]')) close.click();
    // What shows from now on is what the next read is about.
    if (window.__toastsSeen) window.__toastsSeen.length = 0;
  });
  await page.waitForFunction(() => !document.querySelector('[data-toast-id]'));
}

/**
 * The text of the last toast with this title that showed (since the last closeToasts), once one has;
 * on a page without the record, of the one showing.
 */
export async function toastText(page, title) {
  if (!(await page.evaluate(() => Array.isArray(window.__toastsSeen)))) {
    const t = page.locator('[data-toast-id]', { hasText: title }).last();
    await t.waitFor();
    return t.innerText();
  }
  const found = await page.waitForFunction(
    (want) => window.__toastsSeen.findLast((text) => text.toLowerCase().includes(want.toLowerCase())) ?? false,
    title,
  );
  return found.jsonValue();
}

/**
 * The text of each match, once the page has drawn them all. The results rows skip their drawing until
 * a frame finds them on screen (content-visibility: auto), and until then their innerText is '': a read
 * straight after a re-render, before the next frame, would see empty rows on a busy machine.
 */
export async function drawnTexts(page, selector) {
  await page.waitForFunction(
    (sel) => {
      const els = [...document.querySelectorAll(sel)];
      return els.length > 0 && els.every((e) => e.checkVisibility({ contentVisibilityAuto: true }));
    },
    selector,
  );
  return page.$$eval(selector, (els) => els.map((e) => e.innerText.trim()));
}
