// The Home page against the real native core: chromium shows the built page, and every command it
// calls goes to the real command table in the test host (host/page_host.cpp) on real files in a
// temporary folder. The shell's drop path and the file dialogs are scripted; screenshots of the
// queue, the settings panel and the progress overlay are kept as artefacts.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, statSync, writeFileSync } from 'node:fs';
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
  ({ env, root } = await startRealCore('qv-real-core-', { home: true }));
});
after(() => stopRealCore(env, root));

describe('the Home page on the real core', () => {
  it('three picked images are compressed into a folder; the tiles show their savings', async () => {
    const host = startHost(join(root, 'home'));
    const { page, close, hold } = await openOnHost(env, host);
    const src = join(root, 'picked');
    const out = join(root, 'out');
    mkdirSync(src);
    const sources = [
      [join(src, 'beach.jpg'), 'image/jpeg', 640, 480],
      [join(src, 'forest.jpg'), 'image/jpeg', 480, 640],
      [join(src, 'poster.png'), 'image/png', 400, 300],
    ];
    await writePhotos(page, sources);

    await host.dialogs([sources.map((s) => s[0]), [out]]);
    await page.click('text=Browse Files');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=file-card]').length === 3);
    const sizes = sources.map((s) => statSync(s[0]).size);
    const total = await page.textContent('[data-testid=selection-total]');
    assert.match(total, /3 files selected$/);
    await page.waitForTimeout(300); // the tiles' pictures load from the fixture server
    await page.screenshot({ path: join(artifacts, 'page-home-queue.png') });
    await page.locator('[data-testid=settings-column]').screenshot({ path: join(artifacts, 'page-home-settings.png') });

    const release = hold('compress_images');
    await page.click('[data-testid=compress-button]');
    await page.click('text=Choose Folder');
    await page.waitForSelector('[data-testid=progress-overlay]');
    await page.waitForFunction(() => document.querySelector('[data-testid=progress-count]')?.textContent === '(3 / 3)');
    await page.waitForSelector('text=✓ 3 done');
    await page.waitForTimeout(400); // the bar's transition
    await page.screenshot({ path: join(artifacts, 'page-home-progress.png') });
    release();

    await page.waitForSelector('[data-testid=results-view]');
    const statuses = await page.$$eval('[data-testid=file-card] [data-testid=card-status]', (els) => els.map((e) => e.innerText));
    assert.equal(statuses.length, 3);
    for (const s of statuses) assert.match(s, /→[\s\S]*↓\d+%/, `a tile shows its saving: ${s}`);
    assert.ok(await page.isVisible('[data-testid=results-saved]'));

    const written = filesBelow(out);
    // The page's default format is "jpeg", so the outputs take that extension.
    assert.deepEqual(written.map((p) => p.slice(out.length + 1)), ['beach.jpeg', 'forest.jpeg', 'poster.jpeg']);
    const writtenSizes = written.map((p) => statSync(p).size);
    assert.ok(writtenSizes.every((n, i) => n > 0 && n < sizes[i]), `smaller outputs: ${writtenSizes} < ${sizes}`);
    const done = host.events.filter((e) => e.event === 'compression-progress' && e.payload.status === 'Done');
    assert.deepEqual(done.map((e) => e.payload.sourcePath).sort(), sources.map((s) => s[0]).sort());
    const [notice] = await page.evaluate(() => window.__fake.callsOf('show_notification').map((c) => c.args.options));
    assert.equal(notice.title, '⚡ Quorvane');
    assert.match(notice.body, /^Successfully compressed 3 files \(\d+(\.\d)?% saved\)!$/);
    await close();
    await host.stop();
  });

  it('a dropped folder tree adds its subfolders only with "Include subfolders"', async () => {
    const host = startHost(join(root, 'home'));
    const { page, close } = await openOnHost(env, host);
    const tree = join(root, 'tree');
    mkdirSync(join(tree, 'sub'), { recursive: true });
    await writePhotos(page, [
      [join(tree, 'top.jpg'), 'image/jpeg', 320, 240],
      [join(tree, 'sub', 'deep.jpg'), 'image/jpeg', 320, 240],
    ]);
    writeFileSync(join(tree, 'notes.txt'), 'not media');

    await page.waitForFunction(() => window.__fake.calls.length > 0);
    await page.click('[data-testid=folders-button]');
    await page.uncheck('text=Include subfolders');
    await page.mouse.click(5, 790);
    await page.evaluate((p) => window.__fake.dragDrop('drop', [p]), tree);
    await page.waitForSelector('[data-testid=file-card]');
    await page.waitForTimeout(200);
    assert.deepEqual(await page.$$eval('[data-testid=file-card]', (els) => els.map((e) => e.getAttribute('data-key'))), [
      join(tree, 'top.jpg'),
    ]);

    await page.click('text=Clear');
    await page.click('[data-testid=folders-button]');
    await page.check('text=Include subfolders');
    await page.mouse.click(5, 790);
    await page.evaluate((p) => window.__fake.dragDrop('drop', [p]), tree);
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=file-card]').length === 2);
    const keys = await page.$$eval('[data-testid=file-card]', (els) => els.map((e) => e.getAttribute('data-key')).sort());
    assert.deepEqual(keys, [join(tree, 'sub', 'deep.jpg'), join(tree, 'top.jpg')]);

    // The folder's tree comes along into the output folder.
    const out = join(root, 'tree-out');
    await host.dialogs([[out]]);
    await page.click('[data-testid=compress-button]');
    await page.waitForSelector('text=Preserve folder structure (Recommended)');
    await page.click('text=Choose Folder');
    await page.waitForSelector('[data-testid=results-view]');
    const written = filesBelow(out).map((p) => p.slice(out.length + 1));
    assert.ok(written.includes(join('sub', 'deep.jpeg')), `mirrored: ${written}`);
    assert.ok(written.includes('top.jpeg'), `top level: ${written}`);
    await close();
    await host.stop();
  });
});
