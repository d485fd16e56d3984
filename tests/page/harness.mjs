// Test harness for the launcher page in Chromium.
//
// The page (src/) is served by a static server on 127.0.0.1 (ephemeral port) and opened in Debian's
// Chromium through playwright-core, at 1000x660 like the launcher window. The web-font service's two
// hosts are answered inside the request router from the @fontsource packages (font_service.mjs), so the
// players' fonts render; every other request to a host but 127.0.0.1 is aborted.
//
// API (stable; other page tests rely on it):
//
//   import { startBrowser, runPage, comparePng, SRC_DIR } from './harness.mjs';
//
//   const env = await startBrowser();        // one Chromium and one static server; call once per file
//   after(() => env.close());                // also closes, and holds to their errors, pages left open
//
//   const p = await env.open({
//     bridge,          // omit (or null) for the plain-browser preview (no window.__VARNHOLD__);
//                      // else an object: command name -> reply spec (see below). {} gives a bridge on
//                      // which every command answers null.
//     clock,           // default true: playwright's fake clock is installed and paused at page start,
//                      // so no timer fires until p.tick(ms). false leaves real time.
//     reducedMotion,   // 'reduce' | 'no-preference' (default 'no-preference')
//     fonts,           // 'service' (default): the font service answers with the real fonts;
//                      // 'fallback': the service is unreachable and the stacks' system fonts render
//     path,            // default '/index.html'
//     init,            // optional function or string run as an extra init script before the page
//   });
//
//   Reply specs (JSON values, evaluated in the page for every call of the command):
//     any JSON value          resolves with a copy of it
//     { $error: 'text' }      rejects with the plain string 'text'
//     { $pending: true }      stays pending until p.settle(cmd, { ok } | { err })
//     { $sequence: [s1, s2] } the n-th call uses the n-th spec; the last one repeats
//   A command without a spec resolves with null. Answers arrive as separate tasks, as from the shell.
//   Only the names in KNOWN_COMMANDS exist: a spec for another name throws in open(), and a call of
//   another name is refused like the shell does ("Command X not found") and recorded; p.close() then
//   fails the test, so a misspelt command in the page cannot pass unseen.
//
//   p.page                      the playwright Page
//   await p.calls(cmd?)         [{ cmd, args }] in call order (args undefined when none were given),
//                               including the window commands "plugin:window|minimize", "|close",
//                               "|start_dragging", "|internal_toggle_maximize"
//   await p.clearCalls()
//   await p.setReply(cmd, spec) replaces a command's spec from now on
//   await p.settle(cmd, { ok: value } | { err: 'text' })   settles the oldest pending call of cmd;
//                               returns false when none is pending
//   await p.emit(event, payload) delivers an event like the shell: to every listener of that event,
//                               or queued until the first listener for it is registered
//   await p.listeners(event)    how many listeners the page has registered for the event
//   await p.tick(ms)            advances the fake clock by ms, firing due timers (clock: true only)
//   await p.flush(rounds = 12)  lets queued bridge answers and events (separate tasks) and their promise
//                               chains run, without moving the clock
//   await p.refused()           names the page called that the shell does not know, in call order
//   await p.fontsReady()        waits until every font face the page uses has loaded or failed
//   await p.opened()            addresses the page passed to window.open (recorded, no window opens)
//   await p.errors()            uncaught exceptions and unhandled rejections of the page so far (strings)
//   p.consoleErrors()           console error lines (failed loads of the blocked font service among them)
//   await p.shot(options?)      a PNG screenshot of the viewport once the fonts are ready, animations
//                               stopped, caret hidden
//   await p.close()             closes the page; throws when the page called a name the shell does not know
//                               or raised an uncaught exception or an unhandled rejection, so every test
//                               that closes its page fails on the page's errors
//
//   await runPage(env, options, fn)
//     opens a page with env.open(options), awaits fn(p), and closes the page whatever happened
//
//   comparePng(name, png, { threshold = 48, maxRatio = 0.002 })
//     compares a PNG buffer against tests/page/reference/<name>.png; a pixel differs when any channel
//     differs by more than threshold, and the check fails when more than maxRatio of the pixels differ.
//     Returns { ok, ratio, message }; on failure the actual and a diff picture go to tests/page/out/.
//     With UPDATE_REFERENCE=1 it writes the reference instead and returns ok.

import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readFile, mkdir, writeFile } from 'node:fs/promises';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { PNG } from 'pngjs';
import { routeFontService } from './font_service.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const SRC_DIR = path.resolve(HERE, '../../src');
export const REFERENCE_DIR = path.join(HERE, 'reference');
export const OUT_DIR = path.join(HERE, 'out');
export const VIEWPORT = { width: 1000, height: 660 };

// How long a page step waits for what must happen (a load, a function's truth, a screenshot): far beyond
// Playwright's own 30 s, which a busy machine can pass while the page is merely slow.
export const PATIENCE_MS = 120_000;

// A fixed start time keeps Date-dependent output identical between runs.
const CLOCK_START = Date.UTC(2026, 5, 22, 9, 0, 0);

const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
  // Preconnects and anything else outside the request router resolve nowhere but loopback.
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
];

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.webp': 'image/webp',
  '.json': 'application/json',
};

function startServer(root) {
  const server = createServer(async (req, res) => {
    try {
      const url = new URL(req.url, 'http://127.0.0.1');
      const rel = decodeURIComponent(url.pathname).replace(/^\/+/, '') || 'index.html';
      const file = path.resolve(root, rel);
      if (file !== root && !file.startsWith(root + path.sep)) {
        res.writeHead(403).end();
        return;
      }
      const body = await readFile(file);
      res.writeHead(200, {
        'Content-Type': CONTENT_TYPES[path.extname(file)] ?? 'application/octet-stream',
        'Cache-Control': 'no-store',
      });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// Every name the shell answers for this page: the dispatcher's fifteen commands and the built-in window
// commands the page and the drag space use. The shell knows more built-ins, but the page calls no other,
// so a call of any other name is a fault of the page.
export const KNOWN_COMMANDS = Object.freeze([
  'get_state', 'launch_game', 'launch_demo', 'open_install_dir', 'open_demo_install_dir', 'open_url',
  'get_feed', 'get_announce', 'get_social', 'heartbeat', 'check_update', 'check_demo',
  'download_update', 'download_demo', 'pick_install_dir',
  'plugin:window|minimize', 'plugin:window|close', 'plugin:window|start_dragging',
  'plugin:window|internal_toggle_maximize',
]);

// The stand-in for the shell's injected script: the same bridge object, drag-region behaviour and
// event queueing, with scripted answers and a record of every call.
function fakeBridgeScript(specs) {
  const specsJson = JSON.stringify(specs ?? {});
  return `(() => {
  const specs = ${specsJson};
  const known = new Set(${JSON.stringify(KNOWN_COMMANDS)});
  const refused = [];
  const counts = Object.create(null);
  const pending = [];
  const listeners = Object.create(null);
  const queued = Object.create(null);
  const calls = [];
  const channel = new MessageChannel();
  const jobs = [];
  channel.port1.onmessage = () => { const job = jobs.shift(); if (job) job(); };
  const later = (job) => { jobs.push(job); channel.port2.postMessage(0); };
  const copy = (v) => v === undefined ? null : JSON.parse(JSON.stringify(v));
  const pick = (cmd) => {
    let spec = Object.prototype.hasOwnProperty.call(specs, cmd) ? specs[cmd] : null;
    const n = counts[cmd] = (counts[cmd] || 0) + 1;
    if (spec && typeof spec === 'object' && Array.isArray(spec.$sequence)) {
      const seq = spec.$sequence;
      spec = seq.length ? seq[Math.min(n - 1, seq.length - 1)] : null;
    }
    return spec;
  };
  const invoke = (cmd, args) => {
    calls.push({ cmd: String(cmd), args: args === undefined ? undefined : copy(args) });
    if (!known.has(String(cmd))) {
      refused.push(String(cmd));
      const text = 'Command ' + String(cmd) + ' not found';
      return new Promise((resolve, reject) => later(() => reject(text)));
    }
    const spec = pick(cmd);
    return new Promise((resolve, reject) => {
      if (spec && typeof spec === 'object' && !Array.isArray(spec) && '$error' in spec) {
        later(() => reject(String(spec.$error)));
      } else if (spec && typeof spec === 'object' && !Array.isArray(spec) && spec.$pending) {
        pending.push({ cmd, resolve, reject });
      } else {
        const value = copy(spec);
        later(() => resolve(value));
      }
    });
  };
  const deliver = (event, payload) => {
    for (const h of (listeners[event] || []).slice()) h({ event, payload: copy(payload) });
  };
  const listen = (event, handler) => {
    (listeners[event] = listeners[event] || []).push(handler);
    const waiting = queued[event];
    if (waiting && waiting.length) {
      delete queued[event];
      for (const payload of waiting) later(() => deliver(event, payload));
    }
    return Promise.resolve(() => {
      const list = listeners[event] || [];
      const i = list.indexOf(handler);
      if (i >= 0) list.splice(i, 1);
    });
  };
  const current = {
    label: 'main',
    minimize: () => invoke('plugin:window|minimize'),
    close: () => invoke('plugin:window|close'),
    startDragging: () => invoke('plugin:window|start_dragging'),
    toggleMaximize: () => invoke('plugin:window|internal_toggle_maximize'),
  };
  window.__VARNHOLD__ = {
    invoke,
    listen,
    window: { getCurrent: () => current },
    dialog: {
      open: (options) => invoke('plugin:dialog|open', { options }),
      save: (options) => invoke('plugin:dialog|save', { options }),
      message: (text, options) => invoke('plugin:dialog|message', { message: text, options }),
    },
  };
  // As the shell's script: on the way down, so no handler of the page can keep a press from it.
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element) || !e.target.hasAttribute('data-drag-region')) return;
    e.preventDefault();
    if (e.detail === 2) current.toggleMaximize(); else current.startDragging();
  }, true);
  Object.defineProperty(window, '__fakeBridge', { value: {
    calls: () => calls.slice(),
    refused: () => refused.slice(),
    clearCalls: () => { calls.length = 0; },
    setReply: (cmd, spec) => { specs[cmd] = spec; counts[cmd] = 0; },
    settle: (cmd, outcome) => {
      const i = pending.findIndex((p) => p.cmd === cmd);
      if (i < 0) return false;
      const [p] = pending.splice(i, 1);
      if (outcome && 'err' in outcome) later(() => p.reject(String(outcome.err)));
      else later(() => p.resolve(copy(outcome ? outcome.ok : null)));
      return true;
    },
    emit: (event, payload) => {
      if ((listeners[event] || []).length) deliver(event, payload);
      else (queued[event] = queued[event] || []).push(payload);
    },
    listeners: (event) => (listeners[event] || []).length,
  } });
})();`;
}

// Records window.open instead of opening windows, and collects errors, in every page.
const RECORDER_SCRIPT = `(() => {
  const opened = [];
  const errors = [];
  window.open = (url, target, features) => { opened.push({ url: String(url), target, features }); return null; };
  window.addEventListener('unhandledrejection', (e) => errors.push('unhandled rejection: ' + String(e.reason)));
  Object.defineProperty(window, '__recorder', { value: { opened, errors } });
})();`;

export async function startBrowser() {
  const server = await startServer(SRC_DIR);
  const base = `http://127.0.0.1:${server.address().port}`;
  // launch() gives Chromium a fresh temporary profile of its own and removes it on close.
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
  });
  // Pages opened and not yet closed: a test that never closes its page is still held to its errors.
  const live = new Set();
  const open = async (options = {}) => {
    const clock = options.clock ?? true;
    const fonts = options.fonts ?? 'service';
    if (fonts !== 'service' && fonts !== 'fallback') throw new Error(`fonts: 'service' or 'fallback', not ${fonts}`);
    for (const cmd of Object.keys(options.bridge ?? {})) {
      if (!KNOWN_COMMANDS.includes(cmd)) throw new Error(`the shell knows no command ${cmd}`);
    }
    const context = await browser.newContext({
      viewport: VIEWPORT,
      deviceScaleFactor: 1,
      reducedMotion: options.reducedMotion ?? 'no-preference',
      colorScheme: 'dark',
      locale: 'uk-UA',
      timezoneId: 'UTC',
    });
    context.setDefaultTimeout(PATIENCE_MS);
    await context.route('**/*', (route) => {
      const url = new URL(route.request().url());
      if (url.protocol === 'data:' || url.protocol === 'blob:' || url.hostname === '127.0.0.1') return route.continue();
      return route.abort('internetdisconnected');
    });
    // Later routes come first, so the font service's hosts answer before the catch-all above aborts.
    if (fonts === 'service') await routeFontService(context);
    const page = await context.newPage();
    const pageErrors = [];
    const consoleErrors = [];
    page.on('console', (msg) => { if (msg.type() === 'error') consoleErrors.push(msg.text()); });
    page.on('pageerror', (err) => pageErrors.push(String((err && err.message) || err)));
    await page.addInitScript({ content: RECORDER_SCRIPT });
    if (options.bridge) await page.addInitScript({ content: fakeBridgeScript(options.bridge) });
    if (options.init) {
      await page.addInitScript(typeof options.init === 'function' ? options.init : { content: String(options.init) });
    }
    if (clock) {
      await page.clock.install({ time: CLOCK_START });
      await page.clock.pauseAt(CLOCK_START + 1000);
    }
    await page.goto(base + (options.path ?? '/index.html'), { waitUntil: 'load' });
    const fb = (fn, ...args) => page.evaluate(fn, args);
    const refused = () => fb(() => window.__fakeBridge ? window.__fakeBridge.refused() : []);
    // document.fonts.ready settles only once the faces that laid-out text needs have loaded or failed.
    const fontsReady = () => page.evaluate(() => document.fonts.ready.then(() => undefined));
    const flushPage = (rounds) => page.evaluate(async (n) => {
      for (let i = 0; i < n; i++) {
        await new Promise((r) => { const ch = new MessageChannel(); ch.port1.onmessage = () => r(); ch.port2.postMessage(0); });
      }
    }, rounds);
    const errors = async () => [...pageErrors, ...await fb(() => window.__recorder.errors.slice())];
    const p = {
      page,
      base,
      calls: async (cmd) => {
        const all = await fb(() => window.__fakeBridge ? window.__fakeBridge.calls() : []);
        return cmd === undefined ? all : all.filter((c) => c.cmd === cmd);
      },
      clearCalls: () => fb(() => window.__fakeBridge.clearCalls()),
      setReply: (cmd, spec) => fb(([c, s]) => window.__fakeBridge.setReply(c, s), cmd, spec),
      settle: async (cmd, outcome) => {
        const ok = await fb(([c, o]) => window.__fakeBridge.settle(c, o), cmd, outcome);
        await page.evaluate(() => new Promise((r) => { const ch = new MessageChannel(); ch.port1.onmessage = () => r(); ch.port2.postMessage(0); }));
        return ok;
      },
      emit: (event, payload) => fb(([e, p]) => window.__fakeBridge.emit(e, p), event, payload),
      listeners: (event) => fb(([e]) => window.__fakeBridge.listeners(e), event),
      tick: (ms) => page.clock.runFor(ms),
      flush: (rounds = 12) => flushPage(rounds),
      refused,
      fontsReady,
      opened: () => fb(() => window.__recorder.opened.map((o) => o.url)),
      errors,
      consoleErrors: () => consoleErrors.slice(),
      shot: async (shotOptions = {}) => {
        await fontsReady();
        return page.screenshot({ animations: 'disabled', caret: 'hide', ...shotOptions });
      },
      close: async () => {
        live.delete(p);
        let names = [];
        let raised = pageErrors;
        if (!page.isClosed()) {
          names = await refused().catch(() => []);
          // A rejection is reported unhandled in a task of its own, after the one that left it so.
          await flushPage(3).catch(() => {});
          raised = await errors().catch(() => pageErrors);
        }
        await context.close();
        assert.deepEqual(names, [], 'the page called only commands the shell knows');
        assert.deepEqual(raised, [], 'the page raised no uncaught errors');
      },
    };
    live.add(p);
    return p;
  };
  return {
    base,
    browser,
    open,
    close: async () => {
      const left = [];
      for (const p of [...live]) await p.close().catch((e) => left.push(e.message));
      await browser.close().catch(() => {});
      await new Promise((r) => server.close(r));
      assert.deepEqual(left, [], 'pages left open by their tests closed cleanly');
    },
  };
}

export async function runPage(env, options, fn) {
  const p = await env.open(options);
  let failure = null;
  try {
    await fn(p);
  } catch (e) {
    failure = e;
  }
  try {
    await p.close();
  } catch (e) {
    if (!failure) throw e;
    // The test's own failure leads; what the page did wrong meanwhile is often its cause.
    if (failure instanceof Error) failure.message += `\n... and at close: ${e.message}`;
  }
  if (failure) throw failure;
}

function decodePng(buffer) {
  return PNG.sync.read(buffer);
}

export async function comparePng(name, actualBuffer, { threshold = 48, maxRatio = 0.002 } = {}) {
  const refFile = path.join(REFERENCE_DIR, `${name}.png`);
  if (process.env.UPDATE_REFERENCE === '1') {
    await mkdir(REFERENCE_DIR, { recursive: true });
    await writeFile(refFile, actualBuffer);
    return { ok: true, ratio: 0, message: `reference ${name}.png written` };
  }
  await mkdir(OUT_DIR, { recursive: true });
  const actualFile = path.join(OUT_DIR, `${name}.actual.png`);
  await writeFile(actualFile, actualBuffer);
  if (!existsSync(refFile)) {
    return { ok: false, ratio: 1, message: `no reference ${refFile}; run UPDATE_REFERENCE=1 tests/page/run` };
  }
  const ref = decodePng(readFileSync(refFile));
  const act = decodePng(actualBuffer);
  if (ref.width !== act.width || ref.height !== act.height) {
    return { ok: false, ratio: 1, message: `size ${act.width}x${act.height} differs from reference ${ref.width}x${ref.height}` };
  }
  const diff = new PNG({ width: ref.width, height: ref.height });
  let differing = 0;
  for (let i = 0; i < ref.data.length; i += 4) {
    const d = Math.max(
      Math.abs(ref.data[i] - act.data[i]),
      Math.abs(ref.data[i + 1] - act.data[i + 1]),
      Math.abs(ref.data[i + 2] - act.data[i + 2]),
    );
    const bad = d > threshold;
    if (bad) differing++;
    diff.data[i] = bad ? 255 : act.data[i] >> 2;
    diff.data[i + 1] = bad ? 0 : act.data[i + 1] >> 2;
    diff.data[i + 2] = bad ? 0 : act.data[i + 2] >> 2;
    diff.data[i + 3] = 255;
  }
  const ratio = differing / (ref.width * ref.height);
  const ok = ratio <= maxRatio;
  if (!ok) await writeFile(path.join(OUT_DIR, `${name}.diff.png`), PNG.sync.write(diff));
  return {
    ok,
    ratio,
    message: `${name}: ${(ratio * 100).toFixed(3)}% of pixels differ (limit ${(maxRatio * 100).toFixed(3)}%); actual ${actualFile}`,
  };
}
