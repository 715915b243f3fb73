// The sign-in and profile pages in chromium with the fake shell: the code flow on a controlled clock
// (countdown, resend, redirect), its failures, and the profile's statistics, sessions, filters and search.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { calls, openPage, repo, startBrowser, waitForCalls } from './browser.mjs';

const artifacts = process.env.QV_ARTIFACTS || join(repo, 'build', 'artifacts');
let env;
let fixtures;

before(async () => {
  fixtures = mkdtempSync(join(tmpdir(), 'qv-account-'));
  mkdirSync(artifacts, { recursive: true });
  env = await startBrowser({ fixtureRoot: fixtures });
});
after(async () => {
  await env?.stop();
  if (fixtures) rmSync(fixtures, { recursive: true, force: true });
});

const resendText = (page) => page.textContent('[data-testid=resend-code]');

// Moves the paused clock a second at a time, letting the page's own tasks run after each. The resend
// countdown sets each second's timer from an effect once the second before has rendered, so one long
// jump could end before that timer existed and leave the count standing (it did under load).
async function runSeconds(page, seconds) {
  for (let i = 0; i < seconds; i++) {
    await page.clock.runFor(1000);
    await page.evaluate(
      () =>
        new Promise((done) => {
          const channel = new MessageChannel();
          let hops = 0;
          channel.port1.onmessage = () => (++hops < 10 ? channel.port2.postMessage(0) : done());
          channel.port2.postMessage(0);
        }),
    );
  }
}
const errorBox = (page) => page.textContent('[data-testid=login-error]');
const SIGNED_IN = { loggedIn: true, user: { id: 'u1', email: 'jo@example.com', name: 'Quorvane' } };

describe('sign-in', () => {
  it('sends the code, counts down, resends, verifies and shows SUCCESS before going home', async () => {
    const { page, close } = await openPage(env, { hash: '#/login', answers: { send_otp: true, verify_otp: true } });
    await page.waitForSelector('[data-testid=page-login]');
    // Paused: on a busy machine the steps below take seconds, which must not count down.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    assert.ok(await page.locator('[data-testid=send-code]').isDisabled(), 'nothing to send yet');
    await page.fill('[data-testid=email-field]', '  Jo@Example.COM ');
    await page.click('[data-testid=send-code]');
    await page.waitForSelector('[data-testid=otp-field]');
    assert.deepEqual((await calls(page, 'send_otp')).map((c) => c.args), [{ email: 'jo@example.com' }]);
    assert.ok(await page.isVisible('text=Enter the code we sent to'));
    assert.equal(await page.textContent('[data-testid=page-login] strong'), 'jo@example.com');
    assert.equal(await resendText(page), 'Resend code (30s)');
    assert.ok(await page.locator('[data-testid=resend-code]').isDisabled());

    await page.locator('[data-testid=otp-field]').pressSequentially('12a4');
    assert.equal(await page.inputValue('[data-testid=otp-field]'), '124');
    assert.ok(await page.locator('[data-testid=verify-code]').isDisabled(), 'three digits');
    await page.locator('[data-testid=otp-field]').pressSequentially('56');
    assert.equal(await page.inputValue('[data-testid=otp-field]'), '1245', 'a fifth character cannot be entered');

    await runSeconds(page, 10);
    await page.waitForFunction(() => document.querySelector('[data-testid=resend-code]').textContent === 'Resend code (20s)');
    await runSeconds(page, 20);
    await page.waitForFunction(() => document.querySelector('[data-testid=resend-code]').textContent === 'Resend code');
    assert.ok(!(await page.locator('[data-testid=resend-code]').isDisabled()));
    await page.click('[data-testid=resend-code]');
    await waitForCalls(page, 'send_otp', 2);
    await page.waitForFunction(() => document.querySelector('[data-testid=resend-code]').textContent === 'Resend code (30s)');

    await page.evaluate((s) => window.__fake.setAnswer('check_login_status', s), SIGNED_IN);
    await page.click('[data-testid=verify-code]');
    await page.waitForSelector("text=That's it. Let's go.");
    assert.deepEqual((await calls(page, 'verify_otp')).map((c) => c.args), [{ email: 'jo@example.com', otp: '1245' }]);
    assert.equal(await page.evaluate(() => location.hash), '#/login', 'SUCCESS shows first');
    await page.screenshot({ path: join(artifacts, 'page-login-success.png') });
    await page.clock.runFor(3000);
    await page.waitForFunction(() => location.hash === '#/');
    await close();
  });

  it('shows each failure text and keeps the step; Back clears code and error', async () => {
    const { page, close } = await openPage(env, { hash: '#/login', answers: { send_otp: false } });
    await page.waitForSelector('[data-testid=page-login]');
    await page.screenshot({ path: join(artifacts, 'page-login.png') });
    await page.fill('[data-testid=email-field]', 'a@b.c');
    await page.click('[data-testid=send-code]');
    await page.waitForSelector('[data-testid=login-error]');
    assert.equal(await errorBox(page), 'OTP failed. Please try again.');
    await page.evaluate(() => window.__fake.setAnswer('send_otp', { __reject: 'network down' }));
    await page.click('[data-testid=send-code]');
    await page.waitForSelector('text=Delivery issue: Code not arriving? Check spam, or try again in a minute.');
    // Failed sends reach the error log through the tracking.
    const logged = (await calls(page, 'log_error')).map((c) => c.args.errorData.context.action);
    assert.ok(logged.includes('otp_send_fail'), `logged: ${logged}`);

    await page.evaluate(() => window.__fake.setAnswer('send_otp', true));
    // The countdown's first timer must already be the controlled clock's, which stands still.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    await page.click('[data-testid=send-code]');
    await page.waitForSelector('[data-testid=otp-field]');
    await page.fill('[data-testid=otp-field]', '9999');
    await page.evaluate(() => window.__fake.setAnswer('verify_otp', false));
    await page.click('[data-testid=verify-code]');
    await page.waitForSelector('[data-testid=login-error]');
    assert.equal(await errorBox(page), 'OTP failed. Please try again.');
    await page.evaluate(() => window.__fake.setAnswer('verify_otp', { __reject: 'timeout' }));
    await page.click('[data-testid=verify-code]');
    await waitForCalls(page, 'verify_otp', 2);
    assert.equal(await errorBox(page), 'OTP failed. Please try again.');

    await runSeconds(page, 31);
    await page.evaluate(() => window.__fake.setAnswer('send_otp', false));
    await page.click('[data-testid=resend-code]');
    await page.waitForSelector("text=We couldn't resend the code right now. Please wait a moment and try again.");
    await page.evaluate(() => window.__fake.setAnswer('send_otp', { __reject: 'down' }));
    await page.click('[data-testid=resend-code]');
    await page.waitForSelector('text=Delivery issue: Code not arriving? Check spam, or contact support.');

    await page.click('[data-testid=otp-back]');
    await page.waitForSelector('[data-testid=email-field]');
    assert.equal(await page.locator('[data-testid=login-error]').count(), 0);
    await page.click('[data-testid=send-code]');
    await page.waitForSelector('[data-testid=login-error]');
    await close();
  });

  it('a build without an account service says sign-in is not available, on each step', async () => {
    const noService = { __reject: { text: 'No account service is configured in this build', kind: 'failed' } };
    const { page, close } = await openPage(env, { hash: '#/login', answers: { send_otp: noService } });
    await page.waitForSelector('[data-testid=page-login]');
    await page.fill('[data-testid=email-field]', 'jo@example.com');
    await page.click('[data-testid=send-code]');
    await page.waitForSelector('[data-testid=login-error]');
    const text = await errorBox(page);
    assert.match(text, /^Sign-in is not available in this build/);
    assert.doesNotMatch(text, /Delivery issue|spam/);
    // The same on the code step, should the service go away between the two.
    await page.evaluate(() => window.__fake.setAnswer('send_otp', true));
    await page.click('[data-testid=send-code]');
    await page.waitForSelector('[data-testid=otp-field]');
    await page.evaluate((r) => window.__fake.setAnswer('verify_otp', r), noService);
    await page.fill('[data-testid=otp-field]', '1234');
    await page.click('[data-testid=verify-code]');
    await page.waitForSelector('[data-testid=login-error]');
    assert.match(await errorBox(page), /^Sign-in is not available in this build/);
    await close();
  });

  it('the dark page reaches the panel’s top edge: no light strip above it', async () => {
    const { page, close } = await openPage(env, { hash: '#/login', viewport: { width: 1366, height: 768 } });
    await page.waitForSelector('[data-testid=page-login]');
    const colours = await page.evaluate(() => {
      const bg = (el) => getComputedStyle(el).backgroundColor;
      const panel = document.querySelector('[data-testid=main-panel]').getBoundingClientRect();
      // What is drawn a few pixels below the panel's top edge, in the middle of the form's side.
      const top = document.elementsFromPoint(panel.left + panel.width * 0.75, panel.top + 4);
      const painted = top.find((el) => bg(el) !== 'rgba(0, 0, 0, 0)');
      return { strip: painted ? bg(painted) : 'none', page: bg(document.querySelector('[data-testid=page-login]')) };
    });
    assert.equal(colours.strip, colours.page);
    await close();
  });

  it('opening the page while signed in leads straight home', async () => {
    const { page, close } = await openPage(env, { hash: '#/login', answers: { check_login_status: SIGNED_IN } });
    await page.waitForFunction(() => location.hash === '#/');
    await page.waitForSelector('[data-testid=page-home]');
    await close();
  });
});

const file = (name, original, compressed, extra = {}) => ({
  originalFileName: name,
  originalFileSize: original,
  compressedFileSize: compressed,
  durationMs: 1000,
  actualOutputFormat: 'jpeg',
  ...extra,
});
const session = (i, files, extra = {}) => ({
  batchId: `batch-${i}`,
  timestamp: Date.UTC(2024, 0, 1) + i * 60_000,
  totalOriginalSize: files.reduce((n, f) => n + (f.originalFileSize ?? 0), 0),
  totalCompressedSize: files.reduce((n, f) => n + (f.compressedFileSize ?? 0), 0),
  totalTimeTakenSeconds: 2,
  files,
  ...extra,
});

describe('the profile', () => {
  it('shows the empty history for a guest', async () => {
    const { page, close } = await openPage(env, { hash: '#/profile', answers: { get_batch_compression_history: [] } });
    await page.waitForSelector('[data-testid=page-profile]');
    const [c] = await waitForCalls(page, 'get_batch_compression_history');
    assert.deepEqual(c.args, { userId: null });
    const text = async (id) => page.textContent(`[data-testid=${id}]`);
    assert.equal(await text('stat-saved-value'), '0 B');
    assert.equal(await text('stat-saved-sub'), 'No files processed');
    assert.equal(await text('stat-files-value'), '0');
    assert.equal(await text('stat-files-sub'), 'All time total');
    assert.equal(await text('stat-speed-value'), '< 1s');
    assert.equal(await text('stat-sessions-value'), '0');
    assert.equal(await page.locator('[data-testid=disk-efficiency]').count(), 0);
    assert.equal(await page.locator('[data-testid=format-distribution]').count(), 0);
    assert.ok(await page.isVisible('text=No compression sessions found.'));
    assert.equal(await text('profile-name'), 'Guest User');
    assert.equal(await text('profile-email'), 'Local Storage • Guest');
    assert.equal(await page.locator('text=Expand').count(), 0);
    await close();
  });

  it('numbers, filters, searches and opens sessions; totals and formats add up', async () => {
    const history = [];
    for (let i = 1; i <= 13; i++) history.push(session(i, [file(`photo-${i}.jpg`, 1000, 400)]));
    // Sessions 2 and 4 came from a watcher (its batch flag; a file marked "watch"), session 6 says it
    // did not, session 5 grew, session 7 has a failed file without a size.
    history[1].isWatchBatch = true;
    history[1].files[0].settings = { outputFormat: 'webp' };
    history[1].files[0].actualOutputFormat = null;
    history[3].files[0].settings = { source: 'watch' };
    history[5].isWatchBatch = false;
    history[5].files[0].source = 'watch';
    history[4] = session(5, [file('grew.png', 1000, 1500, { actualOutputFormat: 'png' })]);
    history[6] = session(7, [
      file('ok.jpg', 1000, 500, { durationMs: 0 }),
      { originalFileName: 'broken.jpg', originalFileSize: 800, error: 'Decode failed' },
    ]);
    const { page, close } = await openPage(env, {
      hash: '#/profile',
      answers: { get_batch_compression_history: history, check_login_status: SIGNED_IN },
    });
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=session-row]').length === 13);
    const calls0 = await calls(page, 'get_batch_compression_history');
    assert.deepEqual(calls0.at(-1).args, { userId: 'u1' }, 'fetched again for the signed-in user');
    assert.equal(await page.textContent('[data-testid=profile-name]'), 'Jo');
    assert.equal(await page.textContent('[data-testid=profile-initials]'), 'JO');
    assert.equal(await page.textContent('[data-testid=profile-email]'), 'jo@example.com');

    const titles = await page.$$eval('[data-testid=session-title]', (els) => els.map((e) => e.textContent));
    assert.equal(titles[0], 'Session #13', 'newest first');
    assert.equal(titles[12], 'Session #1');
    const files = 14;
    assert.equal(await page.textContent('[data-testid=stat-files-value]'), String(files));
    assert.equal(await page.textContent('[data-testid=stat-sessions-value]'), '13');
    // 11 sessions of 1000 → 400, one 1000 → 1500, one 1800 → 500.
    const original = 11 * 1000 + 1000 + 1800;
    const compressed = 11 * 400 + 1500 + 500;
    const pct = (((original - compressed) / original) * 100).toFixed(1);
    assert.match(await page.textContent('[data-testid=stat-saved-value]'), new RegExp(`↓ ${pct.replace('.', '\\.')}%`));
    assert.match(await page.textContent('[data-testid=disk-efficiency]'), new RegExp(`\\(${pct.replace('.', '\\.')}% smaller\\)`));
    assert.deepEqual(
      await page.$$eval('[data-testid=format-tile]', (els) => els.map((e) => e.innerText.replace(/\s+/g, ' ').trim())),
      ['JPEG 79% 11 files', 'WEBP 7% 1 file', 'PNG 7% 1 file', 'ORIGINAL 7% 1 file'],
    );

    const row = (n) => page.locator(`[data-testid=session-row][data-session="${n}"]`);
    assert.equal(await row(2).locator('[data-testid=session-kind]').textContent(), '• Folder Watcher');
    assert.equal(await row(4).locator('[data-testid=session-kind]').textContent(), '• Folder Watcher');
    assert.equal(await row(6).locator('[data-testid=session-kind]').textContent(), '• Manual Queue');
    assert.equal(await row(5).locator('[data-testid=session-saving]').textContent(), '+50.0%');
    assert.match(await row(5).locator('[data-testid=session-saving]').getAttribute('class'), /text-red/);
    assert.equal(await row(3).locator('[data-testid=session-saving]').textContent(), '-60.0%');
    assert.equal(await row(7).locator('[data-testid=session-summary]').textContent(), '2 files • 1.76 KB → 500 B');

    await row(7).locator('button').click();
    const lines = await row(7).locator('[data-testid=session-file-line]').allTextContents();
    assert.deepEqual(lines, ['1000 B → 500 B', '800 B → Failed • Error: Decode failed']);
    assert.deepEqual(await row(7).locator('[data-testid=session-file-saving]').allTextContents(), ['-50.0%', 'Failed']);
    await page.screenshot({ path: join(artifacts, 'page-profile.png'), fullPage: true });

    await page.click('[data-testid=filter-watcher]');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=session-row]').length === 2);
    assert.deepEqual(await page.$$eval('[data-testid=session-title]', (els) => els.map((e) => e.textContent)), ['Session #4', 'Session #2']);
    await page.click('[data-testid=filter-manual]');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=session-row]').length === 11);
    await page.click('[data-testid=filter-all]');

    // "#3" is not a part of "#13"; "session #1" is a part of "session #10" to "session #13".
    const shownTitles = () => page.$$eval('[data-testid=session-title]', (els) => els.map((e) => e.textContent));
    await page.fill('[data-testid=session-search]', '#3');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=session-row]').length === 1);
    assert.deepEqual(await shownTitles(), ['Session #3']);
    await page.fill('[data-testid=session-search]', 'Session #1');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=session-row]').length === 5);
    assert.deepEqual(await shownTitles(), ['Session #13', 'Session #12', 'Session #11', 'Session #10', 'Session #1']);
    await page.fill('[data-testid=session-search]', 'GREW');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=session-row]').length === 1);
    await page.fill('[data-testid=session-search]', 'batch-1');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=session-row]').length === 5);
    await page.fill('[data-testid=session-search]', 'nothing here');
    await page.waitForSelector('text=No compression sessions found.');
    await page.fill('[data-testid=session-search]', '');

    await page.click('text=Expand');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=session-file]').length === 14);
    await page.click('text=Collapse');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=session-file]').length === 0);
    await close();
  });
});
