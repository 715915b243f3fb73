(function () {
  'use strict';
  const shell = window.__QUORVANE__;
  if (!shell) return;
  function text(v) {
    if (typeof v === 'string') return v;
    try {
      return JSON.stringify(v);
    } catch (_) {
      return String(v);
    }
  }
  ['log', 'info', 'warn', 'error', 'debug'].forEach(function (level) {
    const original = console[level].bind(console);
    console[level] = function () {
      const args = Array.prototype.slice.call(arguments);
      original.apply(null, args);
      shell.invoke('__test:console', { level: level, text: args.map(text).join(' ') }).catch(function () {});
    };
  });
})();
