/*
 * window.__QUORVANE__: the desktop shell's page-side interface.
 *
 *   invoke(cmd, args?) -> Promise<result>
 *       Runs a command of the program; `args` is one object of named arguments.
 *       Resolves with the command's JSON answer; rejects with { text, kind }:
 *       the error text users read and the kind the page decides on (one of
 *       the "ErrorKind" names of app-config/commands.json), e.g.
 *       { text: "Command nope not found", kind: "failed" }.
 *   listen(event, handler) -> Promise<unlisten: () => void>
 *       Subscribes to a native event; handler({ event, payload }). The unlisten
 *       function may be called any number of times.
 *   unlisten(event, handler)
 *       Removes a handler added with listen().
 *   window.label                          "main" or "floating-dropzone"
 *   window.minimize() / toggleMaximize() / close() -> Promise<void>
 *   window.isMaximized() -> Promise<boolean>
 *   window.onResized(handler) -> Promise<unlisten>
 *       handler({ width, height, maximized }) after the window's size or
 *       maximised state changed.
 *   window.startDragging() -> Promise<void>
 *       Moves the window with the pointer (call from a left-button mousedown).
 *   window.onDragDropEvent(handler) -> Promise<unlisten>
 *       Files dragged from the desktop: handler({ type, paths, position }) with
 *       type "enter" | "over" | "leave" | "drop"; `paths` are absolute paths and
 *       are filled on "drop"; position is { x, y } in page pixels.
 *   convertFileSrc(path) -> string
 *       The address under which an <img>, <video> or fetch() loads a local
 *       file: "media://localhost" + the encoded absolute path; videos get a
 *       loopback http address instead (the media player streams only http).
 *   openUrl(url) -> Promise<void>
 *       Opens an http(s), mailto or tel address in the system's handler.
 *
 * Drag regions: a left-button press on an element that itself carries the
 * attribute `data-quorvane-drag-region` (any value but "false"), followed by
 * a move of a few pixels, moves the window; a click or double click there
 * stays the page's. Links with target="_blank" to http(s), mailto or tel addresses open
 * in the system's handler and the page stays where it is.
 */
(function () {
  'use strict';
  if (window.__QUORVANE__) return;
  const LABEL = __LABEL__;
  const VIDEO_BASE = __VIDEO_BASE__;
  const VIDEO_EXTENSIONS = __VIDEO_EXTENSIONS__;
  let seq = 0;
  const pending = new Map();
  const channels = new Map();

  // The native side rejects with the JSON text of { text, kind }; any other text is a plain failure.
  function failure(value) {
    let f;
    try {
      f = JSON.parse(value);
    } catch (_) {
      f = null;
    }
    if (f && typeof f.text === 'string' && typeof f.kind === 'string') return { text: f.text, kind: f.kind };
    return { text: typeof value === 'string' ? value : String(value), kind: 'failed' };
  }

  document.addEventListener('__quorvane_reply', function (e) {
    let m;
    try {
      m = JSON.parse(e.detail);
    } catch (_) {
      return;
    }
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.ok) {
      let v;
      try {
        v = JSON.parse(m.value);
      } catch (_) {
        v = null;
      }
      p.resolve(v);
    } else {
      p.reject(failure(m.value));
    }
  });

  function post(cmd, args) {
    return new Promise(function (resolve, reject) {
      const id = ++seq;
      pending.set(id, { resolve: resolve, reject: reject });
      let text;
      try {
        text = JSON.stringify({ id: id, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (err) {
        pending.delete(id);
        reject({ text: String(err && err.message ? err.message : err), kind: 'failed' });
        return;
      }
      document.dispatchEvent(new CustomEvent('__quorvane_invoke', { detail: text }));
    });
  }

  // `owner` is the function the page passed in, so that unlisten() finds a wrapped handler.
  function subscribe(name, handler, owner) {
    if (typeof handler !== 'function') return Promise.reject('handler must be a function');
    let set = channels.get(name);
    if (!set) {
      set = new Set();
      channels.set(name, set);
    }
    const entry = { handler: handler, owner: owner === undefined ? handler : owner };
    set.add(entry);
    return Promise.resolve(function () {
      set.delete(entry);
    });
  }

  function deliver(name, value) {
    const set = channels.get(name);
    if (!set) return;
    for (const entry of Array.from(set)) {
      try {
        entry.handler(value);
      } catch (err) {
        console.error(err);
      }
    }
  }

  function windowOp(op) {
    return post('__shell:window', { op: op });
  }

  function convertFileSrc(path) {
    let p = String(path);
    if (!p.startsWith('/')) p = '/' + p;
    const encoded = p.split('/').map(encodeURIComponent).join('/');
    const name = p.slice(p.lastIndexOf('/') + 1);
    const dot = name.lastIndexOf('.');
    const ext = dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
    if (VIDEO_BASE && VIDEO_EXTENSIONS.indexOf(ext) >= 0) return VIDEO_BASE + encoded;
    return 'media://localhost' + encoded;
  }

  const OPEN_PREFIXES = ['http://', 'https://', 'mailto:', 'tel:'];
  function openable(href) {
    return OPEN_PREFIXES.some(function (x) {
      return href.startsWith(x);
    });
  }

  const api = Object.freeze({
    invoke: function (cmd, args) {
      if (typeof cmd === 'string' && cmd.startsWith('__shell:'))
        return Promise.reject({ text: 'Command ' + cmd + ' not found', kind: 'failed' });
      return post(cmd, args);
    },
    listen: function (event, handler) {
      if (typeof handler !== 'function') return Promise.reject('handler must be a function');
      return subscribe(
        'event:' + event,
        function (payload) {
          handler({ event: event, payload: payload });
        },
        handler,
      );
    },
    unlisten: function (event, handler) {
      const set = channels.get('event:' + event);
      if (!set) return;
      for (const entry of Array.from(set)) if (entry.owner === handler) set.delete(entry);
    },
    window: Object.freeze({
      label: LABEL,
      minimize: function () {
        return windowOp('minimize');
      },
      toggleMaximize: function () {
        return windowOp('toggle_maximize');
      },
      close: function () {
        return windowOp('close');
      },
      isMaximized: function () {
        return windowOp('is_maximized');
      },
      startDragging: function () {
        return windowOp('start_dragging');
      },
      onResized: function (handler) {
        return subscribe('shell:resized', handler);
      },
      onDragDropEvent: function (handler) {
        return subscribe('shell:drag-drop', handler);
      },
    }),
    convertFileSrc: convertFileSrc,
    openUrl: function (url) {
      return post('__shell:open', { url: String(url) });
    },
    // Called by the shell with native events; not for the page.
    __emit: function (name, payload) {
      deliver('event:' + name, payload);
    },
    __window: function (kind, value) {
      deliver('shell:' + kind, value);
    },
  });
  Object.defineProperty(window, '__QUORVANE__', { value: api, writable: false, configurable: false });

  // The window moves only once the pointer moves with the button held: a move
  // hands the pointer to the window manager, and a drag started on the press
  // would take the second click of a double click away from the page.
  let pressed = null;
  document.addEventListener('mousedown', function (e) {
    pressed = null;
    if (e.button !== 0) return;
    const t = e.target;
    if (!t || typeof t.getAttribute !== 'function') return;
    const v = t.getAttribute('data-quorvane-drag-region');
    if (v === null || v === 'false') return;
    e.preventDefault();
    if (e.detail > 1) return; // the second press of a double click never drags
    pressed = { x: e.screenX, y: e.screenY };
  });
  document.addEventListener('mousemove', function (e) {
    if (!pressed) return;
    if ((e.buttons & 1) === 0) {
      pressed = null;
      return;
    }
    if (Math.abs(e.screenX - pressed.x) < 3 && Math.abs(e.screenY - pressed.y) < 3) return;
    pressed = null;
    windowOp('start_dragging').catch(function () {});
  });
  document.addEventListener('mouseup', function () {
    pressed = null;
  });

  document.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0) return;
    const t = e.target;
    const a = t && typeof t.closest === 'function' ? t.closest('a') : null;
    if (!a || a.target !== '_blank') return;
    const href = a.href || '';
    if (!openable(href)) return;
    e.preventDefault();
    post('__shell:open', { url: href }).catch(function (err) {
      console.error(err);
    });
  });
})();
