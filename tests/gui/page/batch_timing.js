// The real page in a frame of this one, driven the way a user would (a drop, "Compress", the results,
// "New Batch"), for the benchmark of click to overlay in the real window. The frame shares this
// window's shell object, so the page talks to the real core. Results are console lines
// "QVTEST main timing <what> <value>".
(function () {
  'use strict';
  const shell = window.__QUORVANE__;
  const report = (what, value) => console.log('QVTEST main timing ' + what + ' ' + value);
  if (!shell) return report('shell', 'missing');

  // The frame's shell: the same object, with each command's start and answer times kept, so that
  // the run can tell where the time after the click went.
  const calls = [];
  const framed = Object.freeze(
    Object.assign(Object.create(null), shell, {
      invoke(cmd, args) {
        const call = { cmd, at: performance.now(), took: -1 };
        calls.push(call);
        const done = () => (call.took = performance.now() - call.at);
        const p = shell.invoke(cmd, args);
        p.then(done, done);
        return p;
      },
    }),
  );

  // The page loads at its own address in the frame; the frame gets the shell object as soon as its
  // document exists, before the page's module script (fetched through the scheme) runs.
  async function openApp(storage) {
    for (const [k, v] of Object.entries(storage || {})) localStorage.setItem(k, v);
    const frame = document.createElement('iframe');
    frame.src = new URL('/index.html', location.href).href;
    document.body.appendChild(frame);
    const channel = new MessageChannel();
    await new Promise((resolve) => {
      const end = Date.now() + 30000;
      channel.port1.onmessage = () => {
        const w = frame.contentWindow;
        let d = null;
        try {
          d = w && w.document;
        } catch (_) {}
        if (d && d.URL !== 'about:blank') {
          if (!w.__QUORVANE__) w.__QUORVANE__ = framed;
          if (d.readyState !== 'loading' || Date.now() > end) return resolve();
        }
        channel.port2.postMessage(0);
      };
      channel.port2.postMessage(0);
    });
    return frame.contentWindow;
  }

  const until = (test, ms) =>
    new Promise((resolve, reject) => {
      const end = Date.now() + ms;
      const poll = () => {
        const v = test();
        if (v) resolve(v);
        else if (Date.now() > end) reject(new Error('timed out'));
        else setTimeout(poll, 20);
      };
      poll();
    });

  // The gaps between the frames drawn in `ms`.
  const frameGaps = (w, ms) =>
    new Promise((resolve) => {
      const times = [];
      const end = w.performance.now() + ms;
      const tick = (t) => {
        times.push(t);
        if (t < end) w.requestAnimationFrame(tick);
        else resolve(times.slice(1).map((x, i) => (x - times[i]).toFixed(0)).join(' '));
      };
      w.requestAnimationFrame(tick);
    });

  // What a frame costs when one kind of content appears: the time from adding it to the frame drawn
  // after the one that first shows it.
  async function probes(w) {
    const doc = w.document;
    const kinds = {
      faint: '<div style="position:fixed;inset:0;z-index:9000;background:rgba(15,23,42,.01)"></div>',
      dot: '<div style="position:fixed;left:0;top:0;width:8px;height:8px;z-index:9000;background:rgba(15,23,42,.45)"></div>',
      veil: '<div style="position:fixed;inset:0;z-index:9000;background:rgba(15,23,42,.45)"></div>',
      card: '<div class="fixed inset-0 z-[9000] flex items-center justify-center"><div class="w-full max-w-md rounded-xl bg-white p-5 shadow-2xl">card</div></div>',
      emoji: '<div style="position:fixed;left:10px;top:10px;z-index:9000">\u23f3 3 queued \u2715 Cancel \u26a1 2 MB</div>',
      spinner: '<div class="fixed left-4 top-4 z-[9000] h-3 w-3 animate-spin rounded-full border-2 border-slate-300 border-t-indigo-500"></div>',
    };
    const out = [];
    for (const [name, html] of Object.entries(kinds)) {
      for (let round = 0; round < 2; round++) {
        const box = doc.createElement('div');
        box.innerHTML = html;
        const t0 = w.performance.now();
        doc.body.appendChild(box);
        const ms = await new Promise((r) => w.requestAnimationFrame(() => w.requestAnimationFrame(() => r(w.performance.now() - t0))));
        box.remove();
        out.push(name + round + '=' + ms.toFixed(0));
        await new Promise((r) => setTimeout(r, 400));
      }
    }
    return out.join(' ');
  }

  let tilesFirst = false;
  let changes = [];
  async function oneBatch(w, folder, n) {
    const doc = w.document;
    shell.__window('drag-drop', { type: 'drop', paths: [folder] });
    const button = await until(() => {
      const b = doc.querySelector('[data-testid=compress-button]');
      return b && b.textContent.includes('Compress (' + n + ')') ? b : null;
    }, 60000);
    // Asked for: the user waits for the tiles' pictures first, which tells their share of the time.
    if (tilesFirst) {
      const pictures = () => Array.from(doc.querySelectorAll('[data-testid=file-card] img'));
      await until(() => pictures().every((i) => i.complete && i.naturalWidth > 0), 60000);
      await new Promise((r) => setTimeout(r, 1000));
    }
    // The user clicks 300 ms after the button reads its count; the time runs from then, so a busy
    // main thread that delays the click itself counts too. The overlay counts once a frame with it
    // has been drawn (the frame after the one that found it).
    // The frames drawn while the user waits: their gaps tell a slow frame from a late one.
    const frames = [];
    const tick = (t) => {
      frames.push(t);
      if (frames.length < 400 && !doc.querySelector('[data-testid=progress-overlay]')) w.requestAnimationFrame(tick);
    };
    w.requestAnimationFrame(tick);
    const clickAt = w.performance.now() + 300;
    const clickAtHere = performance.now() + 300;
    const ms = await new Promise((resolve) => {
      w.setTimeout(() => {
        const tiles = doc.querySelectorAll('[data-testid=file-card] img');
        const loaded = Array.from(tiles).filter((i) => i.complete && i.naturalWidth > 0).length;
        report('tiles', tiles.length + ' pictures, ' + loaded + ' loaded, ' + (tiles[0] ? tiles[0].src : '-'));
        let inDom = -1;
        const mo = new w.MutationObserver(() => {
          if (inDom < 0 && doc.querySelector('[data-testid=progress-overlay]')) inDom = w.performance.now() - clickAt;
        });
        mo.observe(doc.body, { childList: true, subtree: true, characterData: true });
        // The first change the user sees: the button's own state or the overlay, in a drawn frame.
        const before = button.textContent;
        const watchChange = () => {
          const b = doc.querySelector('[data-testid=compress-button]');
          if (doc.querySelector('[data-testid=progress-overlay]') || !b || b.textContent !== before)
            w.requestAnimationFrame(() => changes.push(w.performance.now() - clickAt));
          else w.requestAnimationFrame(watchChange);
        };
        button.click();
        w.requestAnimationFrame(watchChange);
        const poll = () => {
          if (doc.querySelector('[data-testid=progress-overlay]'))
            w.requestAnimationFrame(() => {
              mo.disconnect();
              report('overlay-in-document', inDom.toFixed(0));
              resolve(w.performance.now() - clickAt);
            });
          else w.requestAnimationFrame(poll);
        };
        w.requestAnimationFrame(poll);
      }, 300);
    });
    const seen = calls
      .filter((c) => c.at >= clickAtHere - 2000 && c.at <= clickAtHere + ms + 100)
      .map((c) => c.cmd + '@' + (c.at - clickAtHere).toFixed(0) + (c.took >= 0 ? '+' + c.took.toFixed(0) : '+?'));
    report('calls', seen.join(' '));
    report('frames', frames.map((t) => (t - clickAt).toFixed(0)).join(' '));
    await until(() => doc.querySelector('[data-testid=results-view]'), 300000);
    const again = await until(
      () => Array.from(doc.querySelectorAll('button')).find((b) => b.textContent.includes('New Batch')),
      10000,
    );
    again.click();
    await until(() => doc.querySelector('[data-testid=queue-panel]'), 10000);
    return ms;
  }

  shell.listen('qv-timing-run', async function (e) {
    const { first, second, outputFolder } = e.payload;
    tilesFirst = !!e.payload.tilesFirst;
    try {
      const w = await openApp({
        lastCompressionSettings: JSON.stringify({ outputFolder, outputMode: 'folder' }),
        appNotify: 'false',
      });
      await until(() => w.document.querySelector('[data-testid=queue-panel]'), 60000);
      await new Promise((r) => setTimeout(r, 500));
      report('idle-frames', await frameGaps(w, 1000));
      if (e.payload.probes) report('probes', await probes(w));
      changes = [];
      const a = await oneBatch(w, first.folder, first.count);
      const b = await oneBatch(w, second.folder, second.count);
      report('changed', changes.map((ms) => ms.toFixed(0)).join(' '));
      report('overlay', a.toFixed(0) + ' ' + b.toFixed(0));
    } catch (err) {
      report('failed', String(err && err.message ? err.message : err));
    }
  });
  report('ready', location.href);
})();
