// Browser scenarios: Debian's chromium, headless, driven by playwright-core; the page served with the
// launcher's policy and answered by the stub bridge.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const assert = require('node:assert/strict');
const { chromium } = require('playwright-core');
const { startServer, FIXTURES, ROOT } = require('./server');
const { installStub } = require('./stub-bridge');

const CHROMIUM = process.env.TOLVANE_CHROMIUM || '/usr/bin/chromium';
const SCREENSHOTS = process.env.TOLVANE_SCREENSHOTS || path.join(ROOT, 'build', 'screenshots');
const FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
];

const readJson = (relative) => JSON.parse(fs.readFileSync(path.join(FIXTURES, relative), 'utf8'));

// What the launcher adds to a game: the build this platform runs, a browser build, an Android build.
const annotate = (game, platform = 'linux') => {
  const builds = (game.latest && Array.isArray(game.latest.builds)) ? game.latest.builds : [];
  const mine = builds.filter((b) => b.platform === platform && b.kind !== 'apk');
  const build = ['x64', 'universal', 'any'].map((arch) => mine.find((b) => b.arch === arch)).find(Boolean) || null;
  const web = builds.find((b) => (b.platform === 'web' || b.platform === 'gba') && b.play_url) || null;
  const android = builds.find((b) => b.platform === 'android') || null;
  return { ...game, _dl: { build, web, android, version: (build && build.version) || (game.latest && game.latest.version) || '' } };
};

// The sample store as the stub answers it; every scenario gets its own copy to change.
const sampleWorld = () => {
  const games = {};
  for (const file of fs.readdirSync(path.join(FIXTURES, 'games'))) {
    const game = readJson(path.join('games', file));
    games[game.slug] = annotate(game);
  }
  const library = readJson('library.json');
  library.games = library.games.map((entry) => ({ ...entry, _dl: annotate(entry.game)._dl }));
  return {
    boot: {
      version: '0.1.0', platform: 'linux', arch: 'x64', fixtures: false, api_base: 'https://tolvane.games/api/v1',
      api_env: false, site_base: 'https://tolvane.games', img_base: '', settings: { install_dir: '', auto_update_games: true, api_base: '' },
      install_root: '/home/player/.local/share/Tolvane/Games', default_install_dir: '/home/player/.local/share/Tolvane/Games',
      user: null, installed: [], downloads: [], updates: [], running: [], deeplinks: [], cache: { home: null, library: null },
    },
    home: readJson('home.json'),
    catalog: readJson('catalog.json').games,
    games,
    library,
    me: readJson('me.json'),
    pageSize: 12,
  };
};

// Playwright's own 30 s for an action or a navigation is spent by a browser starved on two busy cores:
// every wait is bounded only to catch a hang.
const HANG_MS = 120000;

let shared = null;

const environment = async () => {
  if (!shared) {
    const { server, origin } = await startServer();
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-chromium-'));
    // Playwright gives the browser a fresh profile folder of its own; ours holds nothing else.
    const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: FLAGS, downloadsPath: profile, timeout: HANG_MS });
    shared = { server, origin, browser, profile };
  }
  return shared;
};

const closeEnvironment = async () => {
  if (!shared) return;
  const { server, browser, profile } = shared;
  shared = null;
  await browser.close();
  server.close();
  fs.rmSync(profile, { recursive: true, force: true });
};

// A toast leaves by itself after a few seconds of the real clock, which a starved browser can spend
// before the test reads it: the toasts stay until closed, unless the case is about how long they stay.
const keepToasts = () => document.addEventListener('DOMContentLoaded', () => {
  for (const kind of ['', 'err', 'warn', 'ok']) TOAST_MS[kind] = 24 * 3600 * 1000;
});

// Opens the page on a world; `prepare` runs in the page before the page's script (to set handlers).
const openPage = async (world, { width = 1280, height = 800, prepare = null, prepareArg = null, wait = true, toastsStay = true } = {}) => {
  const { browser, origin } = await environment();
  world.boot.img_base = `${origin}/img/`;
  const context = await browser.newContext({ viewport: { width, height } });
  context.setDefaultTimeout(HANG_MS);
  context.setDefaultNavigationTimeout(HANG_MS);
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  await page.addInitScript(installStub, world);
  if (toastsStay) await page.addInitScript(keepToasts);
  if (prepare) await page.addInitScript(prepare, prepareArg);
  await page.goto(`${origin}/index.html`);
  if (wait) await page.waitForFunction(() => window.__stub.calls.some((c) => c.cmd === 'bootstrap'), null, { timeout: HANG_MS });
  const check = async () => {
    const state = await page.evaluate(() => ({ violations: window.__stub.violations, logs: window.__stub.logs }));
    const logged = state.logs.filter((msg) => !/^(first paint|content painted|hero slide changed) \d+ms after navigation start$/.test(msg));
    assert.deepEqual([...problems, ...state.violations.map((v) => `policy violation: ${v}`), ...logged.map((m) => `ui_log: ${m}`)], []);
  };
  const close = async () => {
    await check();
    await context.close();
  };
  return { page, origin, problems, check, close };
};

// The deadline only bounds a fault: a browser starved by a loaded machine can take a while to get there.
const until = async (page, fn, arg, what = 'condition') => {
  try {
    await page.waitForFunction(fn, arg, { timeout: HANG_MS });
  } catch (error) {
    throw new Error(`timed out waiting for ${what}: ${error.message.split('\n')[0]}`);
  }
};

// Waits for the images on screen to arrive (loaded or refused), the short animations and transitions (a
// dialog's fade-in, a toast's slide, an image's fade-in) to end and a frame to be drawn since: a picture
// taken half-way shows the backdrop without its dialog.
const settle = async (page) => {
  await until(page, () => Array.from(document.images).every((img) => {
    const box = img.getBoundingClientRect();
    const onScreen = box.width > 0 && box.height > 0 && box.bottom > 0 && box.right > 0 && box.top < innerHeight && box.left < innerWidth;
    return !onScreen || !img.currentSrc || img.complete;
  }), null, 'the images on screen');
  await page.evaluate(() => {
    const short = (a) => {
      const timing = a.effect && a.effect.getComputedTiming();
      return timing && Number.isFinite(timing.endTime) && timing.endTime <= 2000;
    };
    const finished = document.getAnimations().filter(short).map((a) => a.finished.catch(() => null));
    return Promise.all(finished).then(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  });
};

const screenshot = async (page, name) => {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  const file = path.join(SCREENSHOTS, `${name}.png`);
  await settle(page);
  const png = await page.screenshot({ path: file });
  return png;
};

// The RGB of one pixel of an 8-bit RGB or RGBA PNG.
const pngPixel = (png, x, y) => {
  let position = 8;
  let header = null;
  const chunks = [];
  while (position < png.length) {
    const length = png.readUInt32BE(position);
    const kind = png.toString('latin1', position + 4, position + 8);
    const body = png.subarray(position + 8, position + 8 + length);
    if (kind === 'IHDR') header = { width: body.readUInt32BE(0), depth: body[8], colour: body[9] };
    else if (kind === 'IDAT') chunks.push(body);
    position += 12 + length;
  }
  assert.equal(header.depth, 8);
  const channels = header.colour === 6 ? 4 : 3;
  const raw = zlib.inflateSync(Buffer.concat(chunks));
  const stride = header.width * channels;
  let previous = Buffer.alloc(stride);
  let row = null;
  for (let line = 0; line <= y; line++) {
    const start = line * (stride + 1);
    const filter = raw[start];
    const data = Buffer.from(raw.subarray(start + 1, start + 1 + stride));
    for (let i = 0; i < stride; i++) {
      const left = i >= channels ? data[i - channels] : 0;
      const up = previous[i];
      const corner = i >= channels ? previous[i - channels] : 0;
      if (filter === 1) data[i] = (data[i] + left) & 255;
      else if (filter === 2) data[i] = (data[i] + up) & 255;
      else if (filter === 3) data[i] = (data[i] + ((left + up) >> 1)) & 255;
      else if (filter === 4) {
        const guess = left + up - corner;
        const pa = Math.abs(guess - left);
        const pb = Math.abs(guess - up);
        const pc = Math.abs(guess - corner);
        data[i] = (data[i] + (pa <= pb && pa <= pc ? left : pb <= pc ? up : corner)) & 255;
      }
    }
    previous = data;
    row = data;
  }
  return [row[x * channels], row[x * channels + 1], row[x * channels + 2]];
};

// Lets the page take its turns: the stub's answers and events travel as message tasks, which run in
// the order they were sent, so once a few round trips of the same kind are done every answer and event
// sent before them has arrived and what the page does with it at once is done. For checks that
// something did not happen.
const turns = (page, rounds = 4) => page.evaluate(async (n) => {
  for (let i = 0; i < n; i++) {
    await new Promise((done) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => done();
      channel.port2.postMessage(null);
    });
  }
}, rounds);

// Stops the page's clock: from here its timers run only by the test's runFor. The fake clock runs on from
// its start until the pause, for as long as a starved browser takes, so the pause is set well ahead.
const stopClock = async (page) => {
  await page.clock.install();
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 60000);
};

// Types a search and presses Enter in one turn, so no debounced search can run in between.
const searchFor = (page, text) => page.evaluate((value) => {
  const q = document.querySelector('#q');
  q.value = value;
  q.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
}, text);

// The element that has the keyboard focus, as the user sees it: a short name, whether it is seen
// (on screen, not transparent, not covered) and whether an accent ring of 2 px marks it.
const focusState = (page) => page.evaluate(async () => {
  const el = document.activeElement;
  if (!el || el === document.body) return { name: 'body', seen: false, ring: false };
  // A control that fades in while focused is judged once it has.
  await Promise.all(el.getAnimations({ subtree: true }).filter((a) => a.effect.getComputedTiming().endTime <= 2000).map((a) => a.finished.catch(() => null)));
  await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  // An invisible check box is drawn by the track that follows it.
  const shown = el.matches('.switch input') ? el.nextElementSibling : el;
  let opacity = 1;
  for (let node = shown; node; node = node.parentElement) opacity *= Number(getComputedStyle(node).opacity);
  const box = shown.getBoundingClientRect();
  const x = Math.min(Math.max(box.left + box.width / 2, 0), innerWidth - 1);
  const y = Math.min(Math.max(box.top + box.height / 2, 0), innerHeight - 1);
  const hit = document.elementFromPoint(x, y);
  const onScreen = box.width > 0 && box.height > 0 && box.bottom > 0 && box.right > 0 && box.top < innerHeight && box.left < innerWidth;
  const seen = onScreen && opacity > 0.5 && getComputedStyle(shown).visibility === 'visible' && Boolean(hit && [el, shown].some((n) => n.contains(hit) || hit.contains(n)));
  const ACCENT = 'rgb(255, 181, 71)';
  const ringed = (node) => {
    if (!node) return false;
    const style = getComputedStyle(node);
    const outline = style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2 && style.outlineColor === ACCENT;
    const edge = style.borderTopColor === ACCENT && style.boxShadow.includes(ACCENT);
    return outline || edge;
  };
  const ring = [el, shown, el.querySelector(':scope > .cv'), el.closest('.search')].some(ringed);
  const name = `${el.tagName.toLowerCase()}${el.id ? '#' + el.id : ''}${el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\s+/).join('.') : ''}${el.dataset.act ? `[${el.dataset.act}]` : ''} "${(el.textContent || el.getAttribute('aria-label') || '').trim().slice(0, 30)}"`;
  return { name, seen, ring };
});

// Presses Tab until `stop` (a selector) has the focus or `max` presses; the state of every stop on the way.
const tabWalk = async (page, { max = 60, stop = null, shift = false } = {}) => {
  const stops = [];
  for (let i = 0; i < max; i++) {
    await page.keyboard.press(shift ? 'Shift+Tab' : 'Tab');
    const state = await focusState(page);
    // Past the last control the focus leaves the document.
    if (state.name === 'body') break;
    stops.push(state);
    if (stop && await page.evaluate((s) => document.activeElement.matches(s), stop)) break;
  }
  return stops;
};

// Tab as some engines report it, sent as a trusted key press: WebKitGTK gives Shift+Tab the key
// "Unidentified" (ISO_Left_Tab under X), with the code "Tab" and the key code 9 or only one of them.
const pressTabAs = async (page, { key = 'Tab', code = 'Tab', keyCode = 9, shift = false } = {}) => {
  const session = await page.context().newCDPSession(page);
  const event = { key, code, windowsVirtualKeyCode: keyCode, nativeVirtualKeyCode: keyCode, modifiers: shift ? 8 : 0 };
  await session.send('Input.dispatchKeyEvent', { type: 'rawKeyDown', ...event });
  await session.send('Input.dispatchKeyEvent', { type: 'keyUp', ...event });
  await session.detach();
};

module.exports = { pressTabAs, sampleWorld, annotate, openPage, closeEnvironment, settle, screenshot, pngPixel, until, turns, stopClock, searchFor, focusState, tabWalk };
