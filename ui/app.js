// The launcher's page: every view, the view state and the reactions to the launcher's events.
// All network, disk and process work is done by the launcher's commands.
'use strict';

/* ---------- bridge ---------- */

const bridge = typeof window !== 'undefined' ? window.__TOLVANE__ : undefined;

const invoke = (cmd, args) => bridge.invoke(cmd, args);
const listen = (event, handler) => bridge.listen(event, (message) => handler(message ? message.payload : undefined));

const $ = (selector, root = document) => root.querySelector(selector);
const $$ = (selector, root = document) => Array.from(root.querySelectorAll(selector));

/* ---------- page state ---------- */

const S = {
  boot: null,
  user: null,
  settings: {},
  home: null,
  library: null,
  installed: new Map(),
  downloads: new Map(),
  updates: new Map(),
  running: new Set(),
  // Installed games whose last verify found files damaged or missing, or could not check them: slug ->
  // the status the library shows until a repair or a clean verify.
  damaged: new Map(),
  // Games on a disk that isn't connected: slug -> {slug, title, dir}. They stay in the library, and
  // Uninstall (which only forgets them) takes the place of Install and Play.
  unplugged: new Map(),
  // Games whose last update or uninstall stopped partway: Play is refused until a repair, so Repair
  // takes its place.
  partway: new Set(),
  // Running games whose update was asked for: it waits for the game to close.
  deferred: new Set(),
  games: new Map(),
  summaries: new Map(),
  view: 'store',
  stack: [],
  gameSlug: null,
  browse: { q: '', tag: '', platform: '', sort: 'popular', page: 1, pages: 1, total: 0, games: [], loading: false, token: 0 },
  lib: { sel: null, q: '', sort: 'recent', filter: 'all' },
  launcherUpdate: null,
  pendingLinks: [],
};

const VIEWS = ['store', 'browse', 'game', 'library', 'settings'];
const ACTIVE = new Set(['queued', 'downloading', 'verifying', 'installing', 'paused']);
const OS_NAME = { windows: 'Windows', macos: 'macOS', linux: 'Linux' };
const HISTORY_LIMIT = 50;
const imgMemo = new Map();

/* ---------- markup ---------- */

const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
const esc = (value) => (value === null || value === undefined ? '' : String(value).replace(/[&<>"']/g, (c) => ESC[c]));

// Markup that is already safe: template results, sanitiser output and icons. Nothing else gets this type.
class Markup {
  constructor(text) {
    this.text = text;
  }
  toString() {
    return this.text;
  }
}

const markupPiece = (value) => {
  if (value instanceof Markup) return value.text;
  if (Array.isArray(value)) return value.map(markupPiece).join('');
  if (value === null || value === undefined || value === false) return '';
  return esc(value);
};

// The one way to build markup: every interpolation is escaped unless it is Markup already.
const html = (strings, ...values) => {
  let out = strings[0];
  for (let i = 0; i < values.length; i++) out += markupPiece(values[i]) + strings[i + 1];
  return new Markup(out);
};

// Puts template output into an element; plain strings are refused so nothing unescaped slips in.
const paint = (element, markup) => {
  if (!(markup instanceof Markup)) throw new TypeError('paint needs template markup');
  element.innerHTML = markup.text;
};

// Adds template output at the end of an element, under the same rule as paint.
const paintEnd = (element, markup) => {
  if (!(markup instanceof Markup)) throw new TypeError('paintEnd needs template markup');
  element.insertAdjacentHTML('beforeend', markup.text);
};

const safeColor = (value) => (typeof value === 'string' && /^#[0-9a-f]{3,8}$/i.test(value) ? value : '#ffb547');

const ic = (id, cls = 'i') => html`<svg class="${cls}" aria-hidden="true"><use href="#${id}"/></svg>`;

const img = (url) => {
  if (!url) return '';
  const key = String(url);
  let out = imgMemo.get(key);
  if (out === undefined) {
    let hex = '';
    for (const byte of new TextEncoder().encode(key)) hex += byte.toString(16).padStart(2, '0');
    out = (S.boot && S.boot.img_base ? S.boot.img_base : '') + hex;
    imgMemo.set(key, out);
  }
  return out;
};

const imgTag = (url, extra = html``, lazy = true, cls = '') => {
  if (!url) return html``;
  return html`<img class="fade${cls ? ' ' + cls : ''}" src="${img(url)}" alt="" decoding="async"${lazy ? html` loading="lazy"` : ''}${extra}>`;
};

/* ---------- formatters ---------- */

const fmtBytes = (n) => {
  if (!n) return '';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let value = Number(n);
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  const shown = value >= 100 || unit === 0 ? String(Math.round(value)) : value.toFixed(1);
  return `${shown} ${units[unit]}`;
};

// Grouped by thousands whatever the engine's locale: WebKitGTK under the C locale groups nothing.
const fmtCount = (n) => String(Math.trunc(Number(n) || 0)).replace(/\B(?=(\d{3})+(?!\d))/g, ',');

// A count with its noun, the singular for one.
const countText = (n, one, many) => `${fmtCount(n)} ${Math.trunc(Number(n) || 0) === 1 ? one : many}`;

const fmtPlaytime = (s) => {
  if (!s) return 'Never played';
  if (s < 3600) return `${Math.max(1, Math.round(s / 60))} min`;
  const h = s / 3600;
  return `${h < 10 ? h.toFixed(1) : Math.round(h)} hrs`;
};

const fmtDate = (text) => {
  if (!text) return '';
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return '';
  return date.toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
};

const fmtAgo = (text) => {
  if (!text) return '';
  const time = Date.parse(text);
  if (!time || Number.isNaN(time)) return '';
  const seconds = (Date.now() - time) / 1000;
  if (seconds < 60) return 'just now';
  if (seconds < 3600) return `${Math.round(seconds / 60)} min ago`;
  if (seconds < 86400) return `${Math.round(seconds / 3600)} h ago`;
  if (seconds < 30 * 86400) return `${Math.round(seconds / 86400)} d ago`;
  return fmtDate(text);
};

const fmtEta = (left, bps) => {
  if (!bps || !(left > 0)) return '';
  const s = left / bps;
  if (s < 60) return `${Math.ceil(s)}s left`;
  if (s < 3600) return `${Math.ceil(s / 60)} min left`;
  return `${(s / 3600).toFixed(1)} h left`;
};

const ratingInfo = (r) => {
  if (!r || !r.total) return { t: 'No reviews yet', c: 'muted' };
  const p = r.percent;
  let t = 'Mostly negative';
  if (p >= 95 && r.total >= 50) t = 'Overwhelmingly positive';
  else if (p >= 80) t = 'Very positive';
  else if (p >= 70) t = 'Mostly positive';
  else if (p >= 40) t = 'Mixed';
  return { t, c: p >= 70 ? 'good' : p >= 40 ? 'mixed' : 'bad' };
};

const PLATFORM_ORDER = ['windows', 'macos', 'linux', 'web', 'gba', 'android'];
const PLATFORM_TITLE = {
  windows: 'Windows', macos: 'macOS', linux: 'Linux', web: 'Browser', gba: 'Game Boy Advance', android: 'Android',
};

const platIcons = (platforms = [], browser = false) => {
  const set = new Set(Array.isArray(platforms) ? platforms : []);
  if (browser) set.add('web');
  const shown = PLATFORM_ORDER.filter((p) => set.has(p));
  return html`<span class="plats">${shown.map((p) => html`<span title="${PLATFORM_TITLE[p]}">${ic('p-' + p, 'pi')}</span>`)}</span>`;
};

const debounce = (fn, delay) => {
  let timer = null;
  const run = (...args) => {
    clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      fn(...args);
    }, delay);
  };
  run.cancel = () => {
    clearTimeout(timer);
    timer = null;
  };
  return run;
};

const errMsg = (error) => {
  if (error && typeof error === 'object') {
    if (error.message) return String(error.message);
    if (error.code) return String(error.code);
  }
  return String(error);
};

const storeHost = () => {
  try {
    return new URL(S.boot.site_base).host || 'tolvane.games';
  } catch {
    return 'tolvane.games';
  }
};

/* ---------- sanitiser ---------- */

// Store HTML keeps prose only: an allow-list of elements and attributes, links and images on http(s).
const PROSE_TAGS = new Set([
  'p', 'br', 'hr', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'strong', 'b', 'em', 'i', 'u', 's', 'code', 'pre', 'blockquote',
  'ul', 'ol', 'li', 'a', 'img', 'span', 'div', 'table', 'thead', 'tbody', 'tr', 'th', 'td', 'details', 'summary',
]);
// Dropped with everything inside them; any other element is unwrapped to its allowed content.
const DROPPED_WITH_CONTENT = new Set([
  'script', 'style', 'svg', 'math', 'iframe', 'frame', 'frameset', 'object', 'embed', 'applet', 'template', 'noscript',
  'noembed', 'noframes', 'xmp', 'plaintext', 'form', 'input', 'button', 'select', 'option', 'optgroup', 'textarea',
  'datalist', 'output', 'audio', 'video', 'source', 'track', 'picture', 'canvas', 'map', 'area', 'link', 'meta', 'base',
  'head', 'title', 'dialog', 'portal', 'slot',
]);
const PROSE_ATTRIBUTES = { a: ['href', 'title'], img: ['src', 'alt', 'title', 'width', 'height'] };
const isWebUrl = (value) => /^https?:/i.test(String(value).trim());

const cleanAttributes = (tag, attributes) => {
  const allowed = PROSE_ATTRIBUTES[tag] || ['title'];
  const out = [];
  for (const [name, value] of attributes) {
    const lower = name.toLowerCase();
    if (!allowed.includes(lower)) continue;
    if (lower === 'href' || lower === 'src') {
      if (!isWebUrl(value)) continue;
      out.push([lower, String(value).trim()]);
    } else if ((lower === 'width' || lower === 'height') && !/^\d{1,5}$/.test(String(value).trim())) {
      continue;
    } else {
      out.push([lower, String(value)]);
    }
  }
  if (tag === 'img') out.push(['loading', 'lazy'], ['decoding', 'async']);
  return out;
};

// Parsing alone makes the engine check event-handler attributes against the policy and report them;
// renamed first, they are plain attributes that the allow-list drops like any other.
const disarmHandlers = (text) =>
  text.replace(/<[a-z][^>]*>/gi, (tag) => tag.replace(/([\s/"'])(on[a-z-]*\s*=)/gi, '$1data-x-$2'));

const sanitize = (text) => {
  if (!text) return new Markup('');
  // An inert document: nothing parsed into it runs or loads.
  const inert = document.implementation.createHTMLDocument('');
  const source = inert.createElement('template');
  source.innerHTML = disarmHandlers(String(text));
  const out = inert.createElement('div');
  const copy = (from, to) => {
    for (const node of Array.from(from.childNodes)) {
      if (node.nodeType === 3) {
        to.append(inert.createTextNode(node.data));
      } else if (node.nodeType === 1) {
        const tag = node.localName;
        if (node.namespaceURI !== 'http://www.w3.org/1999/xhtml' || DROPPED_WITH_CONTENT.has(tag)) continue;
        if (!PROSE_TAGS.has(tag)) {
          copy(node, to);
          continue;
        }
        const element = inert.createElement(tag);
        for (const [name, value] of cleanAttributes(tag, Array.from(node.attributes, (a) => [a.name, a.value])))
          element.setAttribute(name, value);
        copy(tag === 'template' ? node.content : node, element);
        to.append(element);
      }
    }
  };
  copy(source.content, out);
  return new Markup(out.innerHTML);
};

/* ---------- toasts ---------- */

const TOAST_MS = { err: 9000 };
// Once the pointer or the keyboard leaves a toast, it stays at least this long.
const TOAST_GRACE_MS = 2000;

// The control that raised each toast (none for background work): the toasts keep clear of it.
const toastSources = new WeakMap();
// Toasts under the pointer: the stack is not moved from under it.
const hoveredToasts = new Set();
// How each toast closes, for a toast whose news is out of date before it goes by itself.
const toastClosers = new WeakMap();
const closeToast = (box) => {
  if (box && box.isConnected && toastClosers.has(box)) toastClosers.get(box)();
};
// A game's toasts with an action, once what they offer is out of date (the game started, went, or
// was asked for again).
const closeGameToasts = (slug) => {
  for (const box of $$('#toasts .toast[data-slug]')) if (box.dataset.slug === slug) closeToast(box);
};

const overlapping = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

// A control's box with room for its focus ring.
const ringBox = (el) => {
  const r = el.getBoundingClientRect();
  return { left: r.left - 4, top: r.top - 4, right: r.right + 4, bottom: r.bottom + 4 };
};

// Where a toast's control stands now: the control itself, or the one that took its place when its
// view was painted again; nothing when neither is on screen.
const sourceBox = ({ el, mark, root }) => {
  const shown = el.isConnected && el.getClientRects().length ? el : root && root.isConnected ? standIn(root, mark) : null;
  return shown && shown.getClientRects().length ? ringBox(shown) : null;
};

// The control the keyboard is on, unless it is a toast's own or no control at all (a view, the page).
const focusedBox = () => {
  const el = document.activeElement;
  if (!(el instanceof HTMLElement) || el === document.body || el.matches('.view') || el.closest('#toasts') || !el.getClientRects().length) return null;
  return ringBox(el);
};

// The toasts stand in their corner unless they would cover the focused control or a control that
// raised one of them. Then they stand at the nearest place, above, below or beside those controls,
// that covers none of them; where there is none, the focused control and the newest toast's control
// are kept clear, else the focused control alone.
const placeToasts = () => {
  const stack = $('#toasts');
  stack.style.bottom = '';
  stack.style.right = '';
  const boxes = $$('.toast', stack);
  if (!boxes.length) return;
  const area = stack.getBoundingClientRect();
  const focused = focusedBox();
  const sources = boxes.map((box) => toastSources.get(box)).filter(Boolean).map(sourceBox).filter(Boolean).reverse();
  const controls = [focused, ...sources].filter(Boolean);
  if (!controls.some((control) => overlapping(control, area))) return;
  const gap = 6;
  const corner = { bottom: window.innerHeight - area.bottom, right: window.innerWidth - area.right };
  const rectAt = ({ bottom, right }) => ({
    top: window.innerHeight - bottom - area.height, bottom: window.innerHeight - bottom,
    left: window.innerWidth - right - area.width, right: window.innerWidth - right,
  });
  const bottoms = [corner.bottom, ...controls.flatMap((c) => [window.innerHeight - c.top + gap, window.innerHeight - c.bottom - gap - area.height])];
  const rights = [corner.right, ...controls.flatMap((c) => [window.innerWidth - c.left + gap, window.innerWidth - c.right - gap - area.width])];
  const top = $('main').getBoundingClientRect().top;
  // Never lower than the corner (the download bar is below it) nor further right, nor off the window.
  const places = bottoms.flatMap((bottom) => rights.map((right) => ({ bottom, right })))
    .filter((place) => place.bottom >= corner.bottom && place.right >= corner.right && rectAt(place).top >= top && rectAt(place).left >= 0)
    .sort((a, b) => a.bottom - corner.bottom + a.right - corner.right - (b.bottom - corner.bottom + b.right - corner.right));
  const clearOf = (kept) => places.find((place) => !kept.some((control) => overlapping(control, rectAt(place))));
  const newest = sources[0];
  const place = clearOf(controls) || clearOf([focused, newest].filter(Boolean)) || (focused ? clearOf([focused]) : null);
  if (!place) return;
  stack.style.bottom = `${place.bottom}px`;
  stack.style.right = `${place.right}px`;
};

// Focus moves, scrolling and a new window size may bring a control under the toasts. While the
// pointer or the keyboard is on a toast, the stack stays where it is, so a press lands on it.
let placeFrame = 0;
const placeToastsSoon = () => {
  if (placeFrame || !$('#toasts .toast')) return;
  placeFrame = requestAnimationFrame(() => {
    placeFrame = 0;
    if (!hoveredToasts.size && !$('#toasts').contains(document.activeElement)) placeToasts();
  });
};

const wireToasts = () => {
  document.addEventListener('focusin', placeToastsSoon);
  document.addEventListener('focusout', placeToastsSoon);
  // Scroll events do not bubble: every scrolling box's are caught on their way down.
  document.addEventListener('scroll', placeToastsSoon, { capture: true, passive: true });
  window.addEventListener('resize', placeToastsSoon, { passive: true });
};

// A toast waits while it is hovered or holds the focus. One with an action stays until it is closed or
// its action taken, however long the way to it takes by keyboard; one about a game (`action.slug`)
// gives way to the game's next toast with an action.
// `from` is the control that raised it: by default the one pressed, or the one the keyboard is on;
// null for background work, whose toasts keep their corner unless the focused control is under it.
const toast = (title, body = '', kind = '', action = null, from = document.activeElement) => {
  if (action && action.slug) closeGameToasts(action.slug);
  const box = document.createElement('div');
  box.className = 'toast' + (kind ? ' ' + kind : '');
  if (action && action.slug) box.dataset.slug = action.slug;
  paint(box, html`<div class="tx"><b title="${title}">${title}</b>${body ? html`<div>${body}</div>` : ''}</div>${
    action ? html`<button class="btn sm ${action.cls || 'primary'}" data-toast="act">${action.label}</button>` : ''
  }<button class="btn sm ghost icon" data-toast="close" aria-label="Close">${ic('i-x')}</button>`);
  let timer = null;
  let left = TOAST_MS[kind] || 6000;
  let since = 0;
  let hovered = false;
  // Where the keyboard came from, to go back there when the toast closes under it: that control, or
  // the one in its place when its view was painted meanwhile (Play turned into Repair).
  let cameFrom = null;
  let cameFromMark = null;
  const close = () => {
    clearTimeout(timer);
    const hadFocus = box.contains(document.activeElement);
    box.remove();
    hoveredToasts.delete(box);
    placeToasts();
    if (!hadFocus || !cameFrom) return;
    const shown = (el) => el && el.isConnected && el.getClientRects().length ? el : null;
    const back = shown(cameFrom) || shown(standIn(cameFromMark.root, cameFromMark.mark));
    if (back) back.focus({ preventScroll: true });
  };
  const run = () => {
    if (action || !box.isConnected || timer !== null || hovered || box.contains(document.activeElement)) return;
    since = Date.now();
    timer = setTimeout(close, left);
  };
  const hold = () => {
    if (timer === null) return;
    clearTimeout(timer);
    timer = null;
    left = Math.max(left - (Date.now() - since), TOAST_GRACE_MS);
  };
  box.addEventListener('pointerenter', () => {
    hovered = true;
    hoveredToasts.add(box);
    hold();
  });
  box.addEventListener('pointerleave', () => {
    hovered = false;
    hoveredToasts.delete(box);
    run();
    placeToastsSoon();
  });
  box.addEventListener('focusin', (event) => {
    if (!box.contains(event.relatedTarget) && event.relatedTarget instanceof HTMLElement) {
      cameFrom = event.relatedTarget;
      cameFromMark = { mark: markOf(cameFrom), root: cameFrom.closest('.view') };
    }
    hold();
  });
  box.addEventListener('focusout', (event) => {
    if (!box.contains(event.relatedTarget)) setTimeout(run, 0);
  });
  toastClosers.set(box, close);
  box.querySelector('[data-toast="close"]').addEventListener('click', close);
  if (action) {
    box.querySelector('[data-toast="act"]').addEventListener('click', () => {
      close();
      action.fn();
    });
  }
  if (from instanceof HTMLElement && from !== document.body && !from.matches('.view') && !from.closest('#toasts') && from.getClientRects().length) {
    toastSources.set(box, { el: from, mark: markOf(from), root: from.closest('.view') });
  }
  $('#toasts').append(box);
  placeToasts();
  run();
  return box;
};

/* ---------- error reporting ---------- */

const uiLog = (msg) => {
  try {
    invoke('ui_log', { msg: String(msg) }).catch(() => {});
  } catch {
    // Nothing to report a failed report to.
  }
};

// Offline mode logs the first time the page reaches a moment the benchmarks time, at its next frame.
const timedMoments = new Set();
const markMoment = (moment) => {
  if (!S.boot || S.boot.fixtures !== true || timedMoments.has(moment)) return;
  timedMoments.add(moment);
  requestAnimationFrame(() => uiLog(`${moment} ${Math.round(performance.now())}ms after navigation start`));
};

/* ---------- records ---------- */

const remember = (games) => {
  if (!Array.isArray(games)) return;
  for (const game of games) if (game && game.slug) S.summaries.set(game.slug, game);
};

const libEntries = () => (S.library && Array.isArray(S.library.games) ? S.library.games : []);
const libEntry = (slug) => libEntries().find((entry) => entry && entry.game && entry.game.slug === slug);

// Games added to the library after an install while signed in, once the store accepted them: in
// the library for the page until a fetched library lists them.
const addedToLibrary = new Set();
// The toast saying a game could not be added to the library: it goes once the game is added after all.
const addRefusals = new Map();
const addedAfterAll = (slug) => {
  closeToast(addRefusals.get(slug));
  addRefusals.delete(slug);
};

const inLibrary = (slug) => Boolean(libEntry(slug)) || (S.games.get(slug) || {}).in_library === true || addedToLibrary.has(slug);

const infoFor = (slug) => {
  if (S.games.has(slug)) return S.games.get(slug);
  const entry = libEntry(slug);
  if (entry) return { ...entry.game, _dl: entry._dl, latest: entry.latest };
  return S.summaries.get(slug) || null;
};

const sameJson = (a, b) => JSON.stringify(a) === JSON.stringify(b);

/* ---------- game status and action buttons ---------- */

const activeDownload = (slug) => {
  const entry = S.downloads.get(slug);
  return entry && ACTIVE.has(entry.phase) ? entry : null;
};

const pctOf = (entry) => (entry && entry.total ? Math.floor((entry.downloaded * 100) / entry.total) : 0);

const phaseLabel = (entry) => {
  const pct = pctOf(entry);
  switch (entry.phase) {
    case 'queued': return 'Queued';
    case 'paused': return `Paused ${pct}%`;
    case 'verifying': return 'Verifying...';
    case 'installing': return 'Installing...';
    default: return `Downloading ${pct}%`;
  }
};

const platformName = () => OS_NAME[S.boot && S.boot.platform] || (S.boot && S.boot.platform) || 'this computer';

const actionFor = (slug, info) => {
  if (S.running.has(slug)) return { kind: 'running', label: 'Running', cls: 'teal', icon: '', sub: S.deferred.has(slug) ? 'Update waits until it closes' : '', disabled: true };
  const download = activeDownload(slug);
  if (download) return { kind: 'progress', d: download };
  if (S.unplugged.has(slug)) return { kind: 'uninstall', label: 'Uninstall', cls: 'danger', icon: 'i-trash', sub: '', disabled: false };
  if (S.installed.has(slug)) {
    if (S.updates.has(slug)) return { kind: 'update', label: 'Update', cls: 'primary', icon: 'i-up', sub: '', disabled: false };
    if (S.partway.has(slug)) {
      const busy = repairUnderWay(slug);
      return { kind: 'repair', label: busy ? 'Repairing...' : 'Repair', cls: 'primary', icon: busy ? '' : 'i-refresh', sub: '', disabled: busy };
    }
    return { kind: 'play', label: 'Play', cls: 'primary', icon: 'i-play', sub: '', disabled: false };
  }
  const install = (sub) => ({ kind: 'install', label: 'Install', cls: 'primary', icon: 'i-download', sub, disabled: false });
  const web = { kind: 'web', label: 'Play in browser', cls: 'teal', icon: 'i-play', sub: '', disabled: false };
  const android = { kind: 'android', label: 'Get it on Android', cls: '', icon: 'i-ext', sub: '', disabled: false };
  const dl = info && info._dl;
  if (dl) {
    if (dl.build) return install(fmtBytes(dl.build.size));
    if (dl.web) return web;
    if (dl.android) return android;
    return { kind: 'none', label: `Not available on ${platformName()}`, cls: '', icon: '', sub: '', disabled: true };
  }
  const platforms = info && Array.isArray(info.platforms) ? info.platforms : [];
  if (S.boot && platforms.includes(S.boot.platform)) return install('');
  if (info && info.playable_in_browser) return web;
  if (platforms.includes('android')) return android;
  return { kind: 'game', label: 'View game', cls: '', icon: '', sub: '', disabled: false };
};

// A running game's button keeps the focus of the Play that was pressed, and a repair's that of the
// Repair pressed: they are marked disabled rather than made so.
const disabledAttribute = (action) => {
  if (!action.disabled) return html``;
  return action.kind === 'running' || action.kind === 'repair' ? html` aria-disabled="true"` : html` disabled`;
};

const actionButton = (slug, info, size = '') => {
  const action = actionFor(slug, info);
  const sizeClass = size ? ' ' + size : '';
  if (action.kind === 'progress') {
    const d = action.d;
    return html`<button class="btn act progress${sizeClass}" data-slot="act" data-slug="${slug}" data-size="${size}" data-kind="progress" data-act="dl-toggle" title="${d.phase === 'paused' ? 'Resume' : 'Pause'}"><span class="fill" style="width: ${pctOf(d)}%"></span><span class="lbl">${phaseLabel(d)}</span></button>`;
  }
  const cls = action.cls ? ' ' + action.cls : '';
  const act = action.kind === 'running' || action.kind === 'none' ? '' : action.kind;
  return html`<button class="btn act${cls}${sizeClass}" data-slot="act" data-slug="${slug}" data-size="${size}" data-kind="${action.kind}"${act ? html` data-act="${act}"` : ''}${disabledAttribute(action)}>${action.icon ? ic(action.icon) : ''}${action.sub ? html`<span class="stack"><span class="lbl">${action.label}</span><small>${action.sub}</small></span>` : html`<span class="lbl">${action.label}</span>`}</button>`;
};

const badgeInner = (slug) => {
  if (S.running.has(slug)) return html`<span class="badge dl">Running</span>`;
  const download = activeDownload(slug);
  if (download) return html`<span class="badge dl">${download.phase === 'paused' ? 'Paused' : 'Downloading'}</span>`;
  if (S.updates.has(slug)) return html`<span class="badge upd">Update</span>`;
  if (S.installed.has(slug)) return html`<span class="badge inst">Installed</span>`;
  return html``;
};

const fromMarkup = (markup) => {
  const holder = document.createElement('div');
  paint(holder, markup);
  return holder.firstElementChild;
};

// Changes a label's text in its own text node: WebKit drops a click whose press and release land
// on different nodes, and replacing the node under the pointer while progress ticks loses the press.
const setText = (element, text) => {
  const node = element.firstChild;
  if (node && node.nodeType === Node.TEXT_NODE && !node.nextSibling) {
    if (node.data !== text) node.data = text;
  } else {
    element.textContent = text;
  }
};

// Where the keyboard is in a part about to be painted again, to find the control that takes the
// pressed one's place: the game's main action, or the control with the same action and target.
const focusMark = (root) => {
  const el = document.activeElement;
  if (!root || !el || el === root || !root.contains(el)) return null;
  return markOf(el);
};

// What names a control across a paint: its action and what it acts on, or the field it is.
const markOf = (el) => {
  if (el.matches('[data-slot="act"]')) return { slot: true, slug: el.dataset.slug || '' };
  const d = el.dataset;
  const rest = [d.i, d.tag, d.sort, d.view, d.v, d.dir, d.change, el.id, el.getAttribute('name'), el.form && el.form.id];
  return { act: d.act || '', slug: d.slug || '', rest: rest.map((part) => part || '').join('\n') };
};

// Controls that take each other's place when a part is painted again.
const TWIN_ACTS = {
  'lib-add': 'lib-remove', 'lib-remove': 'lib-add', signin: 'signout', signout: 'signin',
  'launcher-check': 'launcher-install', 'launcher-install': 'launcher-check', 'reset-dir': 'pick-dir',
};

// The controls of a list that bear the mark: the game's main action, or the same action on the same target.
const marked = (controls, mark, act = mark.act) => controls.filter((el) => {
  if (mark.slot) return el.matches('[data-slot="act"]') && (el.dataset.slug || '') === mark.slug;
  const other = markOf(el);
  return !other.slot && other.act === act && other.slug === mark.slug && other.rest === mark.rest;
});

// The control in the root that stands where the marked one stood: the same one painted again, else its
// twin. A mark that counts which of its like it was (a game has a card in several rows) finds that one.
const standIn = (root, mark) => {
  if (!root || !mark) return null;
  const controls = focusablesIn(root);
  const nth = (list) => list[mark.nth || 0] || list[0] || null;
  if (mark.slot) return nth(marked(controls, mark));
  if (!mark.act && !mark.rest.replace(/\n/g, '')) return null;
  const twin = TWIN_ACTS[mark.act];
  return nth(marked(controls, mark)) || (twin && nth(marked(controls, mark, twin))) || null;
};

const restoreFocus = (root, mark) => {
  if (!root || !mark) return;
  const controls = focusablesIn(root);
  // Else the same game's main action; a view of its own takes the focus when nothing of the game is left.
  const next = standIn(root, mark) || controls.find((el) => el.matches('[data-slot="act"]') && (el.dataset.slug || '') === mark.slug)
    || (root.matches('.view') ? root : controls[0]);
  if (next) next.focus({ preventScroll: true });
};

const refreshSlug = (slug) => {
  if (!slug) return;
  for (const element of $$(`[data-slot][data-slug="${CSS.escape(slug)}"]`)) {
    switch (element.dataset.slot) {
      case 'act': {
        const info = infoFor(slug);
        const action = actionFor(slug, info);
        if (action.kind === 'progress' && element.dataset.kind === 'progress') {
          // Same element: a click under the pointer must not land on a replaced button.
          const fill = element.querySelector('.fill');
          if (fill) fill.style.width = `${pctOf(action.d)}%`;
          const label = element.querySelector('.lbl');
          if (label) setText(label, phaseLabel(action.d));
          element.title = action.d.phase === 'paused' ? 'Resume' : 'Pause';
        } else {
          const fresh = fromMarkup(actionButton(slug, info, element.dataset.size || ''));
          const hadFocus = element === document.activeElement;
          element.replaceWith(fresh);
          if (hadFocus) fresh.focus({ preventScroll: true });
        }
        break;
      }
      case 'badge':
        paint(element, badgeInner(slug));
        break;
      case 'libstatus': {
        const status = libStatus(slug);
        element.className = 'st' + (status.c ? ' ' + status.c : '');
        element.textContent = status.t;
        break;
      }
      case 'libtools': {
        // The keyboard stays on the same tool, or the one in its place, when the row is painted again.
        const mark = focusMark(element);
        paint(element, libTools(slug));
        restoreFocus(element, mark);
        break;
      }
      default:
        break;
    }
  }
};

// The last "Check now" failed: until a check answers, the settings do not say the games are up to date.
let gameCheckFailed = false;

const gameUpdatesText = () => {
  const n = S.updates.size;
  if (n) return `${countText(n, 'update', 'updates')} available`;
  return gameCheckFailed ? "Couldn't check for updates." : 'All installed games are up to date.';
};

const updateCounts = () => {
  let count = 0;
  for (const slug of S.updates.keys()) if (S.installed.has(slug)) count++;
  const pill = $('#upd-count');
  pill.textContent = String(count);
  pill.hidden = count === 0;
  // Only the line changes, so what is typed in the settings stays.
  const status = $('#game-updates-status');
  if (status) status.textContent = gameUpdatesText();
};

/* ---------- dialogs ---------- */

// An open dialog (the sign-in modal, the screenshot viewer) keeps the keyboard focus inside it and
// gives it back to the control that opened it when it closes.
const dialogOpeners = new Map();

const FOCUSABLE = 'button, a[href], input, select, textarea, summary, [tabindex]:not([tabindex="-1"])';
const focusablesIn = (root) => $$(FOCUSABLE, root).filter((el) => !el.disabled && el.getClientRects().length && !el.closest('[inert]'));

const openDialog = (box) => {
  if (box.hidden) dialogOpeners.set(box.id, document.activeElement);
  box.hidden = false;
};

// The focus goes back before the box hides: WebKit rings a control that takes the focus from a
// ringed one, not one that takes it from nowhere.
const closeDialog = (box) => {
  const hadFocus = box.contains(document.activeElement) || document.activeElement === document.body;
  const opener = dialogOpeners.get(box.id);
  dialogOpeners.delete(box.id);
  if (hadFocus && opener) {
    // The view was painted again while the dialog was open (a sign-in redraws it): the control in
    // the opener's place, or the view.
    const view = $('#v-' + S.view);
    const back = opener.isConnected && opener.getClientRects().length ? opener : standIn(view, markOf(opener)) || view;
    back.focus({ preventScroll: true });
  }
  box.hidden = true;
};

// The box whose controls Tab goes round: a dialog, or else an open menu or panel.
const openDialogBox = () => [$('#lightbox'), $('#modal'), $('#menu'), $('#dlpanel')].find((box) => !box.hidden) || null;

// Tab and Shift+Tab go round the dialog's controls instead of reaching the page behind it. The
// page moves the focus itself: an engine that does not know the key as Tab would not move it.
const keepTabInDialog = (event) => {
  const box = openDialogBox();
  if (!box) return;
  event.preventDefault();
  const controls = focusablesIn(box);
  if (!controls.length) return;
  const el = document.activeElement;
  const n = controls.length;
  const at = controls.indexOf(el);
  let next = event.shiftKey ? n - 1 : 0;
  if (at >= 0) {
    next = (at + (event.shiftKey ? -1 : 1) + n) % n;
  } else if (el && el !== box && box.contains(el)) {
    // From a part that is no control (a download's entry): on to the controls after it, or back.
    const after = controls.findIndex((c) => el.compareDocumentPosition(c) & Node.DOCUMENT_POSITION_FOLLOWING);
    next = event.shiftKey ? ((after < 0 ? n : after) - 1 + n) % n : Math.max(after, 0);
  }
  controls[next].focus();
};

/* ---------- views and navigation ---------- */

// The account menu and the downloads panel take the keyboard when they open and give it back to
// the control that opened them when they close with it inside.
const popoverOpeners = new Map();

const openPopover = (box, opener) => {
  box.hidden = false;
  popoverOpeners.set(box.id, opener);
  (focusablesIn(box)[0] || box).focus({ preventScroll: true });
};

const closePopover = (box) => {
  const hadFocus = !box.hidden && box.contains(document.activeElement);
  const opener = popoverOpeners.get(box.id);
  popoverOpeners.delete(box.id);
  if (hadFocus) {
    // The bar that opened the panel hides with the last download: the header's button stands in.
    // As for a dialog, the focus goes back before the box hides.
    const back = [opener, box.id === 'dlpanel' ? $('#dl-btn') : null].find((el) => el && el.isConnected && el.getClientRects().length);
    if (back) back.focus({ preventScroll: true });
  }
  box.hidden = true;
  if (box.id === 'dlpanel') $('#dl-btn').classList.remove('active');
};

const closePopovers = () => {
  closePopover($('#menu'));
  closePopover($('#dlpanel'));
};

const show = (view) => {
  const changed = S.view !== view;
  S.view = view;
  for (const name of VIEWS) $('#v-' + name).hidden = name !== view;
  const tab = view === 'library' ? 'library' : view === 'settings' ? 'settings' : 'store';
  for (const element of $$('[data-tab]')) element.classList.toggle('active', element.dataset.tab === tab);
  closePopovers();
  if (changed) enterView(view);
  // Rows measured while the store was hidden have no width: measure them again.
  if (view === 'store') syncScrollButtons();
};

// A new view takes the keyboard, so the next Tab starts in it rather than at the top of the page;
// a field being typed in (the search) or an open dialog keeps it.
const enterView = (view) => {
  const el = document.activeElement;
  if (openDialogBox() || (inEditable(el) && !el.closest('#main'))) return;
  $('#v-' + view).focus({ preventScroll: true });
};

// Going back, the keyboard returns to the control that opened the view it left. A view painted later
// (the catalog, a game page still being read) is waited for until its first paint; a key, a press or a
// wheel of the user's ends the wait, and so does the user moving the focus. The focus given back never
// scrolls the view: a control out of sight stays where it is.
let focusReturn = null;

// Painted: the view shows its content now, so a control not found there is not waited for any longer.
const returnFocus = (painted = true) => {
  if (!focusReturn || focusReturn.view !== S.view) return;
  const section = $('#v-' + S.view);
  const el = document.activeElement;
  // A control that kept the focus through the change of view (the search field) is no move of the user's.
  const moved = el && el !== section && el !== document.body && el !== focusReturn.kept;
  const shown = moved ? null : standIn(document.body, focusReturn.mark);
  if (shown) shown.focus({ preventScroll: true });
  if (moved || shown || painted) focusReturn = null;
};

const dropFocusReturn = () => {
  focusReturn = null;
};

// The mark of the control the keyboard is on as a view is left, to come back to; the history keeps
// the mark alone, as the element would keep its whole view alive.
const openerHere = () => {
  const el = document.activeElement;
  if (!el || el === document.body || el.matches('.view')) return null;
  const mark = markOf(el);
  return { ...mark, nth: Math.max(0, marked(focusablesIn(document.body), mark).indexOf(el)) };
};

const browseCopy = () => ({ ...S.browse, games: [] });

// Opens a view. `opts.query` changes the catalog's query once the place left is saved as it was.
const go = (view, opts = {}, push = true) => {
  // A search still waiting for the typing to stop would replace the view this goes to.
  searchSoon.cancel();
  // The viewer shows the pictures of the game on screen: no other view or game opens under it.
  if (lightboxOpen()) closeLightbox();
  if (push) {
    focusReturn = null;
    const top = S.stack[S.stack.length - 1];
    const sameGame = view === 'game' && S.view === 'game' && opts.slug === S.gameSlug;
    const topIsHere = top && top.view === 'game' && top.slug === S.gameSlug;
    if (!(sameGame && topIsHere)) {
      S.stack.push({ view: S.view, slug: S.gameSlug, browse: browseCopy(), mark: openerHere() });
      if (S.stack.length > HISTORY_LIMIT) S.stack.shift();
    }
  }
  if (opts.query) opts.query(S.browse);
  switch (view) {
    case 'game':
      openGame(opts.slug);
      break;
    case 'browse':
      show('browse');
      loadBrowse(true);
      break;
    case 'library':
      show('library');
      renderLibrary();
      refreshLibrary();
      break;
    case 'settings':
      show('settings');
      renderSettings();
      break;
    default:
      show('store');
  }
  showSearchOfView();
};

// The search field reads the search of the view shown: the catalog's query, and nothing on a view that
// shows no search (a tab, a game page), whichever way the view was reached. Text that only differs by
// blanks at its ends is the query itself, being typed: it is left as it is.
const showSearchOfView = () => {
  const field = $('#q');
  const query = S.view === 'browse' ? S.browse.q : '';
  if (field.value.trim() !== query) field.value = query;
};

const back = () => {
  for (;;) {
    const entry = S.stack.pop();
    if (!entry) {
      go('store', {}, false);
      clearSearch();
      return;
    }
    if (entry.view === 'game' && S.view === 'game' && entry.slug === S.gameSlug) continue;
    if (entry.view === 'browse' && entry.browse) {
      const saved = entry.browse;
      Object.assign(S.browse, {
        q: saved.q, tag: saved.tag, platform: saved.platform, sort: saved.sort,
        page: saved.page, pages: saved.pages, total: saved.total,
      });
      $('#q').value = saved.q;
    }
    focusReturn = entry.mark ? { view: entry.view, mark: entry.mark, kept: document.activeElement } : null;
    go(entry.view, { slug: entry.slug }, false);
    // The search field reads the query of the results shown, and nothing where none are.
    if (S.view !== 'browse') clearSearch();
    // The catalog and the game page end the wait with their own first paint; the others are painted by now.
    if (S.view !== 'browse' && S.view !== 'game') returnFocus();
    return;
  }
};

/* ---------- store front ---------- */

let heroIndex = 0;
let heroTimer = null;
let heroCount = 0;
// The pointer rests on the hero. Kept by the page rather than read from :hover, which WebKitGTK
// leaves set when the window is minimised with the pointer there and restored with it elsewhere;
// the hero's class "hovered" shows its arrows by the same account.
let heroHovered = false;

const setHeroHovered = (on) => {
  heroHovered = on;
  const hero = $('#hero');
  if (hero) hero.classList.toggle('hovered', on);
};

const featuredOf = (home) => {
  const list = Array.isArray(home.featured) && home.featured.length ? home.featured : home.popular || [];
  return Array.isArray(list) ? list.slice(0, 6) : [];
};

const ratingSpan = (rating) => {
  if (!rating || !rating.total) return html``;
  const info = ratingInfo(rating);
  return html`<span class="${info.c}" title="${rating.positive} of ${rating.total} positive">${rating.percent}% ${info.t.toLowerCase()}</span>`;
};

const card = (game) => html`<a class="card" data-act="game" data-slug="${game.slug}" style="--acc: ${safeColor(game.accent)}" tabindex="0"><div class="cv">${imgTag(game.cover_url || game.header_url)}<div class="badge-slot" data-slot="badge" data-slug="${game.slug}">${badgeInner(game.slug)}</div></div><div class="ct" title="${game.title}">${game.title}</div><div class="cm"><span>${game.creator && game.creator.display_name}</span>${platIcons(game.platforms, game.playable_in_browser)}</div></a>`;

const ROWS = [
  { key: 'new', title: 'New & noteworthy', sort: 'new' },
  { key: 'updated', title: 'Recently updated', sort: 'updated' },
  { key: 'popular', title: 'Popular', sort: 'popular' },
  { key: 'browser', title: 'Play in your browser', web: true },
];

// Slides that are not shown are inert: their buttons take no focus and no clicks.
const heroSlide = (game, index) => html`<article class="slide${index === heroIndex ? ' on' : ''}"${index === heroIndex ? '' : html` inert`} style="--acc: ${safeColor(game.accent)}" data-act="game" data-slug="${game.slug}">${
  imgTag(game.header_url || game.cover_url, index === 0 ? html` fetchpriority="high"` : html``, index !== 0, 'bg')
}<div class="shade"></div><div class="txt"><div class="eyebrow">Featured</div><h2>${game.title}</h2><div class="tagline">${game.tagline}</div><div class="meta"><span>${game.creator && game.creator.display_name}</span>${ratingSpan(game.rating)}${platIcons(game.platforms, game.playable_in_browser)}</div><div class="actions">${actionButton(game.slug, infoFor(game.slug) || game, 'lg')}<button class="btn lg ghost" data-act="game" data-slug="${game.slug}">Details</button></div></div></article>`;

const renderStore = () => {
  const home = S.home;
  if (!home) return;
  for (const key of ['featured', 'new', 'updated', 'popular', 'browser']) remember(home[key]);
  const featured = featuredOf(home);
  if (heroIndex >= featured.length) heroIndex = 0;
  const hero = featured.length
    ? html`<div class="hero${heroHovered ? ' hovered' : ''}" id="hero">${featured.map(heroSlide)}${featured.length > 1 ? html`<button class="hero-nav prev" data-act="hero-step" data-dir="-1" aria-label="Previous">${ic('i-left')}</button><button class="hero-nav next" data-act="hero-step" data-dir="1" aria-label="Next">${ic('i-right')}</button><div class="dots">${featured.map((_, i) => html`<button class="${i === heroIndex ? 'on' : ''}" data-act="hero-go" data-i="${i}" aria-label="Slide ${i + 1}"></button>`)}</div>` : ''}</div>`
    : html``;
  const tags = Array.isArray(home.tags) ? home.tags : [];
  const chips = tags.length
    ? html`<div class="chips">${tags.slice(0, 12).map((t) => html`<button class="chip" data-act="browse-tag" data-tag="${t.tag}">${t.tag} <i>${t.count}</i></button>`)}<button class="chip" data-act="browse-sort" data-sort="popular">All games</button></div>`
    : html``;
  const rows = ROWS.filter((row) => Array.isArray(home[row.key]) && home[row.key].length).map((row) => html`<section class="row"><div class="row-head"><h3>${row.title}</h3>${row.web ? html`<button class="link" data-act="browse-web">See all</button>` : html`<button class="link" data-act="browse-sort" data-sort="${row.sort}">See all</button>`}</div><div class="row-body"><button class="sc-btn l" data-act="scroll" data-dir="-1" aria-label="Scroll left">${ic('i-left')}</button><div class="scroller">${home[row.key].map(card)}</div><button class="sc-btn r" data-act="scroll" data-dir="1" aria-label="Scroll right">${ic('i-right')}</button></div></section>`);
  paint($('#v-store'), html`<div class="wrap">${hero}${home.announcement ? html`<div class="notice">${home.announcement}</div>` : ''}${chips}${rows}</div>`);
  syncScrollButtons();
  returnFocus();
  if (featured.length || rows.length) markMoment('content painted');
  startHero(featured.length);
};

// A row's scroll buttons show only where the row can move: none to the left at its start.
const syncRowButtons = (scroller) => {
  const body = scroller.parentElement;
  const left = $('.sc-btn.l', body);
  const right = $('.sc-btn.r', body);
  if (!left || !right) return;
  // Snapping may rest the row a few pixels in (its padding): that is still its start.
  const end = scroller.scrollWidth - scroller.clientWidth;
  left.hidden = scroller.scrollLeft <= 4;
  right.hidden = scroller.scrollLeft >= end - 4;
};
const syncScrollButtons = () => $$('#v-store .row-body > .scroller').forEach(syncRowButtons);

// A focused card or thumbnail is brought wholly into its row: engines leave a control that is
// partly in view where it is, and a snapping row may pull a position between cards back. So the
// row moves the least it must, to a place where it would rest anyway.
const revealInRow = (el) => {
  const row = el.parentElement;
  if (!row || row.scrollWidth <= row.clientWidth + 1) return;
  const edge = row.getBoundingClientRect().left + row.clientLeft;
  const at = (node) => row.scrollLeft + node.getBoundingClientRect().left - edge;
  const start = at(el);
  const end = start + el.getBoundingClientRect().width;
  const max = row.scrollWidth - row.clientWidth;
  const now = row.scrollLeft;
  if (start >= now - 0.5 && end <= now + row.clientWidth + 0.5) return;
  const snaps = getComputedStyle(row).scrollSnapType !== 'none';
  let left;
  if (start < now) {
    left = snaps ? start : start - 4;
  } else {
    const least = end - row.clientWidth;
    left = snaps ? Math.min(...Array.from(row.children, at).filter((p) => p >= least - 0.5), max) : least + 4;
  }
  row.scrollTo({ left: Math.max(0, Math.min(left, max)), behavior: 'instant' });
};

const startHero = (count) => {
  clearInterval(heroTimer);
  heroTimer = null;
  heroCount = count;
  if (count < 2) return;
  heroTimer = setInterval(() => {
    const hero = $('#hero');
    if (!hero || S.view !== 'store' || heroHovered || hero.contains(document.activeElement) || document.hidden) return;
    heroGo(heroIndex + 1);
    markMoment('hero slide changed');
  }, 7000);
};

const heroGo = (i) => {
  const slides = $$('#hero .slide');
  if (!slides.length) return;
  heroIndex = ((i % slides.length) + slides.length) % slides.length;
  slides.forEach((slide, k) => {
    slide.classList.toggle('on', k === heroIndex);
    slide.inert = k !== heroIndex;
  });
  $$('#hero .dots button').forEach((dot, k) => dot.classList.toggle('on', k === heroIndex));
  const image = slides[heroIndex].querySelector('img');
  if (image) image.removeAttribute('loading');
};

const refreshHome = async () => {
  try {
    const home = await invoke('api_home');
    const changed = !sameJson(home, S.home);
    S.home = home;
    if (changed) renderStore();
  } catch (error) {
    if (S.home) return;
    const heading = "Can't reach Tolvane Games";
    const message = errMsg(error);
    // A message that only says the heading again is left out.
    const repeats = message.toLowerCase().startsWith(heading.toLowerCase());
    paint($('#v-store'), html`<div class="wrap"><div class="empty"><h3>${heading}</h3>${repeats ? '' : html`<div>${message}</div>`}<button class="btn" data-act="retry-home">${ic('i-refresh')}Try again</button></div></div>`);
  }
};

/* ---------- catalog ---------- */

const SORTS = [['popular', 'Most popular'], ['new', 'Newest'], ['updated', 'Recently updated'], ['rating', 'Top rated'], ['title', 'A to Z']];
const PLATFORMS = [['', 'All platforms'], ['windows', 'Windows'], ['macos', 'macOS'], ['linux', 'Linux'], ['web', 'Browser'], ['android', 'Android'], ['gba', 'Game Boy Advance']];

const browseTitle = () => {
  const b = S.browse;
  if (b.q) return `Results for "${b.q}"`;
  if (b.tag) return `${b.tag.charAt(0).toUpperCase()}${b.tag.slice(1)} games`;
  return 'All games';
};

// A search, a tag or a platform narrows the catalog; the sort only orders it.
const browseFiltered = () => Boolean(S.browse.q || S.browse.tag || S.browse.platform);

const options = (list, current) => list.map(([value, label]) => html`<option value="${value}"${value === current ? html` selected` : ''}>${label}</option>`);

let browseObserver = null;
// The latest load's failure while no games are held: the view shows it with "Try again".
let browseError = '';
// A failed next page waits before the end marker is watched again, so a failing store is not asked in a loop.
const browseRetry = { delay: 0, timer: null, waiting: false, scrollTop: 0 };

const observeSentinel = () => {
  if (!browseObserver || browseRetry.waiting) return;
  browseObserver.disconnect();
  const sentinel = $('#sentinel');
  if (sentinel) browseObserver.observe(sentinel);
};

const releaseRetry = () => {
  clearTimeout(browseRetry.timer);
  browseRetry.timer = null;
  browseRetry.waiting = false;
  observeSentinel();
};

const holdRetry = () => {
  browseRetry.delay = browseRetry.delay ? Math.min(browseRetry.delay * 2, 30000) : 2000;
  browseRetry.waiting = true;
  browseRetry.scrollTop = $('#v-browse').scrollTop;
  if (browseObserver) browseObserver.disconnect();
  clearTimeout(browseRetry.timer);
  browseRetry.timer = setTimeout(releaseRetry, browseRetry.delay);
};

const renderBrowse = () => {
  const b = S.browse;
  const tags = S.home && Array.isArray(S.home.tags) ? S.home.tags.slice(0, 14) : [];
  let body;
  if (b.loading && !b.games.length) {
    body = html`<div class="grid">${Array.from({ length: 12 }, () => html`<div><div class="sk sk-card"></div><div class="sk sk-line"></div></div>`)}</div>`;
  } else if (!b.games.length && browseError) {
    body = html`<div class="empty"><h3>Couldn't load games</h3><div>${browseError}</div><button class="btn" data-act="retry-browse">${ic('i-refresh')}Try again</button></div>`;
  } else if (!b.games.length) {
    body = html`<div class="empty"><h3>No games found</h3><div>Try a different search or tag.</div></div>`;
  } else {
    body = html`<div class="chunks" id="browse-grid">${gridChunks(b.games)}</div>${b.page < b.pages ? html`<div class="sentinel" id="sentinel"></div>` : ''}`;
  }
  // A chip, a select or "Try again" pressed here is painted again: the keyboard stays on it.
  const mark = focusMark($('#v-browse'));
  paint($('#v-browse'), html`<div class="wrap browse"><div class="browse-head"><button class="btn sm ghost" data-act="back">${ic('i-left')}Back</button><h2>${browseTitle()}</h2>${b.total ? html`<span class="muted small count">${countText(b.total, 'game', 'games')}</span>` : ''}<div class="sel"><select class="select" data-change="browse-platform" aria-label="Platform">${options(PLATFORMS, b.platform)}</select><select class="select" data-change="browse-sort" aria-label="Sort">${options(SORTS, b.sort)}</select></div></div>${tags.length ? html`<div class="chips">${browseFiltered() ? html`<button class="chip" data-act="browse-clear">Clear filters</button>` : ''}${tags.map((t) => html`<button class="chip${t.tag === b.tag ? ' on' : ''}" data-act="browse-tag" data-tag="${t.tag}">${t.tag}</button>`)}</div>` : ''}${body}</div>`);
  restoreFocus($('#v-browse'), mark);
  // The placeholders are no paint of the catalog's content: the wait for the opener goes on.
  returnFocus(!(b.loading && !b.games.length));
  observeSentinel();
};

// The catalog grid is a column of grids of CHUNK cards each, so the browser can skip laying out and
// painting the chunks off screen (content-visibility) without deciding it for every card. 420 cards
// fill whole rows at any column count from 1 to 7 (the widest page has 7), so the chunks line up as
// one grid.
const CHUNK = 420;
const gridChunks = (games) => {
  const chunks = [];
  for (let i = 0; i < games.length; i += CHUNK) chunks.push(html`<div class="grid chunk">${games.slice(i, i + CHUNK).map(card)}</div>`);
  return chunks;
};

// A next page adds its cards to the grid: rendering the whole grid again costs more with every page.
// The last chunk is filled up first. False when there is no grid to add to.
const appendBrowse = (games) => {
  const b = S.browse;
  const grid = $('#browse-grid');
  const count = $('#v-browse .browse-head .count');
  if (!grid || !count || !b.total) return false;
  const last = grid.lastElementChild;
  const room = last ? CHUNK - last.childElementCount : 0;
  if (last && room > 0) paintEnd(last, html`${games.slice(0, room).map(card)}`);
  if (games.length > room) paintEnd(grid, html`${gridChunks(games.slice(room))}`);
  count.textContent = countText(b.total, 'game', 'games');
  const sentinel = $('#sentinel');
  if (b.page >= b.pages) {
    if (sentinel) sentinel.remove();
  } else if (!sentinel) {
    grid.insertAdjacentElement('afterend', Object.assign(document.createElement('div'), { className: 'sentinel', id: 'sentinel' }));
  }
  // Watching again reports the marker at once when it is still within reach.
  observeSentinel();
  return true;
};

const loadBrowse = async (reset) => {
  const b = S.browse;
  if (!reset && (b.loading || b.page >= b.pages)) return;
  const token = ++b.token;
  const page = reset ? 1 : b.page + 1;
  const query = { q: b.q, tag: b.tag, platform: b.platform, sort: b.sort, page };
  b.loading = true;
  if (reset) {
    releaseRetry();
    browseRetry.delay = 0;
    $('#v-browse').scrollTop = 0;
    b.games = [];
    b.total = 0;
    browseError = '';
    let cached = null;
    try {
      cached = await invoke('api_catalog', { ...query, cached: true });
    } catch {
      cached = null;
    }
    if (token !== b.token) return;
    if (cached && Array.isArray(cached.games)) {
      remember(cached.games);
      Object.assign(b, { games: cached.games, page: 1, pages: cached.pages, total: cached.total });
    }
    renderBrowse();
  }
  let added = [];
  try {
    const answer = await invoke('api_catalog', query);
    if (token !== b.token) return;
    const games = Array.isArray(answer.games) ? answer.games : [];
    remember(games);
    if (page === 1) b.games = games;
    else {
      b.games = b.games.concat(games);
      added = games;
    }
    Object.assign(b, { page: answer.page, pages: answer.pages, total: answer.total });
    browseRetry.delay = 0;
  } catch (error) {
    if (token !== b.token) return;
    // The view shows the failure with "Try again"; a toast would only say it twice.
    if (!b.games.length) browseError = errMsg(error);
    else holdRetry();
  }
  if (token !== b.token) return;
  b.loading = false;
  if (page === 1 || !appendBrowse(added)) renderBrowse();
};

const searchNow = () => {
  searchSoon.cancel();
  const b = S.browse;
  const text = $('#q').value.trim();
  const query = (browse) => {
    browse.q = text;
    browse.tag = '';
  };
  if (S.view !== 'browse') {
    if (text) go('browse', { query });
    else b.q = '';
  } else if (b.q || (!text && !b.tag)) {
    // Typing on refines the search shown, in place.
    query(b);
    loadBrowse(true);
  } else {
    // A search from a tag's catalog is a step of its own: Back comes to the tag again.
    go('browse', { query });
  }
};
const searchSoon = debounce(searchNow, 220);

const clearSearch = () => {
  S.browse.q = '';
  $('#q').value = '';
};

/* ---------- game page ---------- */

const openGame = async (slug) => {
  if (!slug) return;
  const already = S.view === 'game' && S.gameSlug === slug;
  S.gameSlug = slug;
  show('game');
  if (!already) $('#v-game').scrollTop = 0;
  if (!S.games.has(slug)) {
    let cached = null;
    try {
      cached = await invoke('cache_get', { key: 'game-' + slug });
    } catch {
      cached = null;
    }
    if (cached && S.gameSlug === slug && !S.games.has(slug)) S.games.set(slug, cached);
  }
  if (S.gameSlug !== slug || S.view !== 'game') return;
  const held = S.games.get(slug);
  renderGame(slug, held || S.summaries.get(slug) || { slug, title: '' }, !held);
  try {
    const game = await invoke('api_game', { slug });
    const before = S.games.get(slug);
    S.games.set(slug, game);
    remember([game]);
    if (!sameJson(game, before) && S.gameSlug === slug && S.view === 'game') renderGame(slug, game, false);
  } catch (error) {
    if (S.gameSlug !== slug || S.view !== 'game' || S.games.has(slug)) return;
    paint($('#v-game'), html`<div class="wrap"><button class="btn sm ghost" data-act="back">${ic('i-left')}Back</button><div class="empty"><h3>${error && error.status === 404 ? 'Game not found' : "Couldn't load this game"}</h3><div>${errMsg(error)}</div></div></div>`);
    returnFocus();
  }
};

const libraryButton = (game) => {
  const owned = (game && game.in_library === true) || inLibrary(game && game.slug);
  return owned
    ? html`<button class="btn lg ghost" data-act="lib-remove" data-slug="${game.slug}" title="Remove from library">${ic('i-check')}In library</button>`
    : html`<button class="btn lg ghost" data-act="lib-add" data-slug="${game.slug}">${ic('i-plus')}Add to library</button>`;
};

// Said beside the control of a game whose disk isn't connected, as the library's list says it.
const awayNote = (slug) => (S.unplugged.has(slug) ? html`<span class="away-note">Disk not connected</span>` : html``);

const detailRow = (label, value) => (value === undefined || value === null || value === '' ? html`` : html`<dt>${label}</dt><dd>${value}</dd>`);

const renderGame = (slug, game, partial) => {
  const acc = safeColor(game.accent);
  const dl = game._dl || null;
  const record = S.installed.get(slug);
  const releases = Array.isArray(game.releases) ? game.releases.slice(0, 8) : [];
  const creator = game.creator || null;
  const shots = Array.isArray(game.screenshots) ? game.screenshots : [];
  const tags = Array.isArray(game.tags) ? game.tags : [];
  const rating = game.rating;
  const info = ratingInfo(rating);

  const head = html`<div class="gd-hero" style="--acc: ${acc}">${imgTag(game.header_url || game.cover_url, html``, false)}<div class="fadeout"></div><button class="back" data-act="back">${ic('i-left')}Back</button><div class="gd-head"><h1>${game.title}</h1>${creator && creator.display_name ? html`<div class="by">by <b>${creator.display_name}</b>${creator.verified ? html`<span title="Verified creator">${ic('i-verified', 'i')}</span>` : ''}</div>` : ''}${game.tagline ? html`<div class="tagline">${game.tagline}</div>` : ''}<div class="actions">${actionButton(slug, game, 'lg')}${awayNote(slug)}${dl && dl.build && dl.web ? html`<button class="btn lg ghost" data-act="web" data-slug="${slug}">${ic('p-web', 'pi')}Play in browser</button>` : ''}${libraryButton({ ...game, slug })}${record && !S.unplugged.has(slug) ? html`<button class="btn lg ghost icon" data-act="folder" data-slug="${slug}" title="Open folder">${ic('i-folder')}</button>` : ''}</div></div></div>`;

  const screenshots = shots.length
    ? html`<div class="shot-main" data-act="lightbox" data-i="0" tabindex="0" role="button" aria-label="View screenshot">${imgTag(shots[0], html` id="shot-main"`, false)}</div>${shots.length > 1 ? html`<div class="thumbs">${shots.map((url, i) => html`<button class="${i === 0 ? 'on' : ''}" data-act="shot" data-i="${i}" aria-label="Screenshot ${i + 1}">${imgTag(url)}</button>`)}</div>` : ''}`
    : html``;
  const about = game.description_html
    ? html`<div class="section-title">About this game</div><div class="prose" data-links>${sanitize(game.description_html)}</div>`
    : partial ? html`<div class="sk sk-line"></div><div class="sk sk-line"></div><div class="sk sk-line" style="width: 35%"></div>` : html``;
  const versions = releases.length
    ? html`<div class="section-title">Versions</div>${releases.map((r, i) => html`<details class="release"${i === 0 ? html` open` : ''}><summary>v${r.version}${i === 0 ? html`<span class="latest-tag">Latest</span>` : ''}${r.channel && r.channel !== 'stable' ? html`<span class="tag">${r.channel}</span>` : ''}<span class="grow"></span><span class="muted small">${fmtDate(r.released_at)}</span></summary>${r.notes_html ? html`<div class="prose" data-links>${sanitize(r.notes_html)}</div>` : html`<p class="muted">No release notes.</p>`}</details>`)}`
    : html``;

  const reviews = rating && rating.total
    ? html`<div><span class="rating-pct">${rating.percent}%</span> <span class="${info.c}">${info.t}</span></div><div class="muted small">${countText(rating.total, 'review', 'reviews')}</div><div class="rating-bar"><div style="width: ${Math.max(0, Math.min(100, Number(rating.percent) || 0))}%"></div></div>`
    : html`<div class="muted">No reviews yet</div>`;
  const version = game.latest_version || (game.latest && game.latest.version);
  const aiTools = Array.isArray(game.ai_tools) && game.ai_tools.length ? game.ai_tools.join(', ') : '';
  const details = html`<dl class="facts">${detailRow('Version', version)}${detailRow('Installed', record && record.version)}${detailRow('Updated', fmtDate(game.updated_at))}${detailRow('Download', dl && dl.build ? fmtBytes(dl.build.size) : '')}${detailRow('Downloads', typeof game.downloads === 'number' ? fmtCount(game.downloads) : '')}<dt>Platforms</dt><dd>${platIcons(game.platforms, game.playable_in_browser)}</dd>${detailRow('Engine', game.engine)}${detailRow('Made with', aiTools)}${game.multiplayer ? detailRow('Players', 'Multiplayer') : ''}${detailRow('Controls', game.controls)}</dl>`;
  const links = html`<div class="links">${game.url ? html`<button data-ext="${game.url}">${ic('i-ext')}View on ${storeHost()}</button>` : ''}${game.website ? html`<button data-ext="${game.website}">${ic('p-web', 'pi')}Website</button>` : ''}${game.github_repo ? html`<button data-ext="${'https://github.com/' + game.github_repo}">${ic('i-ext')}github.com/${game.github_repo}</button>` : ''}</div>`;

  const mark = focusMark($('#v-game'));
  paint($('#v-game'), html`${head}<div class="gd-body"><div class="gd-main">${screenshots}${about}${versions}</div><aside class="side"><div class="side-card"><h4>Reviews</h4>${reviews}</div><div class="side-card"><h4>Details</h4>${details}</div>${tags.length ? html`<div class="side-card"><h4>Tags</h4>${tags.map((t) => html`<button class="tag" data-act="browse-tag" data-tag="${t}">${t}</button>`)}</div>` : ''}<div class="side-card"><h4>Links</h4>${links}</div></aside></div>`);
  restoreFocus($('#v-game'), mark);
  returnFocus();
};

const openLightbox = (i) => {
  const game = S.games.get(S.gameSlug);
  const shots = game && Array.isArray(game.screenshots) ? game.screenshots : [];
  if (!shots.length) return;
  const index = ((i % shots.length) + shots.length) % shots.length;
  const box = $('#lightbox');
  // Stepping paints the viewer again: the focused step button is given back its focus.
  const focused = box.contains(document.activeElement) ? document.activeElement.dataset.dir : null;
  box.dataset.i = String(index);
  paint(box, html`${imgTag(shots[index], html``, false)}${shots.length > 1 ? html`<button class="hero-nav prev" data-act="lb-step" data-dir="-1" aria-label="Previous">${ic('i-left')}</button><button class="hero-nav next" data-act="lb-step" data-dir="1" aria-label="Next">${ic('i-right')}</button>` : ''}<button class="btn ghost icon lb-x" data-act="lb-close" aria-label="Close">${ic('i-x')}</button>`);
  openDialog(box);
  const target = (focused && $(`[data-dir="${focused}"]`, box)) || (box.contains(document.activeElement) ? null : $('.lb-x', box));
  if (target) target.focus();
};

const lightboxOpen = () => !$('#lightbox').hidden;
const closeLightbox = () => closeDialog($('#lightbox'));

/* ---------- native events ---------- */

const onInstalledChange = (slug) => {
  refreshSlug(slug);
  updateCounts();
  if (S.view === 'library') renderLibrary();
  if (S.view === 'game' && S.gameSlug === slug) {
    const info = infoFor(slug);
    if (info) renderGame(slug, info, !S.games.has(slug));
  }
};

const EVENTS = {
  'dl://progress': (entry) => onProgress(entry),
  'game://installed': (record) => {
    if (!record || !record.slug) return;
    S.installed.set(record.slug, record);
    S.updates.delete(record.slug);
    if (S.user) addInstalledToLibrary(record);
    // Freshly installed files: whatever a verify found is gone, and they are on a disk that is there.
    S.damaged.delete(record.slug);
    S.partway.delete(record.slug);
    S.unplugged.delete(record.slug);
    onInstalledChange(record.slug);
  },
  'game://uninstalled': (payload) => {
    if (!payload || !payload.slug) return;
    S.installed.delete(payload.slug);
    S.updates.delete(payload.slug);
    S.damaged.delete(payload.slug);
    S.partway.delete(payload.slug);
    S.deferred.delete(payload.slug);
    S.unplugged.delete(payload.slug);
    closeGameToasts(payload.slug);
    onInstalledChange(payload.slug);
  },
  'game://running': (payload) => {
    if (!payload || !payload.slug) return;
    if (payload.running) {
      S.running.add(payload.slug);
      closeGameToasts(payload.slug);
    } else {
      S.running.delete(payload.slug);
      // The launcher starts the update that waited now; its download announces itself.
      S.deferred.delete(payload.slug);
    }
    refreshSlug(payload.slug);
  },
  'updates://available': (list) => {
    gameCheckFailed = false;
    const slugs = new Set(S.updates.keys());
    S.updates = new Map();
    for (const update of Array.isArray(list) ? list : []) {
      if (update && update.slug) {
        S.updates.set(update.slug, update);
        slugs.add(update.slug);
      }
    }
    for (const slug of slugs) refreshSlug(slug);
    updateCounts();
    if (S.view === 'library') renderLibrary();
  },
  'auth://changed': (payload) => onAuthChanged(payload ? payload.user : null),
  'auth://device': (payload) => onDeviceResult(payload),
  'library://changed': () => refreshLibrarySoon(),
  'launcher://update': (update) => {
    S.launcherUpdate = update || null;
    if (update) showLauncherBanner(update);
  },
  'launcher://progress': (progress) => onLauncherProgress(progress),
  deeplink: (action) => handleDeepLink(action),
};

/* ---------- deep links ---------- */

const handleDeepLink = (action) => {
  if (!action || typeof action !== 'object') return;
  if (!S.boot) {
    S.pendingLinks.push(action);
    return;
  }
  closeModal();
  const slug = action.slug;
  switch (action.action) {
    case 'game':
      if (slug) go('game', { slug });
      break;
    case 'install':
      if (!slug) break;
      go('game', { slug });
      if (S.installed.has(slug)) {
        if (S.updates.has(slug)) doUpdate(slug);
      } else {
        doInstall(slug);
      }
      break;
    case 'play':
      if (!slug) break;
      if (S.installed.has(slug)) doPlay(slug);
      else go('game', { slug });
      break;
    case 'library':
    case 'settings':
    case 'store':
      go(action.action);
      break;
    default:
      break;
  }
};

/* ---------- input ---------- */

const resetBrowseQuery = () => {
  S.browse.tag = '';
  clearSearch();
};

const ACTIONS = {
  nav: (el) => {
    const view = el.dataset.view;
    if (view === 'store' && S.view === 'store') {
      $('#v-store').scrollTo({ top: 0, behavior: 'smooth' });
      return;
    }
    go(view);
  },
  back: () => back(),
  game: (el) => go('game', { slug: el.dataset.slug }),
  'browse-tag': (el) => go('browse', { query: (b) => {
    clearSearch();
    b.tag = el.dataset.tag || '';
  } }),
  'browse-sort': (el) => go('browse', { query: (b) => {
    resetBrowseQuery();
    b.sort = el.dataset.sort || 'popular';
  } }),
  'browse-web': () => go('browse', { query: (b) => {
    resetBrowseQuery();
    b.platform = 'web';
    b.sort = 'popular';
  } }),
  'browse-clear': () => {
    resetBrowseQuery();
    S.browse.platform = '';
    loadBrowse(true);
  },
  scroll: (el) => {
    const scroller = el.parentElement.querySelector('.scroller');
    if (scroller) scroller.scrollBy({ left: Number(el.dataset.dir) * scroller.clientWidth * 0.85, behavior: 'smooth' });
  },
  'hero-go': (el) => heroGo(Number(el.dataset.i) || 0),
  'hero-step': (el) => heroGo(heroIndex + Number(el.dataset.dir)),
  shot: (el) => {
    const game = S.games.get(S.gameSlug) || infoFor(S.gameSlug);
    const shots = game && Array.isArray(game.screenshots) ? game.screenshots : [];
    const i = Number(el.dataset.i) || 0;
    const main = $('#shot-main');
    if (!main || !shots[i]) return;
    main.src = img(shots[i]);
    main.parentElement.dataset.i = String(i);
    $$('.thumbs button').forEach((thumb) => thumb.classList.toggle('on', thumb === el));
  },
  lightbox: (el) => openLightbox(Number(el.dataset.i) || 0),
  'lb-step': (el) => openLightbox(Number($('#lightbox').dataset.i || 0) + Number(el.dataset.dir)),
  'lb-close': () => closeLightbox(),
  'retry-home': () => {
    $('#v-store').replaceChildren(storeSkeleton.cloneNode(true));
    refreshHome();
  },
  'retry-browse': () => {
    loadBrowse(true);
    // The placeholders at once, not the error until the cached copy answers.
    renderBrowse();
  },
};

const CHANGES = {
  'browse-sort': (el) => {
    S.browse.sort = el.value;
    loadBrowse(true);
  },
  'browse-platform': (el) => {
    S.browse.platform = el.value;
    loadBrowse(true);
  },
};

const SUBMITS = {};

const onClick = (event) => {
  const target = event.target instanceof Element ? event.target : null;
  if (!target) return;
  const external = target.closest('[data-ext]');
  if (external) {
    event.preventDefault();
    invoke('open_external', { url: external.dataset.ext }).catch(() => {});
    return;
  }
  const link = target.closest('a[href]');
  if (link && link.closest('[data-links]')) {
    event.preventDefault();
    const href = link.getAttribute('href') || '';
    if (/^https?:/i.test(href)) invoke('open_external', { url: href }).catch(() => {});
    return;
  }
  const element = target.closest('[data-act]');
  if (!element || element.disabled || element.getAttribute('aria-disabled') === 'true') {
    if (!target.closest('#menu, #account, #dlpanel, #dl-btn, #dlbar')) closePopovers();
    return;
  }
  if (element.tagName === 'A') event.preventDefault();
  const name = element.dataset.act;
  if (!element.closest('#menu, #dlpanel') && name !== 'toggle-downloads' && name !== 'account') closePopovers();
  if (element.closest('#menu')) closePopovers();
  const action = ACTIONS[name];
  if (action) action(element, event);
};

const inEditable = (element) => element instanceof Element && Boolean(element.closest('input, textarea, select'));

const popoversOpen = () => !$('#menu').hidden || !$('#dlpanel').hidden;

// Closes the dialog or the menu on top, as Escape does: the screenshot viewer, the sign-in dialog
// (its sign-in in the browser stopped), the account menu or the downloads panel. False when none is open.
const closeOverlay = () => {
  if (lightboxOpen()) {
    closeLightbox();
  } else if (!$('#modal').hidden) {
    invoke('auth_device_cancel').catch(() => {});
    closeModal();
  } else if (popoversOpen()) {
    closePopovers();
  } else {
    return false;
  }
  return true;
};

// Back from the keys or the mouse: a dialog or a menu open over the view closes, and the view behind
// it stays; else the view before this one.
const goBack = () => {
  if (!closeOverlay()) back();
};

// Controls made of plain elements (library items, the main screenshot, cards) answer Enter and Space
// as buttons do.
const NATIVE_CONTROL = 'button, a[href], input, select, textarea, summary';

// WebKitGTK hands Shift+Tab (ISO_Left_Tab under X) to the page with the key "Unidentified":
// its code and key code still name Tab.
const isTabKey = (event) => event.key === 'Tab' || event.code === 'Tab' || event.keyCode === 9;

const onKey = (event) => {
  const q = $('#q');
  const key = event.key;
  if (isTabKey(event)) {
    keepTabInDialog(event);
    return;
  }
  if (key === 'Escape') {
    // A search field would also empty itself on Escape; only the first match below may act.
    event.preventDefault();
    if (closeOverlay()) {
      // The dialog or the menu closed, and the page behind stays.
    } else if (document.activeElement === q && q.value) {
      q.value = '';
    } else if (S.view !== 'store' && !inEditable(document.activeElement)) {
      back();
    }
    return;
  }
  if (key === 'Enter' && event.target === q) {
    searchNow();
    return;
  }
  if ((event.ctrlKey || event.metaKey) && (key === 'f' || key === 'k')) {
    event.preventDefault();
    q.focus();
    q.select();
    return;
  }
  if (event.altKey && key === 'ArrowLeft') {
    event.preventDefault();
    goBack();
    return;
  }
  if ((key === 'ArrowLeft' || key === 'ArrowRight') && lightboxOpen()) {
    openLightbox(Number($('#lightbox').dataset.i || 0) + (key === 'ArrowLeft' ? -1 : 1));
    return;
  }
  const target = event.target instanceof Element ? event.target : null;
  if (key === 'Enter' && !inEditable(target)) {
    const gameCard = target ? target.closest('.card[data-slug]') : null;
    if (gameCard) {
      go('game', { slug: gameCard.dataset.slug });
      return;
    }
  }
  // In the account menu Up and Down go round its items, as Tab does.
  if ((key === 'ArrowDown' || key === 'ArrowUp') && target && target.closest('#menu')) {
    event.preventDefault();
    const items = focusablesIn($('#menu'));
    const down = key === 'ArrowDown';
    const at = items.indexOf(target);
    const next = items[at < 0 ? (down ? 0 : items.length - 1) : (at + (down ? 1 : -1) + items.length) % items.length];
    if (next) next.focus();
    return;
  }
  if ((key === 'ArrowDown' || key === 'ArrowUp') && target && target.matches('.lib-item')) {
    event.preventDefault();
    const next = key === 'ArrowDown' ? target.nextElementSibling : target.previousElementSibling;
    if (next && next.matches('.lib-item')) {
      selectLibItem(next.dataset.slug);
      next.focus();
    }
    return;
  }
  if ((key === 'Enter' || key === ' ') && target && target.matches('[data-act][tabindex]') && !target.matches(NATIVE_CONTROL)) {
    event.preventDefault();
    target.click();
  }
};

// The document's loading skeleton of the store, shown again while "Try again" loads.
let storeSkeleton = null;

const wireInput = () => {
  storeSkeleton = $('#v-store').firstElementChild.cloneNode(true);
  document.addEventListener('click', onClick);
  document.addEventListener('change', (event) => {
    const element = event.target instanceof Element ? event.target.closest('[data-change]') : null;
    if (element && CHANGES[element.dataset.change]) CHANGES[element.dataset.change](element, event);
  });
  document.addEventListener('submit', (event) => {
    event.preventDefault();
    const form = event.target;
    if (form && SUBMITS[form.id]) SUBMITS[form.id](form, event);
  });
  document.addEventListener('input', (event) => {
    if (event.target.id === 'q') searchSoon();
    else if (event.target.id === 'lib-q') onLibraryFilter(event.target);
  });
  document.addEventListener('keydown', onKey);
  // Caught on the way down, before a key or button that goes back asks for a return of its own.
  document.addEventListener('keydown', dropFocusReturn, true);
  document.addEventListener('pointerdown', dropFocusReturn, true);
  document.addEventListener('wheel', dropFocusReturn, { capture: true, passive: true });
  document.addEventListener('mouseup', (event) => {
    if (event.button === 3) {
      event.preventDefault();
      goBack();
    }
  });
  document.addEventListener('load', (event) => {
    if (event.target instanceof HTMLImageElement) event.target.classList.add('ld');
  }, true);
  document.addEventListener('error', (event) => {
    if (event.target instanceof HTMLImageElement) event.target.classList.add('broken');
  }, true);
  document.addEventListener('contextmenu', (event) => {
    const target = event.target instanceof Element ? event.target : null;
    if (target && target.closest('input, textarea, .selectable, .prose')) return;
    event.preventDefault();
  });
  // Scroll events do not bubble: the rows' are caught on their way down.
  document.addEventListener('scroll', (event) => {
    if (event.target instanceof Element && event.target.matches('.scroller')) syncRowButtons(event.target);
  }, { capture: true, passive: true });
  window.addEventListener('resize', syncScrollButtons, { passive: true });
  document.addEventListener('focusin', (event) => {
    if (event.target instanceof Element && event.target.matches('.scroller > *, .thumbs > *, .chips > *')) revealInRow(event.target);
  });
  const pointerAt = (event) => setHeroHovered(event.target instanceof Element && Boolean(event.target.closest('#hero')));
  document.addEventListener('pointerover', pointerAt, { passive: true });
  document.addEventListener('pointermove', pointerAt, { passive: true });
  // Out of the window, or the window hidden or left: the pause for the pointer ends.
  const pointerGone = () => {
    setHeroHovered(false);
    hoveredToasts.clear();
  };
  document.documentElement.addEventListener('pointerleave', pointerGone);
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) pointerGone();
  });
  window.addEventListener('blur', pointerGone);
  $('#v-browse').addEventListener('scroll', () => {
    if (browseRetry.waiting && $('#v-browse').scrollTop !== browseRetry.scrollTop) releaseRetry();
  }, { passive: true });
  // The view is the scrolling box that fills the window; watching from it makes the 600 px margin count.
  browseObserver = new IntersectionObserver((entries) => {
    if (entries.some((entry) => entry.isIntersecting)) loadBrowse(false);
  }, { root: $('#v-browse'), rootMargin: '600px' });
};

/* ---------- game operations ---------- */

const titleOf = (slug) => {
  const info = infoFor(slug);
  return (info && info.title) || (S.installed.get(slug) || {}).title || slug;
};

// A command refused with "disk_not_connected" for a game: from then on the page shows the game so.
const noteUnplugged = (slug, error) => {
  if (!slug || !error || error.code !== 'disk_not_connected' || S.unplugged.has(slug)) return;
  const message = String(error.message || '');
  // The disk of the install folder itself holds no game yet.
  if (message.startsWith('The disk that holds the install folder')) return;
  const record = S.installed.get(slug);
  const at = message.indexOf(" isn't connected: ");
  // The refusal names what is away: the game folder, or where a link of it leads.
  const part = at >= 0 ? message.slice(at + " isn't connected: ".length) : '';
  const dir = (record && record.dir) || part;
  S.unplugged.set(slug, { slug, title: (record && record.title) || titleOf(slug), dir, part });
  onInstalledChange(slug);
};

const doInstall = async (slug) => {
  try {
    const answer = await invoke('install_game', { slug });
    const action = answer && answer.action;
    if (action === 'web') {
      await invoke('play_web', { slug, title: answer.title || slug, url: answer.url });
    } else if (action === 'android') {
      if (answer.url) await invoke('open_external', { url: answer.url });
      toast(`${answer.title || slug} is an Android game`, 'Opened the download in your browser.');
    } else if (action === 'queued') {
      refreshSlug(slug);
      renderDownloads();
    }
  } catch (error) {
    noteUnplugged(slug, error);
    toast("Can't install", errMsg(error), 'err');
  }
};

const doWeb = async (slug) => {
  const info = infoFor(slug);
  const web = info && info._dl && info._dl.web;
  if (!web || !web.play_url) {
    doInstall(slug);
    return;
  }
  try {
    await invoke('play_web', { slug, title: (info && info.title) || slug, url: web.play_url });
  } catch (error) {
    toast("Can't open the game", errMsg(error), 'err');
  }
};

const doPlay = async (slug) => {
  try {
    await invoke('play_game', { slug });
  } catch (error) {
    noteUnplugged(slug, error);
    if (error && error.code === 'needs_repair') {
      // The game's files are part of one build and part of another: the way out is a repair, offered
      // here and kept in the library.
      S.damaged.set(slug, 'Stopped partway');
      S.partway.add(slug);
      refreshSlug(slug);
      toast("Can't start the game", errMsg(error), 'err', { label: 'Repair', fn: () => repair(slug), slug });
      return;
    }
    toast("Can't start the game", errMsg(error), 'err');
  }
};

const doUpdate = async (slug) => {
  try {
    const answer = await invoke('update_game', { slug });
    if (answer && answer.action === 'deferred') {
      // The game runs: the update waits for it to close, and the page says so now.
      S.deferred.add(slug);
      const to = (S.updates.get(slug) || {}).to;
      toast(`${titleOf(slug)} will update when you close it`, to ? `Version ${to}` : '');
    }
    refreshSlug(slug);
    renderDownloads();
  } catch (error) {
    noteUnplugged(slug, error);
    toast("Can't update", errMsg(error), 'err');
  }
};

const setOwned = async (slug, owned) => {
  if (!S.user) {
    openSignIn();
    return;
  }
  try {
    await invoke('library_set', { slug, owned });
  } catch (error) {
    toast("Couldn't update your library", errMsg(error), 'err');
    return;
  }
  const detail = S.games.get(slug);
  if (detail) detail.in_library = owned;
  addedToLibrary.delete(slug);
  if (owned) addedAfterAll(slug);
  if (!owned && S.library && Array.isArray(S.library.games)) {
    S.library.games = S.library.games.filter((entry) => !(entry && entry.game && entry.game.slug === slug));
  }
  // The view showing the game changes at once, not when the library comes back.
  if (S.view === 'game' && S.gameSlug === slug) {
    const info = detail || infoFor(slug);
    if (info) renderGame(slug, info, !detail);
  } else if (S.view === 'library') {
    renderLibrary();
  }
  toast(owned ? 'Added to your library' : 'Removed from your library', detail ? detail.title : '');
  refreshLibrary();
};

// Signed in, an installed game goes into the library. The launcher's own request after the install
// tells nobody how it went: the page asks the store itself, and the game counts as in the library
// only once the store has taken it.
const addInstalledToLibrary = async (record) => {
  const { slug } = record;
  if (inLibrary(slug)) return;
  const user = S.user;
  try {
    await invoke('library_set', { slug, owned: true });
  } catch (error) {
    if (S.user === user) {
      closeToast(addRefusals.get(slug));
      addRefusals.set(slug, toast(`Couldn't add ${record.title || slug} to your library`, errMsg(error), 'err', null, null));
    }
    return;
  }
  if (S.user !== user) return;
  addedAfterAll(slug);
  addedToLibrary.add(slug);
  const detail = S.games.get(slug);
  if (detail) detail.in_library = true;
  refreshSlug(slug);
  if (S.view === 'game' && S.gameSlug === slug) {
    const info = infoFor(slug);
    if (info) renderGame(slug, info, !detail);
  }
  refreshLibrarySoon();
};

// Trailing separators aside, for comparing two folders as the launcher wrote them.
const folderText = (dir) => String(dir || '').replace(/\/+$/, '');
const parentFolder = (dir) => folderText(dir).replace(/\/[^/]*$/, '');

// A game whose disk isn't connected is only taken off the list: its files stay on that disk. A game
// folder of the install folder that is away whole is found there again at the launcher's next start
// once the disk is back; one whose linked part alone is away loses its record, and is not.
const removeQuestion = (title, { dir, part }) => {
  const away = part || dir;
  const comesBack = dir && folderText(away) === folderText(dir) && S.boot && parentFolder(dir) === folderText(S.boot.install_root);
  return `Remove ${title} from your games?\n\nIts disk isn't connected, so nothing is deleted: ${title} leaves the list and its files stay on that disk${away ? ` at ${away}` : ''}.${
    comesBack ? ` Plug the disk in again and ${title} comes back the next time the launcher starts.` : ''}`;
};

const doUninstall = async (slug) => {
  // A game on a disk that isn't connected may have no record the launcher could read.
  const away = S.unplugged.get(slug);
  const record = S.installed.get(slug) || away;
  if (!record) return;
  const title = record.title || slug;
  // Nothing of a running game is removed: said at once, rather than after a question about deleting it.
  // The launcher refuses it too, should the page not know yet.
  if (S.running.has(slug)) {
    toast("Couldn't uninstall", `Close the game first: ${title} is running`, 'err');
    return;
  }
  if (!window.confirm(away ? removeQuestion(title, away) : `Uninstall ${title}?\n\nThis deletes ${record.dir}`)) return;
  try {
    const answer = await invoke('uninstall_game', { slug });
    // Forgotten rather than removed: the answer says where its files stay.
    if (answer && answer.forgotten) toast(title, answer.message || '');
    else toast(`${title} uninstalled`);
  } catch (error) {
    noteUnplugged(slug, error);
    toast("Couldn't uninstall", errMsg(error), 'err');
  }
};

// Games whose queued download is a repair: its end says "repaired", and its Retry repairs again.
const repairing = new Set();

const repair = async (slug) => {
  closeGameToasts(slug);
  // Before the call: the download's first progress may come before the answer.
  repairing.add(slug);
  refreshSlug(slug);
  try {
    const answer = await invoke('install_game', { slug, force: true });
    if (answer && answer.action === 'queued') {
      refreshSlug(slug);
      renderDownloads();
    } else {
      repairing.delete(slug);
      refreshSlug(slug);
    }
  } catch (error) {
    repairing.delete(slug);
    refreshSlug(slug);
    noteUnplugged(slug, error);
    toast("Couldn't repair", errMsg(error), 'err');
  }
};

// From the press of Repair until its download ends or fails: the files are being written, so the
// game's other file operations wait.
const repairUnderWay = (slug) => repairing.has(slug) && !(S.downloads.has(slug) && S.downloads.get(slug).phase === 'error');

// Retry of a failed download: a failed repair is repaired again, anything else installed.
const retryDownload = (slug) => (repairing.has(slug) ? repair(slug) : doInstall(slug));

const doVerify = async (slug, button = null) => {
  if (button) {
    // Marked, not disabled: a disabled button would drop the keyboard focus.
    button.setAttribute('aria-disabled', 'true');
    paint(button, html`<span class="spinner"></span>Verifying...`);
  }
  const repairAction = { label: 'Repair', fn: () => repair(slug), slug };
  try {
    const report = await invoke('verify_game', { slug });
    if (report && report.ok) {
      S.damaged.delete(slug);
      toast('All files verified', `${countText(report.checked, 'file matches.', 'files match.')}`);
    } else if (report && report.error) {
      // Files that can't be checked are as good as damaged: the library keeps it, with Repair.
      S.damaged.set(slug, "Can't verify");
      toast("Can't verify", report.error, 'warn', repairAction);
    } else {
      const n = report ? report.bad_count : 0;
      // The library keeps showing it, with Repair, after the toast has gone.
      S.damaged.set(slug, damagedText(n));
      toast(damagedText(n), titleOf(slug), 'warn', repairAction);
    }
  } catch (error) {
    noteUnplugged(slug, error);
    toast("Couldn't verify", errMsg(error), 'err');
  }
  if (button && button.isConnected) refreshSlug(slug);
};

const damagedText = (n) => `${countText(n, 'file', 'files')} damaged or missing`;

const onDownloadToggle = (slug) => {
  const entry = S.downloads.get(slug);
  if (!entry) return;
  if (entry.phase === 'paused') invoke('dl_resume', { slug });
  else if (entry.phase === 'downloading' || entry.phase === 'queued') invoke('dl_pause', { slug });
};

/* ---------- library ---------- */

const libStatus = (slug) => {
  if (S.running.has(slug)) return { t: S.deferred.has(slug) ? 'Running - update waits until it closes' : 'Running', c: 'run' };
  if (S.unplugged.has(slug)) return { t: 'Disk not connected', c: 'bad' };
  const download = activeDownload(slug);
  if (S.installed.has(slug) && repairUnderWay(slug)) return { t: download ? `Repairing - ${phaseLabel(download)}` : 'Repairing...', c: 'dl' };
  if (download) return { t: phaseLabel(download), c: 'dl' };
  const entry = S.downloads.get(slug);
  if (entry && entry.phase === 'error') return { t: 'Download failed', c: 'upd' };
  const record = S.installed.get(slug);
  if (record && S.damaged.has(slug)) return { t: S.damaged.get(slug), c: 'bad' };
  if (record && S.updates.has(slug)) return { t: `Update to ${S.updates.get(slug).to || 'latest'}`, c: 'upd' };
  if (record) return { t: `Installed - v${record.version}`, c: 'inst' };
  return { t: 'Not installed', c: '' };
};

const timeOf = (text) => {
  const time = text ? Date.parse(text) : NaN;
  return Number.isNaN(time) ? 0 : time;
};

const libItems = () => {
  const items = [];
  const seen = new Set();
  for (const entry of libEntries()) {
    const game = entry && entry.game;
    if (!game || !game.slug || seen.has(game.slug)) continue;
    seen.add(game.slug);
    items.push({ slug: game.slug, title: game.title || game.slug, game, entry, owned: true });
  }
  // Games on this computer, and those on a disk that isn't connected whose records can't be read.
  for (const [slug, record] of [...S.installed, ...S.unplugged]) {
    if (seen.has(slug)) continue;
    seen.add(slug);
    const game = S.summaries.get(slug) || S.games.get(slug) || { slug, title: record.title };
    items.push({ slug, title: record.title || slug, game, entry: null, owned: false });
  }
  const q = S.lib.q.toLowerCase();
  const shown = items.filter((item) => {
    if (q && !String(item.title).toLowerCase().includes(q)) return false;
    if (S.lib.filter === 'installed') return S.installed.has(item.slug) || S.unplugged.has(item.slug);
    if (S.lib.filter === 'updates') return S.updates.has(item.slug);
    return true;
  });
  const played = (item) => timeOf(item.entry && item.entry.last_played_at);
  const added = (item) => timeOf((item.entry && item.entry.added_at) || (S.installed.get(item.slug) || {}).installed_at);
  const playtime = (item) => Number(item.entry && item.entry.playtime_seconds) || 0;
  const orders = {
    name: (a, b) => String(a.title).localeCompare(String(b.title)),
    playtime: (a, b) => playtime(b) - playtime(a),
    added: (a, b) => added(b) - added(a),
    recent: (a, b) => played(b) - played(a) || added(b) - added(a),
  };
  return shown.sort(orders[S.lib.sort] || orders.recent);
};

const libTools = (slug) => {
  // A game whose disk isn't connected has Uninstall for its main action and no file tools.
  const installed = S.installed.has(slug) && !S.unplugged.has(slug);
  // While a repair writes the files, Repair shows it and the other file operations wait; marked, not
  // disabled, so the keyboard stays on the pressed button.
  const busy = installed && repairUnderWay(slug);
  const wait = busy ? html` aria-disabled="true" title="Wait for the repair to finish"` : html``;
  // A paused repair says so rather than spin: nothing is being written until it is resumed.
  const paused = busy && (activeDownload(slug) || {}).phase === 'paused';
  // A game stopped partway has Repair for its main action; damaged files have it beside Play.
  const repairButton = S.partway.has(slug) ? ''
    : busy
    ? html`<button class="btn lg ghost warn" data-act="repair" data-slug="${slug}" aria-disabled="true">${paused ? ic('i-pause') : html`<span class="spinner"></span>`}${paused ? 'Repair paused' : 'Repairing...'}</button>`
    : S.damaged.has(slug) ? html`<button class="btn lg ghost warn" data-act="repair" data-slug="${slug}" title="Repair damaged files">${ic('i-refresh')}Repair</button>` : '';
  return html`${actionButton(slug, infoFor(slug), 'lg')}${awayNote(slug)}${installed ? html`<button class="btn lg ghost icon" data-act="folder" data-slug="${slug}" title="Open folder">${ic('i-folder')}</button>${repairButton}<button class="btn lg ghost" data-act="verify" data-slug="${slug}"${busy ? wait : html` title="Verify files"`}>${ic('i-shield')}Verify files</button><button class="btn lg danger" data-act="uninstall" data-slug="${slug}"${wait}>${ic('i-trash')}Uninstall</button>` : ''}${inLibrary(slug) ? html`<button class="btn lg ghost icon" data-act="lib-remove" data-slug="${slug}" title="Remove from library">${ic('i-minus')}</button>` : S.user ? html`<button class="btn lg ghost" data-act="lib-add" data-slug="${slug}">${ic('i-plus')}Add to library</button>` : ''}`;
};

// The list is one tab stop: its selected item, or the first one shown; Up and Down move the selection.
const libRow = (item, stop) => {
  const status = libStatus(item.slug);
  const game = item.game || {};
  return html`<div class="lib-item${item.slug === S.lib.sel ? ' on' : ''}" role="option" aria-selected="${item.slug === S.lib.sel ? 'true' : 'false'}" tabindex="${item.slug === stop ? '0' : '-1'}" data-act="lib-select" data-slug="${item.slug}" style="--acc: ${safeColor(game.accent)}"><div class="th">${imgTag(game.cover_url || game.header_url)}</div><div class="tx"><div class="nm">${item.title}</div><div class="st${status.c ? ' ' + status.c : ''}" data-slot="libstatus" data-slug="${item.slug}">${status.t}</div></div></div>`;
};

const renderLibList = (items = libItems()) => {
  const list = $('#lib-list');
  if (!list) return;
  const notice = S.user ? html`` : html`<div class="notice">Showing installed games. <button type="button" class="link" data-act="signin">Sign in</button> to sync your library.</div>`;
  const empty = S.lib.q || S.lib.filter !== 'all' ? 'Nothing matches.' : 'No games yet. Find something in the Store.';
  const stop = items.some((item) => item.slug === S.lib.sel) ? S.lib.sel : items.length ? items[0].slug : null;
  const focused = focusedLibSlug();
  paint(list, html`${notice}${items.length ? items.map((item) => libRow(item, stop)) : html`<div class="empty">${empty}</div>`}`);
  focusLibItem(focused);
};

// An event that renders the list again keeps the keyboard on the same game.
const focusedLibSlug = () => {
  const item = document.activeElement && document.activeElement.closest ? document.activeElement.closest('#lib-list .lib-item') : null;
  return item ? item.dataset.slug : null;
};
const focusLibItem = (slug) => {
  const item = slug && $(`#lib-list .lib-item[data-slug="${CSS.escape(slug)}"]`);
  if (item) item.focus({ preventScroll: true });
};

const selectLibItem = (slug) => {
  S.lib.sel = slug;
  for (const row of $$('#lib-list .lib-item')) {
    const on = row.dataset.slug === slug;
    row.classList.toggle('on', on);
    row.setAttribute('aria-selected', on ? 'true' : 'false');
    row.tabIndex = on ? 0 : -1;
  }
  renderLibDetail();
  const pane = $('#lib-main');
  if (pane) pane.scrollTop = 0;
};

const renderLibDetail = () => {
  const pane = $('#lib-main');
  if (!pane) return;
  const slug = S.lib.sel;
  if (!slug) {
    paint(pane, html`<div class="empty"><h3>No game selected</h3></div>`);
    return;
  }
  const item = libItems().find((i) => i.slug === slug) || { slug, game: S.summaries.get(slug) || {}, entry: libEntry(slug) || null };
  const entry = item.entry;
  const g = (entry && entry.game) || item.game || {};
  const record = S.installed.get(slug);
  const update = S.updates.get(slug);
  const detail = S.games.get(slug);
  // Where the game's files are: its record's folder, or the folder on the disk that isn't connected.
  const place = (record && record.dir) || (S.unplugged.get(slug) || {}).dir;
  const notes = (entry && entry.latest && entry.latest.notes_html) || (detail && detail.latest && detail.latest.notes_html) || '';
  const version = (record && record.version) || (entry && entry.latest && entry.latest.version) || g.latest_version || '-';
  const stat = (label, value) => html`<div><span>${label}</span><b>${value}</b></div>`;
  paint(pane, html`<div class="gd-hero" style="--acc: ${safeColor(g.accent)}">${imgTag(g.header_url || g.cover_url, html``, false)}<div class="fadeout"></div><div class="gd-head"><h1>${g.title || (record && record.title) || slug}</h1>${g.tagline ? html`<div class="tagline">${g.tagline}</div>` : ''}<div class="actions" data-slot="libtools" data-slug="${slug}">${libTools(slug)}</div></div></div><div class="lib-stats">${stat('Playtime', fmtPlaytime(entry && entry.playtime_seconds))}${stat('Last played', fmtAgo(entry && entry.last_played_at) || 'Never')}${stat('Version', html`${version}${update ? html` &rarr; <span class="mixed small">${update.to}</span>` : ''}`)}${record ? stat('Size on disk', fmtBytes(record.size) || '-') : ''}${entry && entry.added_at ? stat('Added', fmtDate(entry.added_at)) : ''}</div><div class="lib-body">${place ? html`<div class="section-title">Install location</div><div class="mono muted selectable">${place}</div>` : ''}${update && update.notes_md ? html`<div class="section-title">What's new in ${update.to}</div><div class="selectable notes">${String(update.notes_md).split('\n').map((line, i) => html`${i ? html`<br>` : ''}${line}`)}</div>` : notes && !update ? html`<div class="section-title">Latest release notes</div><div class="prose" data-links>${sanitize(notes)}</div>` : ''}<div class="section-title">More</div><button class="btn ghost" data-act="game" data-slug="${slug}">View store page</button></div>`);
};

const renderLibrary = () => {
  const view = $('#v-library');
  const hadFocus = view.contains(document.activeElement) && document.activeElement !== view;
  // The game the detail shows now: the selection may move below when that game leaves the list.
  const shown = $('#lib-main [data-slot="libtools"]');
  const shownSlug = shown ? shown.dataset.slug : null;
  if (!S.user && S.installed.size === 0 && S.unplugged.size === 0) {
    paint(view, html`<div class="signin-cta"><img src="logo.svg" alt=""><h2>Your library lives here</h2><p>Sign in to sync the games you own on ${storeHost()}, track playtime and keep everything up to date.</p><button class="btn lg primary" data-act="signin">Sign in</button></div>`);
    if (hadFocus) view.focus({ preventScroll: true });
    return;
  }
  const items = libItems();
  if (!items.some((item) => item.slug === S.lib.sel)) S.lib.sel = items.length ? items[0].slug : null;
  let updates = 0;
  for (const slug of S.updates.keys()) if (S.installed.has(slug)) updates++;
  const oldList = $('#lib-list');
  const scroll = oldList ? oldList.scrollTop : 0;
  const filterFocused = document.activeElement && document.activeElement.id === 'lib-q';
  const focusedItem = focusedLibSlug();
  const detailMark = focusMark($('#lib-main'));
  const toolsMark = focusMark($('#v-library .lib-tools'));
  const seg = (value, label) => html`<button class="${S.lib.filter === value ? 'on' : ''}" data-act="lib-filter" data-v="${value}">${label}</button>`;
  const sorts = [['recent', 'Recently played'], ['name', 'Name'], ['playtime', 'Playtime'], ['added', 'Recently added']];
  paint(view, html`<div class="lib"><div class="lib-side"><div class="lib-tools"><input id="lib-q" class="input lib-filter" placeholder="Filter library" value="${S.lib.q}" spellcheck="false" autocomplete="off"><div class="seg">${seg('all', 'All')}${seg('installed', 'Installed')}${seg('updates', updates ? `Updates (${updates})` : 'Updates')}</div><select class="select" data-change="lib-sort" aria-label="Sort">${options(sorts, S.lib.sort)}</select></div><div class="lib-list" id="lib-list" role="listbox" aria-label="Games"></div></div><div class="lib-main" id="lib-main"></div></div>`);
  renderLibList(items);
  $('#lib-list').scrollTop = scroll;
  focusLibItem(focusedItem);
  renderLibDetail();
  // The detail's pressed control went with the paint: the one in its place, or the list when the
  // game itself left it.
  if (detailMark && S.lib.sel === shownSlug) restoreFocus($('#lib-main'), detailMark);
  else if (detailMark) focusLibItem(S.lib.sel);
  const tool = standIn($('#v-library .lib-tools'), toolsMark);
  if (tool) tool.focus({ preventScroll: true });
  // A game that left the list took the keyboard with it: the list's stop takes it, or the view.
  if (hadFocus && !view.contains(document.activeElement)) ($('#lib-list .lib-item[tabindex="0"]') || view).focus({ preventScroll: true });
  // A re-render from an event must not take the filter field away from someone typing in it.
  if (filterFocused) {
    const field = $('#lib-q');
    field.focus();
    field.setSelectionRange(field.value.length, field.value.length);
  }
};

const refreshLibrary = async () => {
  if (!S.user) return;
  try {
    const library = await invoke('api_library');
    const changed = !sameJson(library, S.library);
    S.library = library;
    for (const slug of addedToLibrary) if (libEntry(slug)) addedToLibrary.delete(slug);
    for (const entry of libEntries()) if (entry && entry.game) remember([entry.game]);
    if (changed && S.view === 'library') renderLibrary();
  } catch (error) {
    if (error && error.status !== 401 && S.view === 'library' && !S.library) toast("Couldn't load your library", errMsg(error), 'err', null, null);
  }
};
const refreshLibrarySoon = debounce(refreshLibrary, 800);

const onLibraryFilter = (field) => {
  S.lib.q = field.value;
  renderLibList();
};

/* ---------- downloads ---------- */

const renderDlPanel = () => {
  const entries = Array.from(S.downloads.values());
  const button = (act, icon, title, slug) => html`<button class="btn sm ghost icon" data-act="${act}" data-slug="${slug}" title="${title}">${ic(icon)}</button>`;
  const item = (d) => {
    const pause = button('dl-pause', 'i-pause', 'Pause', d.slug);
    const cancel = button('dl-cancel', 'i-x', 'Cancel', d.slug);
    const buttons = {
      error: html`${button('install', 'i-refresh', 'Retry', d.slug)}${button('dl-dismiss', 'i-x', 'Dismiss', d.slug)}`,
      downloading: html`${pause}${cancel}`,
      queued: html`${pause}${cancel}`,
      paused: html`${button('dl-resume', 'i-play', 'Resume', d.slug)}${cancel}`,
      verifying: cancel,
    }[d.phase] || html``;
    let status;
    if (d.phase === 'error') status = html`<div class="s err">${d.error || 'Failed'}</div>`;
    else if (d.phase === 'downloading') status = html`<div class="s">${fmtBytes(d.downloaded)} of ${fmtBytes(d.total)}${d.bps > 0 ? ` - ${fmtBytes(d.bps)}/s - ${fmtEta(d.total - d.downloaded, d.bps)}` : ''}</div>`;
    else status = html`<div class="s">${phaseLabel(d)}${d.total ? ` - ${fmtBytes(d.total)}` : ''}</div>`;
    const width = d.phase === 'installing' ? 100 : pctOf(d);
    return html`<div class="dl-item ${d.phase}" data-slug="${d.slug}" tabindex="-1"><div class="t">${d.title} <span class="muted small">v${d.version}</span></div><div class="b">${buttons}</div>${status}<div class="bar"><div style="width: ${width}%"></div></div></div>`;
  };
  const panel = $('#dlpanel');
  const markup = html`<h3>Downloads</h3>${entries.length ? entries.map(item) : html`<div class="muted">Nothing downloading.</div>`}`;
  // Progress alone patches the texts and bars of the items in place: buttons replaced under the
  // pointer between press and release would swallow the click.
  const shape = entries.map((d) => `${d.slug}\n${d.phase}`).join('\n');
  const items = $$('.dl-item', panel);
  if (entries.length && panel.dataset.shape === shape && items.length === entries.length) {
    const holder = document.createElement('div');
    paint(holder, markup);
    $$('.dl-item', holder).forEach((fresh, i) => {
      for (const part of ['.t', '.s']) {
        const old = $(part, items[i]);
        const next = $(part, fresh);
        if (old && next && old.innerHTML !== next.innerHTML) old.replaceWith(next);
      }
      $('.bar > div', items[i]).style.width = $('.bar > div', fresh).style.width;
    });
    return;
  }
  panel.dataset.shape = shape;
  const focused = panel.contains(document.activeElement) && document.activeElement !== panel ? document.activeElement : null;
  // The keyboard belongs to a game's entry: which one, which of its buttons, and where it stood.
  const entry = focused && focused.closest('.dl-item');
  const mark = entry && { slug: entry.dataset.slug, self: focused === entry, act: focused.dataset.act || '', at: $$('.dl-item', panel).indexOf(entry) };
  paint(panel, markup);
  if (mark) dlPanelFocus(panel, mark);
};

// The keyboard stays with the same game's entry while the list changes around it: an entry that
// holds it keeps it, a button keeps it on the same button (Pause turns into Resume and back), else
// on another of its buttons, or the entry itself while it has none. An entry that left hands the
// keyboard to the entry now in its place, never to one of that game's buttons, so the next key acts
// on no other game.
const dlPanelFocus = (panel, mark) => {
  const entries = $$('.dl-item', panel);
  const twin = { 'dl-pause': 'dl-resume', 'dl-resume': 'dl-pause' }[mark.act];
  const own = entries.find((e) => e.dataset.slug === mark.slug);
  const buttons = own && !mark.self ? focusablesIn(own) : [];
  const inPlace = own ? null : entries[Math.min(mark.at, entries.length - 1)];
  const next = own
    ? buttons.find((b) => b.dataset.act === mark.act) || buttons.find((b) => b.dataset.act === twin) || buttons[0] || own
    : inPlace || panel;
  next.focus({ preventScroll: true });
};

const renderDownloads = () => {
  const entries = Array.from(S.downloads.values());
  const active = entries.filter((e) => ACTIVE.has(e.phase));
  const current = active.find((e) => ['downloading', 'verifying', 'installing'].includes(e.phase)) || active[0] || null;
  $('#dl-btn .dot').hidden = active.length === 0;
  const bar = $('#dlbar');
  if (!entries.length) {
    bar.hidden = true;
    closePopover($('#dlpanel'));
    return;
  }
  bar.hidden = false;
  let width = 0;
  let text = 'Downloads';
  if (current) {
    width = current.phase === 'verifying' || current.phase === 'installing' ? 100 : current.total ? (current.downloaded * 100) / current.total : 0;
    text = `${current.title}: ${phaseLabel(current)}`;
    if (current.phase === 'downloading' && current.bps > 0) {
      text += ` - ${fmtBytes(current.bps)}/s - ${fmtEta(current.total - current.downloaded, current.bps)}`;
    }
  } else {
    const failed = entries.find((e) => e.phase === 'error');
    if (failed) text = `${failed.title}: download failed`;
  }
  $('#dl-fill').style.width = `${width}%`;
  $('#dl-text').textContent = text;
  // Paused downloads wait for the user, not in the queue.
  const more = active.filter((e) => e !== current && e.phase !== 'paused').length;
  $('#dl-extra').textContent = more > 0 ? `${more} more in queue` : '';
  if (!$('#dlpanel').hidden) renderDlPanel();
};

const onProgress = (entry) => {
  if (!entry || !entry.slug) return;
  const previous = S.downloads.get(entry.slug);
  if (entry.phase === 'done' || entry.phase === 'cancelled') S.downloads.delete(entry.slug);
  else S.downloads.set(entry.slug, entry);
  const repaired = repairing.has(entry.slug);
  if (entry.phase === 'done' || entry.phase === 'cancelled') repairing.delete(entry.slug);
  if (entry.phase === 'done') {
    S.damaged.delete(entry.slug);
    S.partway.delete(entry.slug);
  }
  if (entry.phase === 'done') {
    const title = repaired ? `${entry.title} repaired` : entry.update ? `${entry.title} updated` : `${entry.title} is ready to play`;
    toast(title, `Version ${entry.version}`, '', { label: 'Play', fn: () => doPlay(entry.slug), slug: entry.slug }, null);
  } else if (entry.phase === 'error' && !(previous && previous.phase === 'error')) {
    toast(`${entry.title} download failed`, entry.error || '', 'err', { label: 'Retry', fn: () => retryDownload(entry.slug), slug: entry.slug }, null);
  }
  refreshSlug(entry.slug);
  renderDownloads();
};

/* ---------- account and sign-in ---------- */

const BUILT_IN_API = 'https://api.tolvane.games/api/v1';

const userName = (user) => (user && (user.display_name || user.username)) || '';

const avatar = (user, extra = '') => html`<span class="avatar${extra ? ' ' + extra : ''}">${user && user.avatar_url ? imgTag(user.avatar_url, html``, false) : (userName(user) || '?').charAt(0).toUpperCase()}</span>`;

const renderAccount = () => {
  const button = $('#account');
  if (!S.user) {
    button.className = 'account out';
    button.textContent = 'Sign in';
    return;
  }
  button.className = 'account';
  paint(button, html`${avatar(S.user)}<span>${userName(S.user) || 'Account'}</span>`);
};

const openAccountMenu = (opener) => {
  const menu = $('#menu');
  if (!menu.hidden) {
    closePopovers();
    return;
  }
  const user = S.user || {};
  paint(menu, html`<div class="who"><b>${userName(user)}</b><div class="muted small">@${user.username}</div></div><button data-act="ext" data-url="${(S.boot ? S.boot.site_base : '') + '/settings'}">${ic('i-user')}Account on ${storeHost()}</button><button data-act="nav" data-view="library">${ic('i-play')}Library</button><button data-act="nav" data-view="settings">${ic('i-gear')}Settings</button><button class="danger" data-act="signout">${ic('i-out')}Sign out</button>`);
  closePopovers();
  openPopover(menu, opener);
};

const closeModal = () => {
  const modal = $('#modal');
  closeDialog(modal);
  modal.replaceChildren();
};

const signInCard = (content) => html`<div class="modal-card" id="signin-card" tabindex="-1">${content}</div>`;
const closeButton = (act) => html`<button class="btn sm ghost icon x" data-act="${act}" aria-label="Close">${ic('i-x')}</button>`;
const logo = html`<img class="logo" src="logo.svg" alt="">`;

const openSignIn = () => {
  const modal = $('#modal');
  paint(modal, signInCard(html`${closeButton('modal-close')}${logo}<h2>Sign in to Tolvane</h2><div class="sub">Sync your library and playtime with ${storeHost()}</div><button class="btn lg primary wide" data-act="device-login">${ic('i-ext')}Sign in with browser</button><div class="or">or use your password</div><form id="login-form" autocomplete="on"><label for="lg-login">Username or email</label><input class="input" id="lg-login" name="login" autocomplete="username" spellcheck="false" required><label for="lg-pass">Password</label><input class="input" id="lg-pass" name="password" type="password" autocomplete="current-password" required><div class="err-msg" id="lg-err"></div><button class="btn primary wide" id="lg-submit" type="submit">Sign in</button></form><p class="muted small" style="text-align: center; margin-bottom: 0">New here? <button type="button" class="link-ext" data-ext="${(S.boot ? S.boot.site_base : '') + '/signup'}">Create an account</button></p>`));
  openDialog(modal);
  setTimeout(() => {
    const field = $('#lg-login');
    if (field) field.focus();
  }, 30);
};

const submitLogin = async (form) => {
  const error = $('#lg-err', form);
  const button = $('#lg-submit', form);
  error.textContent = '';
  button.disabled = true;
  paint(button, html`<span class="spinner"></span>Signing in...`);
  try {
    await invoke('auth_login', { login: $('#lg-login', form).value, password: $('#lg-pass', form).value });
    closeModal();
  } catch (failure) {
    error.textContent = errMsg(failure);
    button.disabled = false;
    button.textContent = 'Sign in';
  }
};

const replaceCard = (content) => {
  const card = $('#signin-card');
  if (!card) return;
  const hadFocus = card.contains(document.activeElement);
  const fresh = fromMarkup(signInCard(content));
  card.replaceWith(fresh);
  // The pressed button left with the old card: the focus goes to the new card's first control, or
  // to the card itself while it has none ("Starting...").
  if (hadFocus) (focusablesIn(fresh)[0] || fresh).focus();
};

const deviceLogin = async () => {
  replaceCard(html`<div class="waiting"><span class="spinner"></span>Starting...</div>`);
  try {
    const start = await invoke('auth_device_start');
    replaceCard(html`${closeButton('device-cancel')}${logo}<h2>Approve in your browser</h2><div class="sub">We opened ${storeHost()}. Check that it shows this code:</div><div class="code">${start.user_code}</div><div class="waiting"><span class="spinner"></span>Waiting for approval...</div><div class="actions"><button class="btn wide" data-act="ext" data-url="${start.verification_uri_complete}">${ic('i-ext')}Open browser again</button><button class="btn ghost" data-act="device-cancel">Cancel</button></div>`);
  } catch (error) {
    replaceCard(html`${closeButton('modal-close')}<h2>Couldn't start sign-in</h2><div class="sub">${errMsg(error)}</div><button class="btn wide" data-act="signin">Back</button>`);
  }
};

const onDeviceResult = (result) => {
  if (!result) return;
  if (result.done) {
    closeModal();
    return;
  }
  if (result.error && $('#signin-card')) {
    replaceCard(html`${closeButton('modal-close')}<h2>Sign-in didn't finish</h2><div class="sub">${result.message || result.error}</div><button class="btn primary wide" data-act="signin">Try again</button>`);
  }
};

const onAuthChanged = (user) => {
  const wasSignedIn = Boolean(S.user);
  S.user = user || null;
  renderAccount();
  if (!S.user) {
    S.library = null;
    addedToLibrary.clear();
    for (const game of S.games.values()) if (game && typeof game === 'object') delete game.in_library;
  }
  if (S.user && !wasSignedIn) {
    toast(`Signed in as ${userName(S.user)}`, '', '', null, null);
    refreshLibrary();
    if (S.gameSlug) S.games.delete(S.gameSlug);
  }
  // Only the view on screen is brought up to date; the user stays where they are.
  if (S.view === 'library') renderLibrary();
  else if (S.view === 'settings') renderSettings();
  else if (S.view === 'game' && S.gameSlug) openGame(S.gameSlug);
};

/* ---------- settings and launcher update ---------- */

const renderSettings = () => {
  const boot = S.boot || {};
  const user = S.user;
  const row = (title, lines, controls) => html`<div class="set-row"><div class="lbl"><b>${title}</b>${lines}</div>${controls}</div>`;
  const account = user
    ? html`<div class="set-row">${avatar(user, 'lg')}<div class="lbl"><b>${userName(user)}</b><div>@${user.username}${user.role && user.role !== 'user' ? ` - ${user.role}` : ''}</div></div><button class="btn danger" data-act="signout">${ic('i-out')}Sign out</button></div>`
    : row('Not signed in', html`<div>Browsing works without an account. Sign in to sync your library and playtime.</div>`, html`<button class="btn primary" data-act="signin">Sign in</button>`);
  const update = S.launcherUpdate;
  // A pressed button's row is painted again: the keyboard stays on it, or on the one in its place.
  const mark = focusMark($('#v-settings'));
  paint($('#v-settings'), html`<div class="settings"><h2>Settings</h2><section class="card-s"><h3>Account</h3>${account}</section><section class="card-s"><h3>Games</h3>${row('Install folder', html`<div class="mono selectable">${boot.install_root}</div><div>New installs go here. Games already installed stay where they are.</div>`, html`<button class="btn" data-act="pick-dir">${ic('i-folder')}Change</button>${S.settings.install_dir ? html`<button class="btn ghost" data-act="reset-dir">Reset</button>` : ''}`)}${row('Update games automatically', html`<div>Checks on startup and every 30 minutes. Running games update after you close them.</div>`, html`<label class="switch"><input type="checkbox" data-change="auto-update" aria-label="Update games automatically"${S.settings.auto_update_games ? html` checked` : ''}><span></span></label>`)}${row('Check for game updates', html`<div id="game-updates-status">${gameUpdatesText()}</div>`, html`<button class="btn" data-act="check-games">${ic('i-refresh')}Check now</button>`)}</section><section class="card-s"><h3>Launcher</h3>${row(`Tolvane ${boot.version}`, html`<div id="lu-status">${update ? `Version ${update.version} is available.` : 'Checks for updates when it starts.'}</div>`, update ? html`<button class="btn primary" data-act="launcher-install">${ic('i-download')}Update and restart</button>` : html`<button class="btn" data-act="launcher-check">${ic('i-refresh')}Check for updates</button>`)}${row('Cache', html`<div id="cache-size">Store pages and images are cached for instant loading.</div>`, html`<button class="btn" data-act="cache-clear">${ic('i-trash')}Clear cache</button>`)}</section><section class="card-s"><h3>Advanced</h3>${row('API server', html`<div>${boot.api_env ? 'Set by the TOLVANE_API environment variable.' : `Leave empty for ${BUILT_IN_API}.`}${boot.fixtures ? html` <span class="fx-flag">FIXTURES MODE</span>` : ''}</div>`, html``)}<form class="set-row plain" id="api-form"><input class="input mono grow" name="api" placeholder="${BUILT_IN_API}" value="${S.settings.api_base || ''}" spellcheck="false"${boot.api_env ? html` disabled` : ''}><button class="btn" type="submit"${boot.api_env ? html` disabled` : ''}>Save</button></form><p class="muted small">Current: <span class="mono">${boot.api_base}</span> - ${OS_NAME[boot.platform] || boot.platform} ${boot.arch}</p></section></div>`);
  restoreFocus($('#v-settings'), mark);
  invoke('cache_info').then((bytes) => {
    const line = $('#cache-size');
    if (line) line.textContent = `Using ${fmtBytes(bytes) || '0 B'}. Store pages and images are cached for instant loading.`;
  }, () => {});
};

const saveSettings = async (patch) => {
  try {
    const answer = await invoke('settings_set', { patch });
    S.settings = answer.settings;
    S.boot.api_base = answer.api_base;
    S.boot.install_root = answer.install_root;
    return true;
  } catch (error) {
    toast("Couldn't save settings", errMsg(error), 'err');
    return false;
  }
};

const rerenderSettings = () => {
  if (S.view === 'settings') renderSettings();
};

const showLauncherBanner = (update) => {
  const banner = $('#banner');
  const firstLine = update.notes ? String(update.notes).split('\n')[0].slice(0, 120) : '';
  paint(banner, html`${ic('i-up')}<span class="grow">Tolvane ${update.version} is available.${firstLine ? html` <span class="muted">${firstLine}</span>` : ''}</span><button class="btn sm primary" data-act="launcher-install">Update and restart</button><button class="btn sm ghost" data-act="banner-close">Later</button>`);
  banner.hidden = false;
};

const launcherCheck = async () => {
  const status = $('#lu-status');
  if (status) status.textContent = 'Checking...';
  try {
    S.launcherUpdate = (await invoke('launcher_check_update')) || null;
    if (S.launcherUpdate) showLauncherBanner(S.launcherUpdate);
    else toast('Tolvane is up to date', `Version ${S.boot.version}`);
  } catch (error) {
    toast("Couldn't check for updates", errMsg(error), 'err');
  }
  rerenderSettings();
};

const launcherInstall = async () => {
  const banner = $('#banner');
  paint(banner, html`<span class="spinner"></span><span class="grow" id="lu-progress">Downloading the update...</span>`);
  banner.hidden = false;
  try {
    await invoke('launcher_install_update');
  } catch (error) {
    banner.hidden = true;
    toast('Launcher update failed', errMsg(error), 'err');
  }
};

const onLauncherProgress = (progress) => {
  const line = $('#lu-progress');
  if (!line || !progress) return;
  const done = Number(progress.downloaded) || 0;
  line.textContent = `Downloading the update... ${progress.total > 0 ? `${Math.floor((done * 100) / progress.total)}%` : fmtBytes(done)}`;
};

/* ---------- actions of the second half ---------- */

const slugOf = (el) => el.dataset.slug;

Object.assign(ACTIONS, {
  // Also the Retry of a failed entry in the downloads panel.
  install: (el) => retryDownload(slugOf(el)),
  android: (el) => doInstall(slugOf(el)),
  play: (el) => doPlay(slugOf(el)),
  update: (el) => doUpdate(slugOf(el)),
  web: (el) => doWeb(slugOf(el)),
  'dl-toggle': (el) => onDownloadToggle(slugOf(el)),
  folder: (el) => invoke('open_game_folder', { slug: slugOf(el) }).catch((error) => {
    noteUnplugged(slugOf(el), error);
    toast("Can't open folder", errMsg(error), 'err');
  }),
  verify: (el) => doVerify(slugOf(el), el),
  repair: (el) => repair(slugOf(el)),
  uninstall: (el) => doUninstall(slugOf(el)),
  'lib-add': (el) => setOwned(slugOf(el), true),
  'lib-remove': (el) => setOwned(slugOf(el), false),
  'lib-select': (el) => selectLibItem(slugOf(el)),
  'lib-filter': (el) => {
    S.lib.filter = el.dataset.v;
    renderLibrary();
  },
  'dl-pause': (el) => invoke('dl_pause', { slug: slugOf(el) }),
  'dl-resume': (el) => invoke('dl_resume', { slug: slugOf(el) }),
  'dl-cancel': (el) => invoke('dl_cancel', { slug: slugOf(el) }),
  'dl-dismiss': (el) => {
    const slug = slugOf(el);
    invoke('dl_dismiss', { slug });
    S.downloads.delete(slug);
    repairing.delete(slug);
    renderDownloads();
    refreshSlug(slug);
  },
  'toggle-downloads': (el) => {
    const panel = $('#dlpanel');
    const open = !panel.hidden;
    closePopovers();
    if (open) return;
    renderDlPanel();
    $('#dl-btn').classList.add('active');
    openPopover(panel, el);
  },
  account: (el) => {
    if (S.user) openAccountMenu(el);
    else openSignIn();
  },
  signin: () => {
    closePopovers();
    openSignIn();
  },
  signout: async () => {
    closePopovers();
    await invoke('auth_logout');
    toast('Signed out');
  },
  'modal-close': () => closeModal(),
  'device-login': () => deviceLogin(),
  'device-cancel': () => {
    invoke('auth_device_cancel').catch(() => {});
    closeModal();
  },
  ext: (el) => invoke('open_external', { url: el.dataset.url }).catch(() => {}),
  'pick-dir': async (el) => {
    let folder = null;
    try {
      folder = await invoke('pick_folder');
    } catch (error) {
      toast("Can't choose a folder", errMsg(error), 'err');
      return;
    }
    // A folder the launcher refuses leaves the settings as they were; the toast says why.
    if (folder && (await saveSettings({ install_dir: folder }))) {
      toast('Install folder changed', folder, '', null, el);
      rerenderSettings();
    }
  },
  'reset-dir': async () => {
    if (await saveSettings({ install_dir: '' })) rerenderSettings();
  },
  'check-games': async (el) => {
    // Marked, not disabled: a disabled button would drop the keyboard focus.
    el.setAttribute('aria-disabled', 'true');
    try {
      const list = await invoke('check_game_updates');
      gameCheckFailed = false;
      const n = Array.isArray(list) ? list.length : 0;
      toast(n ? countText(n, 'update found', 'updates found') : 'All games are up to date', '', '', null, el);
    } catch (error) {
      gameCheckFailed = true;
      toast("Couldn't check for updates", errMsg(error), 'err', null, el);
    }
    rerenderSettings();
  },
  'launcher-check': () => launcherCheck(),
  'launcher-install': () => launcherInstall(),
  'banner-close': () => {
    $('#banner').hidden = true;
  },
  'cache-clear': async (el) => {
    await invoke('cache_clear');
    imgMemo.clear();
    toast('Cache cleared', '', '', null, el);
    rerenderSettings();
  },
});

Object.assign(CHANGES, {
  'lib-sort': (el) => {
    S.lib.sort = el.value;
    renderLibrary();
  },
  'auto-update': async (el) => {
    // Refused, the switch shows the setting still in force.
    if (!(await saveSettings({ auto_update_games: el.checked }))) el.checked = Boolean(S.settings.auto_update_games);
  },
});

Object.assign(SUBMITS, {
  'login-form': (form) => submitLogin(form),
  'api-form': async (form) => {
    if (!(await saveSettings({ api_base: form.elements.api.value }))) return;
    toast('API server saved', S.boot.api_base);
    S.games.clear();
    S.home = null;
    S.library = null;
    addedToLibrary.clear();
    refreshHome();
    refreshLibrary();
    rerenderSettings();
  },
});

/* ---------- start-up ---------- */

const takeSnapshot = (info) => {
  S.boot = info;
  S.user = info.user || null;
  S.settings = info.settings || {};
  S.home = info.cache ? info.cache.home || null : null;
  S.library = info.cache ? info.cache.library || null : null;
  const bySlug = (list) => new Map((Array.isArray(list) ? list : []).filter((x) => x && x.slug).map((x) => [x.slug, x]));
  S.installed = bySlug(info.installed);
  S.downloads = bySlug(info.downloads);
  S.updates = bySlug(info.updates);
  S.running = new Set(Array.isArray(info.running) ? info.running : []);
  // An update cut short left the game's files a mix of two builds: Repair until it is mended.
  for (const slug of Array.isArray(info.needs_repair) ? info.needs_repair : []) {
    if (!S.installed.has(slug)) continue;
    S.damaged.set(slug, 'Stopped partway');
    S.partway.add(slug);
  }
  S.unplugged = bySlug(info.disk_not_connected);
  for (const entry of libEntries()) if (entry && entry.game) remember([entry.game]);
  document.body.classList.toggle('fixtures', info.fixtures === true);
};

const start = async () => {
  try {
    await Promise.all(Object.entries(EVENTS).map(([name, handler]) => listen(name, handler)));
    const info = await invoke('bootstrap');
    takeSnapshot(info);
    renderAccount();
    renderStore();
    renderDownloads();
    updateCounts();
    const links = (Array.isArray(info.deeplinks) ? info.deeplinks : []).concat(S.pendingLinks.splice(0));
    for (const link of links) handleDeepLink(link);
  } catch (error) {
    const holder = document.createElement('div');
    holder.className = 'toasts';
    paint(holder, html`<div class="toast err"><div class="tx"><b>Launcher failed to start</b><div>${errMsg(error)}</div></div></div>`);
    document.body.append(holder);
    return;
  }
  markMoment('first paint');
  refreshHome();
  if (S.user) {
    refreshLibrary();
    invoke('auth_me').then((user) => {
      S.user = user;
      renderAccount();
    }, () => {});
  }
};

if (typeof document !== 'undefined' && bridge) {
  window.addEventListener('error', (event) => {
    uiLog(`${event.message} @ ${event.filename}:${event.lineno}:${event.colno}`);
  });
  window.addEventListener('unhandledrejection', (event) => {
    const reason = event.reason;
    const text = reason && typeof reason === 'object' ? reason.message || reason.code || String(reason) : String(reason);
    uiLog(`unhandled rejection: ${text}`);
  });
  wireInput();
  wireToasts();
  start();
}
