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
  shell.listen('floating-dropzone-status-changed', function (e) { report('dropzone-status', JSON.stringify(e.payload)); });

  async function run() {
    report('ready', location.href);
    if (label !== 'main') return;
    const info = await shell.invoke('__test:info');
    try { report('invoke', await shell.invoke('get_platform')); } catch (e) { report('invoke', 'rejected ' + e); }
    try { await shell.invoke('nope'); report('not-found', 'resolved'); } catch (e) { report('not-found', e); }
    try { await shell.invoke('get_file_size', { filePath: 5 }); report('typed', 'resolved'); } catch (e) { report('typed', e); }
    try { await shell.invoke('__shell:window', { op: 'minimize' }); report('internal', 'resolved'); } catch (e) { report('internal', e); }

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
  document.addEventListener('DOMContentLoaded', function () {
    run().catch(function (e) { report('error', String(e)); });
  });
})();
