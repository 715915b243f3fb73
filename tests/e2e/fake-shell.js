// A stand-in for the desktop shell's page object, for browser and unit tests.
// It checks every call against the command table (fake-shell-table.gen.js, generated from
// app-config/commands.json and loaded before this file) and rejects with the native bridge's texts.
(function (global) {
  'use strict';

  function describe(v) {
    if (v === null) return 'null';
    if (typeof v === 'boolean') return 'boolean `' + v + '`';
    if (typeof v === 'number') return Number.isInteger(v) ? 'integer `' + v + '`' : 'floating point `' + v + '`';
    if (typeof v === 'string') return 'string ' + JSON.stringify(v);
    if (Array.isArray(v)) return 'sequence';
    if (typeof v === 'object') return 'map';
    return 'value';
  }

  function invalidType(v, expected) {
    return 'invalid type: ' + describe(v) + ', expected ' + expected;
  }

  // The generated table (fake-shell-table.gen.js, loaded first): each command's arguments, and how
  // each argument type is checked, as the native reader checks it.
  const generated = () => global.quorvaneFakeShellTable;

  function checkValue(check, v) {
    switch (check) {
      case 'string':
        return typeof v === 'string' ? null : invalidType(v, 'a string');
      case 'boolean':
        return typeof v === 'boolean' ? null : invalidType(v, 'a boolean');
      case 'stringList':
        if (!Array.isArray(v)) return invalidType(v, 'a sequence');
        for (const e of v) if (typeof e !== 'string') return invalidType(e, 'a string');
        return null;
      case 'list':
        return Array.isArray(v) ? null : invalidType(v, 'a sequence');
      case 'u8':
        if (typeof v === 'number' && Number.isInteger(v)) {
          return v >= 0 && v <= 255 ? null : 'invalid value: integer `' + v + '`, expected u8';
        }
        return invalidType(v, 'u8');
      default:
        return null;
    }
  }

  /** Answers the error text the native bridge would give, or null when the call is well-formed. */
  function validateCall(table, cmd, raw) {
    table = table || generated();
    const argTypes = table.argTypes || generated().argTypes;
    const def = table.commands.find((c) => c.name === cmd);
    if (!def) return 'Command ' + cmd + ' not found';
    const isObj = raw !== null && typeof raw === 'object' && !Array.isArray(raw);
    for (const a of def.args) {
      const fail = (reason) => 'invalid args `' + a.key + '` for command `' + cmd + '`: ' + reason;
      const present = isObj && Object.prototype.hasOwnProperty.call(raw, a.key) && raw[a.key] !== undefined;
      const rule = argTypes[a.type] || { optional: false, check: 'any' };
      if (!present) {
        if (rule.optional) continue;
        return fail('command ' + cmd + ' missing required key ' + a.key);
      }
      const v = raw[a.key];
      if (v === null && (rule.optional || rule.check === 'any')) continue;
      const reason = checkValue(rule.check, v);
      if (reason) return fail(reason);
    }
    return null;
  }

  // The real shell rejects with { text, kind }: a text alone is a plain failure; any other value
  // goes through as it is, so a test can hand the page shapes the shell never sends.
  const failure = (e) => (typeof e === 'string' ? { text: e, kind: 'failed' } : e);

  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  // Answers arrive asynchronously but without timers, so a paused page clock does not hold them.
  const later = (fn) => Promise.resolve().then(fn);

  /**
   * options.commands: a command table to check calls against (the generated one by default); options.answers: command -> value, or {__reject: text}
   * or {__reject: {text, kind}};
   * options.handlers: command -> function(args) giving a value or a promise; options.fileBase: the
   * address prefix local paths are converted to.
   */
  function createFakeQuorvaneShell(options) {
    const table = options.commands || generated();
    const answers = Object.assign({}, options.answers || {});
    const handlers = Object.assign({}, options.handlers || {});
    const fileBase = options.fileBase || 'http://127.0.0.1/fs';
    const calls = [];
    const windowOps = [];
    const listeners = new Map();
    const resizeListeners = new Set();
    const dropListeners = new Set();
    let maximized = false;
    let unlistenCount = 0;

    function subscribe(set, fn) {
      return later(() => {
        set.add(fn);
        let done = false;
        return () => {
          if (done) return;
          done = true;
          unlistenCount++;
          set.delete(fn);
        };
      });
    }

    const op = (name, fn) => () => {
      windowOps.push(name);
      if (fn) fn();
      return Promise.resolve();
    };

    // The same shape as the object the desktop shell injects.
    const shell = {
      invoke(cmd, args) {
        const record = { cmd, args: clone(args), hasArgs: args !== undefined };
        calls.push(record);
        const problem = validateCall(table, cmd, args);
        if (problem) {
          record.rejected = problem;
          return Promise.reject(failure(problem));
        }
        return later(() => {
          if (handlers[cmd]) return handlers[cmd](clone(args));
          const a = answers[cmd];
          if (a && typeof a === 'object' && '__reject' in a) throw a.__reject;
          return a === undefined ? null : clone(a);
        }).catch((e) => {
          throw failure(e);
        });
      },
      listen(event, handler) {
        if (!listeners.has(event)) listeners.set(event, new Set());
        const wrapped = (payload) => handler({ event, payload });
        wrapped.original = handler;
        return subscribe(listeners.get(event), wrapped);
      },
      unlisten(event, handler) {
        const set = listeners.get(event);
        if (!set) return;
        for (const h of [...set]) if (h.original === handler) set.delete(h);
      },
      window: {
        label: options.label || 'main',
        minimize: op('minimize'),
        toggleMaximize: op('toggleMaximize', () => {
          maximized = !maximized;
          for (const cb of [...resizeListeners]) cb({ maximized });
        }),
        close: op('close'),
        startDragging: op('startDragging'),
        isMaximized() {
          return Promise.resolve(maximized);
        },
        onResized(cb) {
          return subscribe(resizeListeners, cb);
        },
        onDragDropEvent(cb) {
          return subscribe(dropListeners, cb);
        },
      },
      convertFileSrc(path) {
        const p = String(path).replace(/\\/g, '/');
        return fileBase + (p.startsWith('/') ? '' : '/') + p.split('/').map(encodeURIComponent).join('/');
      },
      openUrl(url) {
        windowOps.push('openUrl:' + url);
        return Promise.resolve();
      },
    };

    // Like the real shell: a left press on an element carrying the drag attribute moves the window.
    if (typeof document !== 'undefined' && options.dragRegions !== false) {
      document.addEventListener('mousedown', (e) => {
        if (e.button !== 0) return;
        const t = e.target;
        if (!t || typeof t.getAttribute !== 'function') return;
        const v = t.getAttribute('data-quorvane-drag-region');
        if (v === null || v === 'false') return;
        windowOps.push('startDragging');
      });
    }

    return {
      shell,
      calls,
      windowOps,
      validateCall: (cmd, raw) => validateCall(table, cmd, raw),
      setAnswer(cmd, value) {
        answers[cmd] = value;
      },
      setHandler(cmd, fn) {
        handlers[cmd] = fn;
      },
      emit(event, payload) {
        for (const h of [...(listeners.get(event) || [])]) h(clone(payload));
      },
      dragDrop(type, paths) {
        for (const cb of [...dropListeners]) cb({ type, paths });
      },
      setMaximized(v) {
        maximized = !!v;
        for (const cb of [...resizeListeners]) cb({ maximized });
      },
      listenerCount(event) {
        return (listeners.get(event) || new Set()).size;
      },
      unlistenCount: () => unlistenCount,
      callsOf: (cmd) => calls.filter((c) => c.cmd === cmd),
    };
  }

  global.createFakeQuorvaneShell = createFakeQuorvaneShell;
  global.validateQuorvaneCall = validateCall;
  if (typeof module !== 'undefined' && module.exports) module.exports = { createFakeQuorvaneShell, validateCall };
})(typeof globalThis !== 'undefined' ? globalThis : window);
