// Shell checks run by the GUI test; every result is a console line "QVTEST <label> <check> <value>".
(function () {
  'use strict';
  const shell = window.__QUORVANE__;
  const label = shell ? shell.window.label : 'none';
  function report(check, value) {
    const line = 'QVTEST ' + label + ' ' + check + ' ' + value;
    console.log(line);
    const li = document.createElement('li');
    li.textContent = line;
    const log = document.getElementById('log');
    if (log) log.appendChild(li);
  }
  if (!shell) { report('shell', 'missing'); return; }
  // A rejection as the shell hands it to the page: the text and the kind beside it.
  function failure(e) { return e && typeof e === 'object' ? e.text + ' [' + e.kind + ']' : 'not {text, kind}: ' + e; }

  // The drop zone's page may load after the main page: the main page repeats
  // its event until the drop zone acknowledges it.
  let gotEvent = false;
  let acked = false;
  shell.listen('qv-test-event', function (e) {
    if (gotEvent) return;
    gotEvent = true;
    report('event', JSON.stringify(e.payload));
    if (label !== 'main') shell.invoke('__test:emit', { event: 'qv-test-ack', payload: label });
  });
  shell.listen('qv-test-ack', function () { acked = true; });
  // Another page of the test build (under /__test__/), asked for by a driver script.
  shell.listen('qv-test-open', function (e) {
    if (label === 'main' && /^[a-z_]+\.html$/.test(String(e.payload))) location.href = String(e.payload);
  });
  shell.listen('floating-dropzone-status-changed', function (e) { report('dropzone-status', JSON.stringify(e.payload)); });
  // A batch asked for by the test through an event: the page invokes it as the real page does.
  shell.listen('qv-test-batch', function (e) {
    if (label !== 'main') return;
    report('batch-asked', e.payload.filesArray.length);
    shell.invoke('compress_images', e.payload).then(
      function (r) { report('batch', (r && r.success ? 'ok ' : 'failed ') + (r ? r.successfulCompressionsCount : 0)); },
      function (err) { report('batch', 'rejected ' + failure(err)); });
  });

  // The page's own state, kept in local storage: a window made again reads what the last one kept.
  shell.listen('qv-test-store', function (e) {
    if (label !== 'main') return;
    localStorage.setItem('qv-test-state', String(e.payload));
    report('store', String(e.payload));
  });

  async function run() {
    report('ready', location.href);
    report('stored', localStorage.getItem('qv-test-state') || 'none');
    if (label !== 'main') return;
    const info = await shell.invoke('__test:info');
    try { report('invoke', await shell.invoke('get_platform')); } catch (e) { report('invoke', 'rejected ' + failure(e)); }
    try { await shell.invoke('nope'); report('not-found', 'resolved'); } catch (e) { report('not-found', failure(e)); }
    try { await shell.invoke('get_file_size', { filePath: 5 }); report('typed', 'resolved'); } catch (e) { report('typed', failure(e)); }
    try { await shell.invoke('__shell:window', { op: 'minimize' }); report('internal', 'resolved'); } catch (e) { report('internal', failure(e)); }
    try {
      await shell.invoke('open_file', { filePath: info.home + '/fixtures/missing.png' });
      report('kind', 'resolved');
    } catch (e) { report('kind', failure(e)); }

    const img = document.getElementById('media');
    await new Promise(function (resolve) {
      img.onload = function () { report('media-image', img.naturalWidth + 'x' + img.naturalHeight); resolve(); };
      img.onerror = function () { report('media-image', 'error'); resolve(); };
      img.src = shell.convertFileSrc(info.home + '/fixtures/pixel image.png');
    });
    await new Promise(function (resolve) {
      const video = document.createElement('video');
      video.muted = true;
      const timer = setTimeout(function () { report('media-video', 'timeout'); resolve(); }, 30000);
      video.onloadeddata = function () { clearTimeout(timer); report('media-video', video.videoWidth + 'x' + video.videoHeight); resolve(); };
      video.onerror = function () { clearTimeout(timer); report('media-video', 'error'); resolve(); };
      video.src = shell.convertFileSrc(info.home + '/fixtures/clip.mp4');
      document.querySelector('main').appendChild(video);
    });
    try {
      const r = await fetch(shell.convertFileSrc(info.home + '/fixtures/range.mp4'), { headers: { Range: 'bytes=100-199' } });
      const bytes = new Uint8Array(await r.arrayBuffer());
      let ok = bytes.length === 100;
      for (let i = 0; ok && i < bytes.length; i++) ok = bytes[i] === (100 + i) % 256;
      report('range', r.status + ' ' + bytes.length + ' ' + (ok ? 'bytes-ok' : 'bytes-wrong'));
    } catch (e) { report('range', 'error ' + e); }
    try {
      const r = await fetch(shell.convertFileSrc(info.home + '/fixtures/secret.txt'));
      report('media-refused', r.status);
    } catch (e) { report('media-refused', 'error'); }
    // A NUL after the name of a text file must not pass as a media name, decoded once or twice.
    for (const tail of ['%00.png', '%2500.png']) {
      try {
        const r = await fetch('media://localhost' + info.home + '/fixtures/secret.txt' + tail);
        report('media-nul ' + tail, r.status + ' ' + (await r.text()).length);
      } catch (e) { report('media-nul ' + tail, 'error'); }
    }
    const videoSrc = shell.convertFileSrc(info.home + '/fixtures/clip.mp4');
    report('video-base', videoSrc.slice(0, videoSrc.length - (info.home + '/fixtures/clip.mp4').length));

    // unlisten(event, handler) removes exactly that handler.
    let removedCalls = 0;
    const removed = function () { removedCalls++; };
    await shell.listen('qv-unlisten-test', removed);
    shell.unlisten('qv-unlisten-test', removed);
    const seen = new Promise(function (resolve) { shell.listen('qv-unlisten-test', resolve); });
    await shell.invoke('__test:emit', { event: 'qv-unlisten-test', payload: 1 });
    await seen;
    report('unlisten', removedCalls === 0 ? 'removed' : 'kept');

    // Maximise and restore through the window operations; resize notices follow.
    let resized = null;
    const unlisten = await shell.window.onResized(function (v) { resized = v; });
    async function until(pred) {
      // Up to 30 s: the window manager answers late on a loaded machine.
      for (let i = 0; i < 300 && !pred(); i++) await new Promise(function (r) { setTimeout(r, 100); });
      return pred();
    }
    const before = await shell.window.isMaximized();
    await shell.window.toggleMaximize();
    const maxed = await until(function () { return resized && resized.maximized; });
    const during = await shell.window.isMaximized();
    await shell.window.toggleMaximize();
    const restored = await until(function () { return resized && !resized.maximized && resized.width === 1200; });
    unlisten();
    report('maximize', before + ' ' + during + ' ' + (maxed ? 'notice' : 'no-notice') + ' ' + (restored ? 'restored' : 'not-restored'));

    document.getElementById('external').click();
    report('link', 'clicked ' + location.href);
    for (let i = 0; i < 100 && !acked; i++) {
      await shell.invoke('__test:emit', { event: 'qv-test-event', payload: { n: 1, text: 'both windows' } });
      await new Promise(function (r) { setTimeout(r, 300); });
    }
  }
  // The title bar's double click, as the page's own title bar handles it. The size the
  // page last saw is reported too, so the next double click waits for the page to settle.
  let titleClicks = 0;
  document.addEventListener('DOMContentLoaded', function () {
    const header = document.querySelector('header');
    if (shell) {
      shell.window.onResized(function (v) {
        if (titleClicks > 0) report('title-resized', titleClicks + ' ' + v.maximized + ' ' + v.width);
      });
    }
    header.addEventListener('dblclick', function () {
      titleClicks++;
      report('title-dblclick', titleClicks);
      shell.window.toggleMaximize();
    });
  });
  document.addEventListener('DOMContentLoaded', function () {
    run().catch(function (e) { report('error', String(e)); });
  });
})();
