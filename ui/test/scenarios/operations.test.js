'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { sampleWorld, openPage, closeEnvironment, screenshot, pngPixel, until, focusState, turns } = require('../support/harness');

test.after(closeEnvironment);

const entry = (phase, downloaded = 0, more = {}) => ({
  slug: 'lanternfall', title: 'Lanternfall', version: '1.2.0', phase, downloaded, total: 800, bps: 0, error: null, update: false, ...more,
});
const record = { slug: 'lanternfall', title: 'Lanternfall', version: '1.2.0', build_id: 100, platform: 'linux', arch: 'x64', kind: 'zip', exec: 'bin/lanternfall', installed_at: '2024-01-01T00:00:00Z', size: 809, dir: '/games/lanternfall' };

const openGamePage = async (world, options = {}) => {
  const opened = await openPage(world, options);
  await until(opened.page, () => document.querySelector('#hero'), null, 'the store');
  await opened.page.evaluate(() => go('game', { slug: 'lanternfall' }));
  await until(opened.page, () => document.querySelector('#v-game .prose'), null, 'the game page');
  return opened;
};

const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__stub.emit(e, p), [event, payload]);
const button = '#v-game .gd-head [data-slot="act"]';

test('install: queued, downloading on the same button, paused, resumed, verifying, installing, installed, running, ended', async () => {
  const { page, close } = await openGamePage(sampleWorld());
  await page.evaluate(() => window.__stub.on('install_game', (args) => {
    window.__stub.emit('dl://progress', { slug: args.slug, title: 'Lanternfall', version: '1.2.0', phase: 'queued', downloaded: 0, total: 800, bps: 0, error: null, update: false });
    return { action: 'queued' };
  }));
  await page.click(button);
  await until(page, (b) => document.querySelector(b).dataset.kind === 'progress', button, 'the progress button');
  assert.equal(await page.textContent(`${button} .lbl`), 'Queued');
  assert.deepEqual(await page.evaluate(() => window.__stub.callsOf('install_game')), [{ slug: 'lanternfall' }]);
  assert.equal(await page.isVisible('#dlbar'), true);
  await page.evaluate((b) => { window.kept = document.querySelector(b); window.keptText = document.querySelector(`${b} .lbl`).firstChild; }, button);
  const same = () => page.evaluate((b) => window.kept === document.querySelector(b), button);
  // A press and release on the label must meet the same text node, or the engine drops the click.
  const sameText = () => page.evaluate((b) => window.keptText === document.querySelector(`${b} .lbl`).firstChild, button);
  // The button keeps its width whatever its label says, and its neighbour its place.
  const places = new Set();
  const place = async () => places.add(await page.evaluate((b) => `${document.querySelector(b).getBoundingClientRect().width} ${document.querySelector('#v-game .gd-head [data-act="lib-add"]').getBoundingClientRect().left}`, button));
  await place();

  await emit(page, 'dl://progress', entry('downloading', 80, { bps: 40 }));
  await until(page, (b) => document.querySelector(b).textContent === 'Downloading 10%', button, '10 %');
  await place();
  assert.equal(await same(), true);
  assert.equal(await page.textContent('#dl-text'), 'Lanternfall: Downloading 10% - 40 B/s - 18s left');
  await emit(page, 'dl://progress', entry('downloading', 400));
  await until(page, (b) => document.querySelector(b).textContent === 'Downloading 50%', button, '50 %');
  assert.equal(await same(), true);
  assert.equal(await page.evaluate((b) => document.querySelector(`${b} .fill`).style.width, button), '50%');
  assert.equal(await sameText(), true, 'the label keeps its text node');
  await page.click(button);
  assert.deepEqual(await page.evaluate(() => window.__stub.callsOf('dl_pause')), [{ slug: 'lanternfall' }]);
  await emit(page, 'dl://progress', entry('paused', 400));
  await until(page, (b) => document.querySelector(b).textContent === 'Paused 50%', button, 'paused');
  await place();
  assert.equal(await page.getAttribute(button, 'title'), 'Resume');
  await page.click(button);
  assert.deepEqual(await page.evaluate(() => window.__stub.callsOf('dl_resume')), [{ slug: 'lanternfall' }]);
  await emit(page, 'dl://progress', entry('downloading', 800));
  await until(page, (b) => document.querySelector(b).textContent === 'Downloading 100%', button, '100 %');
  await place();
  await emit(page, 'dl://progress', entry('verifying', 800));
  await until(page, (b) => document.querySelector(b).textContent === 'Verifying...', button, 'verifying');
  await place();
  await page.click(button);
  await emit(page, 'dl://progress', entry('installing', 800));
  await until(page, (b) => document.querySelector(b).textContent === 'Installing...', button, 'installing');
  await place();
  assert.equal(places.size, 1, `widths and places: ${[...places].join(', ')}`);
  assert.equal(await same(), true, 'still the same button');
  assert.equal(await page.evaluate(() => window.__stub.callsOf('dl_pause').length + window.__stub.callsOf('dl_resume').length), 2, 'clicks while verifying do nothing');

  await emit(page, 'game://installed', record);
  await emit(page, 'dl://progress', entry('done', 800));
  await until(page, () => document.querySelector('.toast b')?.textContent === 'Lanternfall is ready to play', null, 'the toast');
  assert.equal(await page.textContent('.toast .tx div'), 'Version 1.2.0');
  assert.equal(await page.textContent(`${button} .lbl`), 'Play');
  assert.equal(await page.evaluate((b) => document.activeElement === document.querySelector(b), button), true, 'Play has the focus of the pressed progress button');
  assert.equal(await page.isHidden('#dlbar'), true);
  assert.equal(await page.isVisible('#v-game [data-act="folder"]'), true);
  await page.click('.toast button >> text=Play');
  assert.deepEqual(await page.evaluate(() => window.__stub.callsOf('play_game')), [{ slug: 'lanternfall' }]);
  await emit(page, 'game://running', { slug: 'lanternfall', running: true });
  await until(page, (b) => document.querySelector(b).textContent === 'Running', button, 'running');
  assert.equal(await page.isDisabled(button), true);
  await emit(page, 'game://running', { slug: 'lanternfall', running: false, seconds: 12 });
  await until(page, (b) => document.querySelector(b).textContent === 'Play', button, 'ended');
  await close();
});

test('a failed download: one toast with Retry for repeated errors; dismiss hides the bar', async () => {
  const { page, close } = await openGamePage(sampleWorld());
  await emit(page, 'dl://progress', entry('downloading', 100));
  await emit(page, 'dl://progress', entry('verifying', 800));
  await emit(page, 'dl://progress', entry('error', 300, { error: 'The download is damaged (checksum mismatch)' }));
  await emit(page, 'dl://progress', entry('error', 300, { error: 'The download is damaged (checksum mismatch)' }));
  await until(page, () => document.querySelector('.toast.err'), null, 'the error toast');
  await turns(page);
  assert.equal(await page.locator('.toast.err').count(), 1);
  assert.equal(await page.textContent('.toast.err b'), 'Lanternfall download failed');
  assert.equal(await page.textContent('#dl-text'), 'Lanternfall: download failed');
  assert.equal(await page.evaluate(() => document.querySelector('#dl-fill').style.width), '0%');
  assert.equal(await page.textContent(`${button} .lbl`), 'Install', 'an error entry gives the button back');
  await page.evaluate(() => window.__stub.answer('install_game', { action: 'installed' }));
  await page.click('.toast.err button >> text=Retry');
  assert.deepEqual(await page.evaluate(() => window.__stub.callsOf('install_game')), [{ slug: 'lanternfall' }]);
  await page.click('#dlbar .dl-sum');
  await until(page, () => !document.querySelector('#dlpanel').hidden, null, 'the panel');
  assert.equal(await page.textContent('#dlpanel .s.err'), 'The download is damaged (checksum mismatch)');
  // Where it failed, in the danger colour: not a full teal bar that reads as complete.
  const bar = await page.evaluate(() => {
    const fill = document.querySelector('#dlpanel .dl-item.error .bar > div');
    return [getComputedStyle(fill).backgroundColor, fill.style.width];
  });
  assert.deepEqual(bar, ['rgb(255, 93, 108)', '37%']);
  const png = await screenshot(page, 'downloads-panel');
  const fill = await page.evaluate(() => {
    const r = document.querySelector('#dlpanel .dl-item.error .bar > div').getBoundingClientRect();
    return [Math.round(r.left + 4), Math.round(r.top + r.height / 2)];
  });
  const [red, green] = pngPixel(png, fill[0], fill[1]);
  assert.ok(red > 200 && green < 140, `the bar is drawn red: ${pngPixel(png, fill[0], fill[1])}`);
  await page.click('#dlpanel [data-act="dl-dismiss"]');
  assert.equal(await page.isHidden('#dlbar'), true);
  assert.equal(await page.isHidden('#dlpanel'), true);
  assert.deepEqual(await page.evaluate(() => window.__stub.callsOf('dl_dismiss')), [{ slug: 'lanternfall' }]);
  await close();
});

test('the bar and the panel with several downloads', async () => {
  const world = sampleWorld();
  world.boot.downloads = [
    { ...entry('queued'), slug: 'ember-and-ash', title: 'Ember and Ash' },
    { ...entry('downloading', 200, { bps: 100 }) },
    { ...entry('paused', 100), slug: 'paper-comets', title: 'Paper Comets' },
  ];
  const { page, close } = await openPage(world);
  await until(page, () => document.querySelector('#hero'), null, 'the store');
  assert.equal(await page.textContent('#dl-text'), 'Lanternfall: Downloading 25% - 100 B/s - 6s left');
  assert.equal(await page.textContent('#dl-extra'), '1 more in queue', 'the queued one; the paused one waits for the user');
  assert.equal(await page.isVisible('#dl-btn .dot'), true);
  await page.click('#dl-btn');
  assert.equal(await page.evaluate(() => document.querySelector('#dl-btn').classList.contains('active')), true);
  const items = await page.$$eval('#dlpanel .dl-item', (nodes) => nodes.map((n) => [n.className, n.querySelector('.s').textContent, Array.from(n.querySelectorAll('button'), (b) => b.title).join('+')]));
  assert.deepEqual(items, [
    ['dl-item queued', 'Queued - 800 B', 'Pause+Cancel'],
    ['dl-item downloading', '200 B of 800 B - 100 B/s - 6s left', 'Pause+Cancel'],
    ['dl-item paused', 'Paused 12% - 800 B', 'Resume+Cancel'],
  ]);
  // Progress changes the texts and the bar but not the buttons: a press must meet the same button on release.
  const pause = '#dlpanel .dl-item.downloading [data-act="dl-pause"]';
  await page.evaluate((p) => { window.keptPause = document.querySelector(p); }, pause);
  await emit(page, 'dl://progress', entry('downloading', 400, { bps: 100 }));
  await until(page, () => document.querySelector('#dlpanel .dl-item.downloading .s').textContent === '400 B of 800 B - 100 B/s - 4s left', null, 'the panel progress');
  assert.equal(await page.evaluate((p) => window.keptPause === document.querySelector(p), pause), true, 'the same Pause button');
  assert.equal(await page.evaluate(() => document.querySelector('#dlpanel .dl-item.downloading .bar > div').style.width), '50%');
  await page.click('#dlpanel .dl-item.paused [data-act="dl-resume"]');
  await page.click('#dlpanel .dl-item.downloading [data-act="dl-cancel"]');
  assert.deepEqual(await page.evaluate(() => [window.__stub.callsOf('dl_resume'), window.__stub.callsOf('dl_cancel')]), [[{ slug: 'paper-comets' }], [{ slug: 'lanternfall' }]]);
  assert.equal(await page.isVisible('#dlpanel'), true, 'buttons inside the panel keep it open');
  await screenshot(page, 'downloads');
  await page.click('#dl-btn');
  assert.equal(await page.isHidden('#dlpanel'), true);
  await close();
});

test('keyboard: the downloads panel takes the focus, keeps Tab inside, follows Pause to Resume, and Escape gives it back', async () => {
  const world = sampleWorld();
  world.boot.downloads = [entry('downloading', 200), { ...entry('paused', 100), slug: 'paper-comets', title: 'Paper Comets' }];
  const { page, close } = await openPage(world);
  await until(page, () => document.querySelector('#hero'), null, 'the store');
  const focused = () => page.evaluate(() => {
    const el = document.activeElement;
    return `${el.closest('#dlpanel') ? '' : 'OUTSIDE '}${el.id || el.className.split(' ')[0]}${el.dataset.slug ? ' ' + el.dataset.slug : ''}${el.title ? ' ' + el.title : ''}`;
  });
  await page.focus('#dl-btn');
  await page.keyboard.press('Enter');
  assert.equal(await focused(), 'btn lanternfall Pause', 'the first control');
  assert.deepEqual(await focusState(page).then((s) => [s.seen, s.ring]), [true, true]);
  const round = [];
  for (let i = 0; i < 4; i++) {
    await page.keyboard.press('Tab');
    round.push(await focused());
  }
  assert.deepEqual(round, ['btn lanternfall Cancel', 'btn paper-comets Resume', 'btn paper-comets Cancel', 'btn lanternfall Pause']);
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focused(), 'btn paper-comets Cancel', 'Shift+Tab wraps to the last');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  assert.deepEqual(await page.evaluate(() => window.__stub.callsOf('dl_pause')), [{ slug: 'lanternfall' }]);
  await emit(page, 'dl://progress', entry('paused', 200));
  await until(page, () => document.querySelector('#dlpanel .dl-item.paused [data-slug="lanternfall"]'), null, 'paused');
  assert.equal(await focused(), 'btn lanternfall Resume', 'the button in the pressed one\'s place');
  await screenshot(page, 'downloads-keyboard');
  await page.keyboard.press('Escape');
  assert.equal(await page.isHidden('#dlpanel'), true);
  assert.equal(await focused(), 'OUTSIDE dl-btn Downloads', 'back on its opener');

  // From the bar's summary; the panel closes itself when the last download goes, focus and all.
  await page.focus('#dlbar .dl-sum');
  await page.keyboard.press('Enter');
  assert.equal(await focused(), 'btn lanternfall Resume');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  await emit(page, 'dl://progress', entry('cancelled'));
  await until(page, () => document.querySelectorAll('#dlpanel .dl-item').length === 1, null, 'one item left');
  assert.equal(await focused(), 'dl-item paper-comets', 'the entry in its place, not one of its buttons');
  assert.deepEqual(await focusState(page).then((s) => [s.seen, s.ring]), [true, true], 'the entry shows the focus');
  // Return on the entry acts on no game.
  await page.keyboard.press('Enter');
  assert.deepEqual(await page.evaluate(() => ['dl_resume', 'dl_pause', 'dl_cancel'].map((c) => window.__stub.callsOf(c).length)), [0, 1, 1]);
  await emit(page, 'dl://progress', { ...entry('cancelled'), slug: 'paper-comets' });
  await until(page, () => document.querySelector('#dlpanel').hidden, null, 'the panel closed');
  assert.equal(await focused(), 'OUTSIDE dl-btn Downloads', 'the bar went with it: the header\'s button');
  await close();
});

test('keyboard: the downloads panel keeps the focus with the same game while the list changes around it, and on no other game\'s button', async () => {
  const world = sampleWorld();
  world.boot.downloads = [
    { ...entry('error', 100, { error: 'No network' }), slug: 'zuraw', title: 'Zuraw' },
    entry('downloading', 200),
    { ...entry('paused', 100), slug: 'paper-comets', title: 'Paper Comets' },
  ];
  const { page, close } = await openPage(world);
  await until(page, () => document.querySelector('#hero'), null, 'the store');
  const focused = () => page.evaluate(() => {
    const el = document.activeElement;
    return `${el.closest('.dl-item')?.dataset.slug || 'OUTSIDE'} ${el.dataset.act || el.className.split(' ')[0]}`;
  });
  // Every place the focus visits, so a passing stop on another game's button is seen too.
  await page.evaluate(() => {
    window.visits = [];
    document.addEventListener('focusin', (event) => window.visits.push(`${event.target.closest('.dl-item')?.dataset.slug || 'OUTSIDE'} ${event.target.dataset.act || 'entry'}`));
  });
  await page.focus('#dl-btn');
  await page.keyboard.press('Enter');
  await page.focus('#dlpanel [data-slug="lanternfall"][data-act="dl-cancel"]');
  await page.evaluate(() => { window.visits.length = 0; });
  // The entry loses its buttons while it installs, then leaves: the entry itself holds the focus, then the one in its place.
  const step = async (phase, where) => {
    await emit(page, 'dl://progress', entry(phase, 800));
    await until(page, (p) => document.querySelector('#dlpanel .dl-item[data-slug="lanternfall"]')?.classList.contains(p) ?? p === 'done', phase, phase);
    assert.equal(await focused(), where, phase);
  };
  await step('verifying', 'lanternfall dl-cancel');
  await step('installing', 'lanternfall dl-item');
  assert.deepEqual(await page.evaluate(() => [...new Set(window.visits)]), ['lanternfall dl-cancel', 'lanternfall entry'], 'never on another game on the way');
  await screenshot(page, 'downloads-focus-kept');
  // From an entry without buttons, Tab and Shift+Tab go on to the buttons after it and before it.
  for (const [key, where] of [['Tab', 'paper-comets dl-resume'], ['Shift+Tab', 'zuraw dl-dismiss']]) {
    await page.focus('#dlpanel .dl-item[data-slug="lanternfall"]');
    await page.keyboard.press(key);
    assert.equal(await focused(), where, key);
  }
  // The entry leaves: the keyboard goes to the entry in its place, and no key lands on that game's buttons.
  await page.focus('#dlpanel .dl-item[data-slug="lanternfall"]');
  await page.evaluate(() => { window.visits.length = 0; });
  await step('done', 'paper-comets dl-item');
  assert.deepEqual(await page.evaluate(() => window.visits), ['paper-comets entry']);
  // That entry starts downloading: the panel is drawn again with its Pause, and the entry keeps the keyboard.
  await emit(page, 'dl://progress', { ...entry('downloading', 300), slug: 'paper-comets', title: 'Paper Comets' });
  await until(page, () => document.querySelector('#dlpanel .dl-item.downloading[data-slug="paper-comets"]'), null, 'the next download');
  assert.equal(await focused(), 'paper-comets dl-item', 'the entry, not its Pause');
  assert.deepEqual(await page.evaluate(() => window.visits), ['paper-comets entry', 'paper-comets entry']);
  await close();
});

test('"web" and "android" answers', async () => {
  const world = sampleWorld();
  const { page, close } = await openGamePage(world);
  await page.evaluate(() => window.__stub.answer('install_game', { action: 'web', url: 'https://play.test/lf', title: 'Lanternfall Web' }));
  await page.click(button);
  await until(page, () => window.__stub.callsOf('play_web').length, null, 'play_web');
  assert.deepEqual(await page.evaluate(() => window.__stub.callsOf('play_web')), [{ slug: 'lanternfall', title: 'Lanternfall Web', url: 'https://play.test/lf' }]);
  await page.evaluate(() => window.__stub.answer('install_game', { action: 'android', url: 'https://play.test/lf.apk', title: 'Lanternfall' }));
  await page.click(button);
  await until(page, () => document.querySelector('.toast b')?.textContent === 'Lanternfall is an Android game', null, 'the android toast');
  assert.equal(await page.textContent('.toast .tx div'), 'Opened the download in your browser.');
  assert.deepEqual(await page.evaluate(() => window.__stub.callsOf('open_external')), [{ url: 'https://play.test/lf.apk' }]);
  await page.evaluate(() => window.__stub.fail('install_game', { code: 'no_build', message: "Lanternfall isn't available for Linux yet", status: 0 }));
  await page.click(button);
  await until(page, () => document.querySelector('.toast.err'), null, 'the error');
  assert.equal(await page.textContent('.toast.err b'), "Can't install");
  assert.equal(await page.textContent('.toast.err .tx div'), "Lanternfall isn't available for Linux yet");
  await close();
});

test('a deep link to install a game that has an update updates it', async () => {
  const world = sampleWorld();
  world.boot.installed = [record];
  world.boot.updates = [{ slug: 'lanternfall', build: 101, to: '1.3.0' }];
  world.boot.deeplinks = [{ action: 'install', slug: 'lanternfall' }, { action: 'play', slug: 'lanternfall' }];
  const { page, close } = await openPage(world);
  await until(page, () => window.__stub.callsOf('update_game').length && window.__stub.callsOf('play_game').length, null, 'both links');
  assert.deepEqual(await page.evaluate(() => [window.__stub.callsOf('update_game'), window.__stub.callsOf('install_game')]), [[{ slug: 'lanternfall' }], []]);
  await close();
});

test('toasts stand beside the open downloads panel, never over its buttons', async () => {
  const world = sampleWorld();
  const slugs = ['lanternfall', 'ember-and-ash', 'paper-comets', 'moss-protocol', 'glass-cathedral'];
  world.boot.downloads = slugs.map((slug, i) => ({ ...entry(['downloading', 'queued', 'paused', 'queued', 'error'][i], 100 * i), slug, title: slug, error: i === 4 ? 'No network' : null }));
  const { page, close } = await openPage(world, { width: 1024, height: 768 });
  await until(page, () => document.querySelector('#hero'), null, 'the store');
  await page.click('#dl-btn');
  await emit(page, 'dl://progress', { ...entry('done', 800), slug: 'hollow-gate', title: 'Hollow Gate' });
  await emit(page, 'dl://progress', { ...entry('error', 100, { error: 'Disk full' }), slug: 'lanternfall' });
  await page.evaluate(() => toast('A third toast', 'With a body that runs over two lines of the toast box, at least.'));
  await until(page, () => document.querySelectorAll('.toast').length === 3, null, 'three toasts');
  await screenshot(page, 'toasts-beside-panel');
  const boxes = await page.evaluate(() => {
    const rect = (el) => { const r = el.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom }; };
    return { panel: rect(document.querySelector('#dlpanel')), toasts: [...document.querySelectorAll('.toast')].map(rect) };
  });
  for (const t of boxes.toasts) {
    const apart = t.right <= boxes.panel.left || t.left >= boxes.panel.right || t.bottom <= boxes.panel.top || t.top >= boxes.panel.bottom;
    assert.ok(apart, `toast ${JSON.stringify(t)} over the panel ${JSON.stringify(boxes.panel)}`);
    assert.ok(t.left >= 0, 'inside the window');
  }
  await page.click('#dl-btn');
  assert.equal(await page.evaluate(() => Math.round(document.querySelector('.toast').getBoundingClientRect().right)), 1024 - 16, 'back at the right edge');
  await close();
});

test('Play refused because an update or uninstall stopped partway: the refusal offers Repair, and the library keeps it', async () => {
  const world = sampleWorld();
  world.boot.installed = [record];
  const message = 'The last update or uninstall of this game stopped partway. Repair the game to play it';
  const { page, close } = await openGamePage(world, { prepare: (m) => window.__stub.fail('play_game', { code: 'needs_repair', message: m, status: 0 }), prepareArg: message });
  await page.evaluate(() => window.__stub.answer('install_game', { action: 'queued' }));
  await page.click(button);
  await until(page, () => document.querySelector('.toast.err [data-toast="act"]'), null, 'the refusal with its action');
  assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('.toast.err b, .toast.err .tx div, .toast.err [data-toast="act"]'), (e) => e.textContent)),
    ["Can't start the game", message, 'Repair']);
  await screenshot(page, 'play-refused-repair');
  // The page knows now: Repair takes Play's place, as long as the game needs it.
  assert.deepEqual(await page.evaluate((b) => [document.querySelector(b).dataset.kind, document.querySelector(b).textContent], button), ['repair', 'Repair']);
  // The toast's Repair from the keys: the focus comes back to the game's button, now the repair's.
  await page.focus('.toast.err [data-toast="act"]');
  await page.keyboard.press('Enter');
  assert.deepEqual(await page.evaluate(() => window.__stub.callsOf('install_game')), [{ slug: 'lanternfall', force: true }]);
  await until(page, (b) => document.activeElement === document.querySelector(b), button, 'the focus back on the game\'s button');
  await page.click('.tab[data-tab="library"]');
  assert.equal(await page.textContent('#lib-list .lib-item[data-slug="lanternfall"] .st'), 'Repairing...');
  // While the repair waits for its download, its button says so, and takes no press.
  assert.deepEqual(await page.evaluate(() => { const b = document.querySelector('#lib-main [data-slot="act"]'); return [b.textContent, b.getAttribute('aria-disabled')]; }), ['Repairing...', 'true']);
  // Another refusal of Play keeps its plain toast.
  await page.evaluate(() => window.__stub.fail('play_game', { code: 'already_running', message: 'Lanternfall is already running', status: 0 }));
  await page.evaluate(() => doPlay('lanternfall'));
  await until(page, () => document.querySelectorAll('.toast.err').length === 1, null, 'the other refusal');
  assert.equal(await page.locator('.toast.err [data-toast="act"]').count(), 0);
  await close();
});

test('a game stopped partway: Repair in place of Play on its page and in the library; after Repair the focus is on Play, ringed, the page where it was', async () => {
  const world = sampleWorld();
  world.boot.installed = [record];
  world.boot.needs_repair = ['lanternfall'];
  const { page, close } = await openGamePage(world);
  const shown = () => page.evaluate((b) => { const el = document.querySelector(b); return [el.dataset.kind, el.textContent, el.getAttribute('aria-disabled')]; }, button);
  assert.deepEqual(await shown(), ['repair', 'Repair', null]);
  await page.click('.tab[data-tab="library"]');
  // One Repair in the library too: the main action, no second one beside it.
  assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('#lib-main [data-slot="libtools"] button'), (b) => b.textContent.trim()).filter((t) => t)),
    ['Repair', 'Verify files', 'Uninstall']);
  assert.equal(await page.textContent('#lib-list .lib-item[data-slug="lanternfall"] .st'), 'Stopped partway');
  await page.evaluate(() => go('game', { slug: 'lanternfall' }));
  await until(page, () => document.querySelector('#v-game .prose'), null, 'the game page');
  await page.evaluate(() => { document.getElementById('v-game').scrollTop = 120; });
  await page.evaluate(() => window.__stub.on('install_game', (args) => {
    window.__stub.emit('dl://progress', { slug: args.slug, title: 'Lanternfall', version: '1.2.0', phase: 'queued', downloaded: 0, total: 800, bps: 0, error: null, update: true });
    return { action: 'queued' };
  }));
  // From the keys: the focus goes from Repair to the repair's progress, then to Play.
  await page.focus(button);
  await page.keyboard.press('Enter');
  assert.deepEqual(await page.evaluate(() => window.__stub.callsOf('install_game')), [{ slug: 'lanternfall', force: true }]);
  await until(page, (b) => document.querySelector(b).dataset.kind === 'progress', button, 'the repair under way');
  for (const phase of ['downloading', 'verifying', 'installing']) await emit(page, 'dl://progress', { ...entry(phase, 800), update: true });
  await emit(page, 'game://installed', record);
  await emit(page, 'dl://progress', { ...entry('done', 800), update: true });
  await until(page, () => document.querySelector('.toast b')?.textContent === 'Lanternfall repaired', null, 'the repair done');
  assert.deepEqual(await shown(), ['play', 'Play', null]);
  const focus = await focusState(page);
  assert.ok(await page.evaluate((b) => document.activeElement === document.querySelector(b), button), `the focus on Play: ${focus.name}`);
  assert.ok(focus.seen && focus.ring, `Play seen and ringed: ${JSON.stringify(focus)}`);
  assert.equal(await page.evaluate(() => document.getElementById('v-game').scrollTop), 120, 'the page stays where it was');
  await screenshot(page, 'repaired-focus-on-play');
  await close();
});

test('a running game: an update asked for says at once that it waits for the game to close; Uninstall says to close the game, asking nothing', async () => {
  const world = sampleWorld();
  world.boot.installed = [record];
  world.boot.updates = [{ slug: 'lanternfall', build: { id: 101 }, to: '1.3.0' }];
  world.boot.running = ['lanternfall'];
  const { page, close } = await openGamePage(world);
  await page.evaluate(() => window.__stub.answer('update_game', { action: 'deferred' }));
  await page.evaluate(() => window.__stub.emit('deeplink', { action: 'install', slug: 'lanternfall' }));
  await until(page, () => document.querySelector('.toast b')?.textContent === 'Lanternfall will update when you close it', null, 'the toast');
  assert.deepEqual(await page.evaluate((b) => [document.querySelector(`${b} .lbl`).textContent, document.querySelector(`${b} small`)?.textContent], button),
    ['Running', 'Update waits until it closes']);
  await screenshot(page, 'update-waits-for-the-game');
  await page.click('.tab[data-tab="library"]');
  assert.equal(await page.textContent('#lib-list .lib-item[data-slug="lanternfall"] .st'), 'Running - update waits until it closes');
  // Uninstall while it runs: no question about deleting, the reason at once.
  const asked = [];
  page.on('dialog', (dialog) => { asked.push(dialog.message()); dialog.dismiss(); });
  await page.click('#lib-main [data-act="uninstall"]');
  await until(page, () => document.querySelector('.toast.err'), null, 'the refusal');
  assert.deepEqual([await page.textContent('.toast.err b'), await page.textContent('.toast.err .tx div')], ["Couldn't uninstall", 'Close the game first: Lanternfall is running']);
  assert.deepEqual([asked, await page.evaluate(() => window.__stub.callsOf('uninstall_game'))], [[], []]);
  // The game closed: the launcher starts the update, and the entry no longer says it waits.
  await emit(page, 'game://running', { slug: 'lanternfall', running: false, seconds: 30 });
  await until(page, () => document.querySelector('#lib-list .lib-item[data-slug="lanternfall"] .st').textContent === 'Update to 1.3.0', null, 'the status after the game');
  await close();
});
