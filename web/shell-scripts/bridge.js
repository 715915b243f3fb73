(function () {
  'use strict';
  const ORIGINS = __ORIGINS__;
  if (window.top !== window || ORIGINS.indexOf(location.origin) < 0) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorvane;
  if (!handler) return;
  function reply(id, ok, value) {
    document.dispatchEvent(
      new CustomEvent('__quorvane_reply', { detail: JSON.stringify({ id: id, ok: ok, value: value }) }),
    );
  }
  document.addEventListener('__quorvane_invoke', function (e) {
    const text = e.detail;
    if (typeof text !== 'string') return;
    let id;
    try {
      id = JSON.parse(text).id;
    } catch (_) {
      return;
    }
    handler.postMessage(text).then(
      function (v) {
        reply(id, true, v);
      },
      function (err) {
        reply(id, false, err && err.message !== undefined ? err.message : String(err));
      },
    );
  });
})();
