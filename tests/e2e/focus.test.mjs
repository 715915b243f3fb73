// Keyboard focus on every kind of control, in chromium with the fake shell: each one, focused from
// the keyboard, draws a ring of its own (not the engine's default, which WebKitGTK barely shows), and
// some colour of that ring stands out from the surface around the control, light pages and dark alike.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { openPage, startBrowser } from './browser.mjs';

let env;
let fixtures;

before(async () => {
  fixtures = mkdtempSync(join(tmpdir(), 'qv-focus-'));
  env = await startBrowser({ fixtureRoot: fixtures });
});
after(async () => {
  await env?.stop();
  if (fixtures) rmSync(fixtures, { recursive: true, force: true });
});

const SETTINGS = {
  get_app_version: '4.1.0',
  check_ffmpeg: { available: true },
  get_proxy: '',
  get_insomnia_status: { enabled: false, sleepBlocked: false },
  get_floating_dropzone_status: { pinned: false, visible: false },
  get_clipboard_settings: { globalShortcutEnabled: true, outputFormat: 'webp', quality: 60 },
};
const QUEUED = [{ name: 'a.jpg', path: '/in/a.jpg', size: 1000, relativePath: null, sourceFolder: null, fullSourcePath: null }];

// Each page with the controls on it: [what, selector]; `prepare` brings them on screen.
const PAGES = [
  {
    page: 'home with a queued file',
    hash: '#/',
    answers: { scan_dropped_paths: QUEUED },
    prepare: async (page) => {
      await page.waitForSelector('[data-testid=queue-panel]');
      await page.waitForFunction(() => window.__fake.calls.length > 0);
      await page.evaluate(() => window.__fake.dragDrop('drop', ['/in/a.jpg']));
      await page.waitForSelector('[data-testid=compress-button]:not([disabled])');
      await page.click('button:text-is("Save preset")');
      await page.fill('[aria-label="Preset name"]', 'Mine');
    },
    controls: [
      ['the compress button (purple)', '[data-testid=compress-button]'],
      ['Save Preset (purple)', '[data-testid=save-preset-form] button:text-is("Save Preset")'],
      ['a text field', '[aria-label="Preset name"]'],
      ['a plain text button', '[data-testid=save-preset-form] button:text-is("Cancel")'],
      ['a list box', '[data-testid=preset-select]'],
      ['a side bar item (dark)', '[data-testid=sidebar] button'],
    ],
  },
  {
    page: 'settings',
    hash: '#/settings',
    answers: SETTINGS,
    prepare: (page) => page.waitForSelector('[data-testid=tab-panel-general]'),
    controls: [
      ['a tab', '[data-testid=tab-presets]'],
      ['the chosen tab (purple)', '[data-testid=tab-general]'],
      ['a switch', '[role=switch][aria-label="Insomnia Mode"]'],
      ['a choice tile', '[data-testid=output-mode-inplace]'],
      ['an outlined button', 'button:has-text("Choose Folder...")'],
      ['a link button', 'button:has-text("Test Alert")'],
      ['a check box', 'input[type=checkbox]'],
    ],
  },
  {
    page: 'sign-in (dark)',
    hash: '#/login',
    prepare: async (page) => {
      await page.waitForSelector('[data-testid=page-login]');
      await page.fill('[data-testid=email-field]', 'jo@example.com');
    },
    controls: [
      ['the e-mail field', '[data-testid=email-field]'],
      ['Send code (purple on dark)', '[data-testid=send-code]'],
      ['the fold-out', 'button[aria-expanded]'],
    ],
  },
  {
    page: 'drop zone (dark)',
    hash: '#floating-dropzone',
    viewport: { width: 350, height: 460 },
    prepare: (page) => page.waitForSelector('[data-testid=page-floating-dropzone]'),
    controls: [
      ['the pin', '[data-testid=dropzone-pin]'],
      ['a quick mode (blue)', 'button[aria-pressed=true]:has-text("Smart")'],
      ['Browse...', 'button:has-text("Browse...")'],
      ['the close button', '[title="Close"]'],
    ],
  },
];

/** The ring a focused control draws and the colour of the surface around it. */
function ringOf(el) {
  const parse = (c) => {
    const m = /rgba?\(([^)]+)\)/.exec(c || '');
    if (!m) return null;
    const [r, g, b, a = 1] = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
    return { r, g, b, a };
  };
  // The surface: every ancestor's background laid over the next, over the page's white.
  const layers = [];
  for (let p = el.parentElement; p; p = p.parentElement) {
    const c = parse(getComputedStyle(p).backgroundColor);
    if (c && c.a > 0) layers.push(c);
  }
  let bg = { r: 255, g: 255, b: 255 };
  for (const c of layers.reverse())
    bg = { r: c.r * c.a + bg.r * (1 - c.a), g: c.g * c.a + bg.g * (1 - c.a), b: c.b * c.a + bg.b * (1 - c.a) };
  const s = getComputedStyle(el);
  const colours = [parse(s.outlineColor)];
  for (const m of s.boxShadow.matchAll(/rgba?\([^)]+\)/g)) colours.push(parse(m[0]));
  const lum = ({ r, g, b }) => {
    const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const contrast = (x, y) => {
    const [hi, lo] = [lum(x), lum(y)].sort((p, q) => q - p);
    return (hi + 0.05) / (lo + 0.05);
  };
  return {
    focused: document.activeElement === el,
    visible: el.matches(':focus-visible'),
    style: s.outlineStyle,
    width: parseFloat(s.outlineWidth),
    best: Math.max(...colours.filter((c) => c && c.a > 0.5).map((c) => contrast(c, bg))),
  };
}

describe('focus rings', () => {
  for (const p of PAGES) {
    it(`${p.page}: every control shows a ring of its own when focused from the keyboard`, async () => {
      const { page, close } = await openPage(env, { hash: p.hash, answers: p.answers, viewport: p.viewport });
      await p.prepare(page);
      for (const [what, selector] of p.controls) {
        // A key press first, so the focus counts as the keyboard's.
        const control = page.locator(selector).first();
        await control.waitFor();
        await page.keyboard.press('Shift');
        await control.focus();
        const ring = await control.evaluate(ringOf);
        assert.ok(ring.focused && ring.visible, `${what} takes keyboard focus`);
        assert.equal(ring.style, 'solid', `${what}: outline ${ring.style}`);
        assert.ok(ring.width >= 2, `${what}: outline ${ring.width}px`);
        assert.ok(ring.best >= 3, `${what}: the ring's best contrast with its surface is ${ring.best.toFixed(2)}`);
      }
      await close();
    });
  }
});
