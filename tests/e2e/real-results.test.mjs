// The results view and the drop zone against the real native core (the test host, host/page_host.cpp):
// re-compressing with "Replace previous output" on real files, a rating reaching the real history,
// and a drop on the drop zone's page through the shell's drop path into the default output folder.
// Screenshots of the results view, the compare view and the drop zone are kept as artefacts.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, statSync } from 'node:fs';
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
  ({ env, root } = await startRealCore('qv-real-results-', { home: true }));
});
after(() => stopRealCore(env, root));

describe('results and the drop zone on the real core', () => {
  it('re-compress with "Replace previous output" deletes the first outputs, never the sources; a rating reaches the history', async () => {
    const home = join(root, 'home');
    const host = startHost(home);
    const { page, close } = await openOnHost(env, host);
    const src = join(root, 'src');
    const out = join(root, 'out');
    mkdirSync(src);
    const sources = [
      [join(src, 'beach.jpg'), 'image/jpeg', 640, 480],
      [join(src, 'poster.png'), 'image/png', 400, 300],
    ];
    await writePhotos(page, sources);
    const before = sources.map(([p]) => readFileSync(p));

    await host.dialogs([sources.map((s) => s[0]), [out]]);
    await page.click('text=Browse Files');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=file-card]').length === 2);
    await page.click('[data-testid=compress-button]');
    await page.click('text=Choose Folder');
    await page.waitForSelector('[data-testid=results-view]');
    const first = filesBelow(out);
    assert.deepEqual(first.map((p) => p.slice(out.length + 1)), ['beach.jpeg', 'poster.jpeg']);
    await page.waitForTimeout(300); // the tiles' pictures
    await page.screenshot({ path: join(artifacts, 'page-results.png') });

    await page.hover('[data-testid=file-card] >> nth=0');
    await page.click('[data-testid=file-card] >> nth=0 >> [title="Compare Before & After"]');
    await page.waitForSelector('[data-testid=compare-view]');
    await page.waitForTimeout(300);
    await page.screenshot({ path: join(artifacts, 'page-compare.png') });
    await page.keyboard.press('Escape');

    // The rating goes to the batch's record in the history file.
    const batchId = JSON.parse(readFileSync(join(home, '.quorvane-history.json'), 'utf8')).at(-1).batchId;
    await page.click('[title="Rate 4 stars (4/5 • Good)"]');
    await page.waitForFunction((id) => localStorage.getItem(`rated_batch_${id}`) !== null, batchId);
    const rated = JSON.parse(readFileSync(join(home, '.quorvane-history.json'), 'utf8')).find((b) => b.batchId === batchId);
    assert.equal(rated.rating, 4);

    await page.click('[title="Open settings to re-compress files"]');
    await page.waitForSelector('[data-testid=recompress-drawer]');
    await page.selectOption('[data-testid=recompress-drawer] #cs-format', 'webp');
    assert.ok(await page.isChecked('text=Replace previous output'));
    await page.click('[data-testid=recompress-run]');
    await page.waitForSelector('[data-toast-id]:has-text("Re-compression Complete")');
    assert.deepEqual(filesBelow(out).map((p) => p.slice(out.length + 1)), ['beach.webp', 'poster.webp']);
    sources.forEach(([p], i) => assert.deepEqual(readFileSync(p), before[i], `the source ${p} is untouched`));
    // The new batch gets a banner of its own.
    await page.waitForSelector('[data-testid=rating-banner][data-rated=false]');
    await close();
    await host.stop();
  });

  it('a drop on the drop zone compresses real files into the default output folder', async () => {
    const host = startHost(join(root, 'home'));
    const target = join(root, 'dz-out');
    mkdirSync(target);
    const { page, close } = await openOnHost(env, host, {
      hash: '#floating-dropzone',
      viewport: { width: 350, height: 460 },
      storage: { defaultOutputFolder: target },
    });
    await page.waitForSelector('[data-testid=page-floating-dropzone]');
    const dropped = join(root, 'dropped');
    mkdirSync(dropped);
    await writePhotos(page, [
      [join(dropped, 'one.jpg'), 'image/jpeg', 500, 400],
      [join(dropped, 'two.jpg'), 'image/jpeg', 400, 500],
    ]);
    const sizes = ['one.jpg', 'two.jpg'].map((n) => statSync(join(dropped, n)).size);
    await page.waitForFunction(() => window.__fake.callsOf('get_floating_dropzone_status').length === 1);
    await page.evaluate((p) => window.__fake.dragDrop('drop', [p]), dropped);
    await page.waitForSelector('[data-testid=dropzone-saved]');
    assert.match(await page.innerText('[data-testid=dropzone-saved]'), /^Saved \d+(\.\d)?%$/);
    await page.screenshot({ path: join(artifacts, 'page-dropzone.png') });
    const written = filesBelow(target);
    // The quick mode "Smart (80%)" writes JPEG.
    assert.deepEqual(written.map((p) => p.slice(target.length + 1)), ['one.jpeg', 'two.jpeg']);
    written.forEach((p, i) => assert.ok(statSync(p).size < sizes[i], `${p} is smaller`));
    await close();
    await host.stop();
  });
});
