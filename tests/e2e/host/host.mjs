// Shared pieces of the browser tests against the real native core. The test host
// (host/page_host.cpp, target qv_page_host) runs the real command table; `startHost` spawns it,
// `openOnHost` opens the built page in chromium with every command of app-config/commands.json
// forwarded to it and its events emitted into the page, `host.dialogs([[paths...], ...])` scripts the
// answers of the next file dialogs; `host.windowOps` lists what the two windows were asked ("floating-dropzone:show"). `writePhotos` draws real images with chromium's canvas.
//
//   const { env, root } = await startRealCore('qv-x-');       // in before(); stopRealCore(env, root) in after()
//   const host = startHost(homeDir);
//   const { page, close, hold } = await openOnHost(env, host);
//   ... await close(); await host.stop();
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { commands, openPage, repo, startBrowser } from '../browser.mjs';

export const hostProgram = process.env.QV_PAGE_HOST || join(repo, 'build', 'tests', 'e2e', 'qv_page_host');
export const artifacts = process.env.QV_ARTIFACTS || join(repo, 'build', 'artifacts');

/**
 * One test file's set-up: a temporary folder named after `prefix` (with a `home` folder in it when
 * asked), the artefacts folder, and chromium serving the built page. Undo with `stopRealCore`.
 */
export async function startRealCore(prefix, { home = false } = {}) {
  assert.ok(existsSync(hostProgram), `the test host is built: ${hostProgram}`);
  const root = mkdtempSync(join(tmpdir(), prefix));
  try {
    if (home) mkdirSync(join(root, 'home'));
    mkdirSync(artifacts, { recursive: true });
    return { env: await startBrowser({ fixtureRoot: root }), root };
  } catch (e) {
    rmSync(root, { recursive: true, force: true });
    throw e;
  }
}

export async function stopRealCore(env, root) {
  await env?.stop();
  if (root) rmSync(root, { recursive: true, force: true });
}

/** The test host as a child process: commands in, answers and events out, one JSON line each. */
export function startHost(home) {
  const child = spawn(hostProgram, [], { env: { ...process.env, HOME: home }, stdio: ['pipe', 'pipe', 'inherit'] });
  const waiting = new Map();
  const events = [];
  const windowOps = [];
  let next = 1;
  let onEvent = () => {};
  createInterface({ input: child.stdout }).on('line', (line) => {
    let m;
    try {
      m = JSON.parse(line);
    } catch {
      return;
    }
    if (m.event) {
      events.push(m);
      onEvent(m);
    } else if (m.window) {
      windowOps.push(`${m.window}:${m.op}`);
    } else if (m.id !== undefined && waiting.has(m.id)) {
      waiting.get(m.id)(m);
      waiting.delete(m.id);
    }
  });
  const send = (cmd, args) =>
    new Promise((resolve) => {
      const id = next++;
      waiting.set(id, resolve);
      child.stdin.write(`${JSON.stringify({ id, cmd, args: args ?? {} })}\n`);
    });
  return {
    send,
    events,
    windowOps,
    dialogs: (answers) => send('__host:dialogs', { answers }),
    setOnEvent: (fn) => {
      onEvent = fn;
    },
    stop: () =>
      new Promise((resolve) => {
        child.once('exit', resolve);
        child.stdin.end();
      }),
  };
}

/**
 * The page with every command forwarded to the host. Answers and events reach the page in the order
 * the host wrote them; `hold` keeps a command's answer back until the test lets it go. `options`
 * go to openPage (answers of commands are the host's; `setup` runs after the forwarding is set).
 */
export async function openOnHost(env, host, options = {}) {
  const held = new Map();
  let chain = Promise.resolve();
  let page;
  const inOrder = (fn) => {
    chain = chain.then(fn, fn);
    return chain;
  };
  const names = commands.commands.map((c) => c.name);
  const opened = await openPage(env, {
    ...options,
    expose: {
      ...options.expose,
      // Arguments and answers cross as JSON text, as they do with the real shell: a batch of many
      // thousands of files is not walked value by value on its way.
      __qvHost: async (cmd, argsText) => {
        const answer = await host.send(cmd, JSON.parse(argsText));
        const gate = held.get(cmd);
        if (gate) await gate.promise;
        await inOrder(() => {});
        return JSON.stringify(answer);
      },
    },
    setup: `for (const name of ${JSON.stringify(names)})
      window.__fake.setHandler(name, async (args) => {
        const r = JSON.parse(await window.__qvHost(name, JSON.stringify(args ?? {})));
        if (!r.ok) throw r.error;
        return r.value;
      });
      ${options.setup ?? ''}`,
  });
  page = opened.page;
  host.setOnEvent((m) => inOrder(() => page.evaluate(([e, p]) => window.__fake.emit(e, p), [m.event, m.payload]).catch(() => {})));
  return {
    ...opened,
    hold(cmd) {
      let release;
      const promise = new Promise((r) => {
        release = r;
      });
      held.set(cmd, { promise });
      return () => {
        held.delete(cmd);
        release();
      };
    },
  };
}

/** Photo-like images drawn by chromium's canvas, so that compressing them saves something. */
export async function writePhotos(page, files) {
  for (const [path, type, w, h] of files) {
    const data = await page.evaluate(
      ([t, width, height]) => {
        const c = document.createElement('canvas');
        c.width = width;
        c.height = height;
        const ctx = c.getContext('2d');
        const g = ctx.createLinearGradient(0, 0, width, height);
        g.addColorStop(0, '#2563eb');
        g.addColorStop(1, '#f59e0b');
        ctx.fillStyle = g;
        ctx.fillRect(0, 0, width, height);
        const img = ctx.getImageData(0, 0, width, height);
        let seed = 7;
        for (let i = 0; i < img.data.length; i += 4) {
          seed = (seed * 1103515245 + 12345) & 0x7fffffff;
          const n = (seed % 41) - 20;
          img.data[i] += n;
          img.data[i + 1] += n;
          img.data[i + 2] += n;
        }
        ctx.putImageData(img, 0, 0);
        return c.toDataURL(t, 0.97).split(',')[1];
      },
      [type, w, h],
    );
    writeFileSync(path, Buffer.from(data, 'base64'));
  }
}

export function filesBelow(dir) {
  const out = [];
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory()) out.push(...filesBelow(p));
    else out.push(p);
  }
  return out.sort();
}
