'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { sampleWorld, openPage, closeEnvironment, screenshot, until, focusState, turns, stopClock } = require('../support/harness');

test.after(closeEnvironment);

const record = (slug, title, version = '1.0.0') => ({ slug, title, version, build_id: 1, platform: 'linux', arch: 'x64', kind: 'zip', exec: 'bin/x', installed_at: '2024-02-01T00:00:00Z', size: 52428800, dir: `/games/${slug}` });

test('signed out: the call to sign in, or the installed games with a notice', async () => {
  const world = sampleWorld();
  const { page, close } = await openPage(world);
  await until(page, () => S.boot, null, 'the snapshot');
  await page.click('.tab[data-tab="library"]');
  assert.equal(await page.textContent('#v-library h2'), 'Your library lives here');
  assert.match(await page.textContent('#v-library p'), /^Sign in to sync the games you own on tolvane\.games, track playtime/);
  await page.click('#v-library [data-act="signin"]');
  assert.equal(await page.isVisible('#signin-card'), true);
  await page.keyboard.press('Escape');
  await page.evaluate((r) => window.__stub.emit('game://installed', r), record('moss-protocol', 'Moss Protocol', '2.1.0'));
  await until(page, () => document.querySelector('#lib-list .lib-item'), null, 'the installed game');
  assert.equal(await page.textContent('#lib-list .notice'), 'Showing installed games. Sign in to sync your library.');
  // The notice's "Sign in" is a control the keyboard reaches; the dialog gives the focus back to it.
  await page.focus('[data-change="lib-sort"]');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Sign in');
  await page.keyboard.press('Enter');
  await until(page, () => document.activeElement && document.activeElement.id === 'lg-login', null, 'the dialog');
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.activeElement.closest('.notice') !== null), true);
  assert.equal(await page.textContent('#lib-list .st'), 'Installed - v2.1.0');
  assert.equal(await page.evaluate(() => window.__stub.callsOf('api_library').length), 0, 'signed out asks nothing');
  await close();
});

test('signed in: merged list, update count, filters, selection and the detail', async () => {
  const world = sampleWorld();
  world.boot.user = world.me;
  world.boot.cache.library = world.library;
  world.boot.installed = [record('lanternfall', 'Lanternfall', '1.1.0'), record('moss-protocol', 'Moss Protocol'), record('ironbark', 'Ironbark')];
  world.boot.updates = [{ slug: 'lanternfall', build: 2, to: '1.2.0', notes_md: 'Line one\nLine <two>' }, { slug: 'moss-protocol', build: 3, to: '1.1.0' }, { slug: 'not-installed', build: 4, to: '9' }];
  const { page, close } = await openPage(world);
  await until(page, () => S.boot, null, 'the snapshot');
  assert.equal(await page.textContent('#upd-count'), '2');
  await page.click('.tab[data-tab="library"]');
  await until(page, () => document.querySelector('#lib-list .lib-item'), null, 'the list');
  const librarySlugs = world.library.games.map((e) => e.game.slug);
  const shown = await page.$$eval('#lib-list .lib-item', (rows) => rows.map((r) => r.dataset.slug));
  assert.equal(new Set(shown).size, shown.length, 'one item per game');
  for (const slug of [...librarySlugs, 'moss-protocol', 'ironbark']) assert.ok(shown.includes(slug), slug);
  assert.equal(await page.textContent('.seg [data-v="updates"]'), 'Updates (2)');
  await page.click('#lib-list .lib-item[data-slug="lanternfall"]');
  assert.equal(await page.textContent('#lib-main h1'), 'Lanternfall');
  assert.match(await page.textContent('#lib-main .lib-stats'), /Version1\.1\.0 → 1\.2\.0/);
  assert.match(await page.textContent('#lib-main .lib-stats'), /Size on disk50\.0 MB/);
  assert.equal(await page.textContent('#lib-main .lib-body .section-title'), 'Install location');
  assert.equal(await page.innerHTML('#lib-main .notes'), 'Line one<br>Line &lt;two&gt;');
  assert.equal(await page.textContent('#lib-main [data-slot="act"] .lbl'), 'Update');
  await screenshot(page, 'library');

  // Typing in the filter renders only the list: focus, caret and the selected detail stay.
  await page.click('#lib-q');
  await page.keyboard.type('moss');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'lib-q');
  assert.deepEqual(await page.$$eval('#lib-list .lib-item', (rows) => rows.map((r) => r.dataset.slug)), ['moss-protocol']);
  assert.equal(await page.textContent('#lib-main h1'), 'Lanternfall');
  await page.evaluate(() => window.__stub.emit('updates://available', [{ slug: 'moss-protocol', build: 3, to: '1.1.0' }]));
  await until(page, () => document.querySelector('.seg [data-v="updates"]').textContent === 'Updates (1)', null, 'the new count');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'lib-q', 'an event keeps the filter focused');
  assert.equal(await page.inputValue('#lib-q'), 'moss');
  await page.fill('#lib-q', 'zzz');
  assert.equal(await page.textContent('#lib-list .empty'), 'Nothing matches.');
  await page.fill('#lib-q', '');
  await page.click('.seg [data-v="updates"]');
  assert.deepEqual(await page.$$eval('#lib-list .lib-item', (rows) => rows.map((r) => r.dataset.slug)), ['moss-protocol']);
  assert.equal(await page.textContent('#lib-main h1'), 'Moss Protocol', 'the selection moves to the first item shown');
  await page.click('.seg [data-v="installed"]');
  await page.selectOption('[data-change="lib-sort"]', 'name');
  await screenshot(page, 'library-filtered');
  assert.deepEqual(await page.$$eval('#lib-list .lib-item', (rows) => rows.map((r) => r.dataset.slug)), ['ironbark', 'lanternfall', 'moss-protocol']);
  assert.equal(await page.textContent('#lib-main h1'), 'Moss Protocol', 'the selection stays while shown');
  await close();
});

test('removing a game from the library changes the view that shows it at once, before the library is fetched again', async () => {
  const cases = [
    ['installed, in the library view', 'lanternfall', 'library'],
    ['not installed, in the library view', 'paper-comets', 'library'],
    ['on a game page without its detail', 'paper-comets', 'game'],
  ];
  for (const [name, slug, view] of cases) {
    const world = sampleWorld();
    world.boot.user = world.me;
    world.boot.cache.library = world.library;
    world.boot.installed = [record('lanternfall', 'Lanternfall')];
    // Neither the library nor the game's detail comes back: only the page's own redraw can show the change.
    const { page, close } = await openPage(world, { prepare: () => ['api_library', 'api_game'].forEach((cmd) => window.__stub.defer(cmd)) });
    await until(page, () => S.boot, null, 'the snapshot');
    if (view === 'library') {
      await page.click('.tab[data-tab="library"]');
      await page.click(`#lib-list .lib-item[data-slug="${slug}"]`);
      assert.match(await page.textContent('#lib-main .lib-stats'), /Added/, name);
    } else {
      await page.evaluate((s) => go('game', { slug: s }), slug);
      await until(page, () => document.querySelector('#v-game h1')?.textContent, null, 'the game page');
      assert.equal(await page.textContent('#v-game [data-act="lib-remove"]'), 'In library', name);
    }
    await page.click(`#v-${view} [data-act="lib-remove"]`);
    await until(page, () => document.querySelector('.toast b')?.textContent === 'Removed from your library', null, 'the removal');
    const shown = await page.evaluate((s) => ({
      listed: Boolean(document.querySelector(`#lib-list .lib-item[data-slug="${s}"]`)),
      detail: document.querySelector('#lib-main h1')?.textContent,
      stats: document.querySelector('#lib-main .lib-stats')?.textContent,
      add: Boolean(document.querySelector(`#v-${S.view} [data-act="lib-add"][data-slug="${s}"]`)),
      remove: Boolean(document.querySelector(`#v-${S.view} [data-act="lib-remove"][data-slug="${s}"]`)),
    }), slug);
    if (view === 'game') {
      assert.deepEqual([shown.add, shown.remove], [true, false], `${name}: Add to library in place of In library`);
    } else if (slug === 'lanternfall') {
      assert.deepEqual([shown.listed, shown.add, shown.remove], [true, true, false], `${name}: ${JSON.stringify(shown)}`);
      assert.doesNotMatch(shown.stats, /Added|2 hrs/, `${name}: no added date or playtime`);
    } else {
      assert.equal(shown.listed, false, `${name}: off the list`);
      assert.notEqual(shown.detail, 'Paper Comets', `${name}: another game in the detail`);
    }
    await close();
  }
});

test('signed in, a game installed is in the library once the store has taken it; a refused add leaves Add to library and says so', async () => {
  const cases = [
    ['game', null],
    ['library', null],
    ['game', { code: 'http', message: 'The store answered 500', status: 500 }],
    ['library', { code: 'offline', message: 'No connection to the store', status: 0 }],
  ];
  for (const [view, refusal] of cases) {
    const name = `${view}, ${refusal ? refusal.message : 'accepted'}`;
    const world = sampleWorld();
    world.boot.user = world.me;
    world.boot.cache.library = world.library;
    // Neither the store's answer to the add nor the library fetched after it comes until released.
    const { page, close } = await openPage(world, { prepare: () => ['api_library', 'library_set'].forEach((cmd) => window.__stub.defer(cmd)) });
    await until(page, () => S.boot, null, 'the snapshot');
    const tools = `#v-${view} ${view === 'game' ? '.gd-head .actions' : '#lib-main [data-slot="libtools"]'}`;
    const membership = () => page.evaluate((t) => Array.from(document.querySelectorAll(`${t} [data-act^="lib-"]`), (el) => el.dataset.act).join(' '), tools);
    if (view === 'game') {
      await page.evaluate(() => go('game', { slug: 'ironbark' }));
      await until(page, () => document.querySelector('#v-game .prose'), null, 'the game page');
    }
    await page.evaluate((r) => {
      window.__stub.emit('game://installed', r);
      window.__stub.emit('dl://progress', { slug: r.slug, title: r.title, version: r.version, phase: 'done', downloaded: 10, total: 10, bps: 0, error: null, update: false });
    }, record('ironbark', 'Ironbark'));
    await until(page, () => [...document.querySelectorAll('.toast b')].some((b) => b.textContent === 'Ironbark is ready to play'), null, 'ready to play');
    if (view === 'library') {
      await page.click('.tab[data-tab="library"]');
      await page.click('#lib-list .lib-item[data-slug="ironbark"]');
    }
    await until(page, () => window.__stub.held('library_set').length === 1, null, 'the add');
    assert.deepEqual(await page.evaluate(() => window.__stub.held('library_set')), [{ slug: 'ironbark', owned: true }], name);
    assert.equal(await membership(), 'lib-add', `${name}: not in the library before the store has answered`);
    if (refusal) {
      await page.evaluate((e) => window.__stub.refuse('library_set', e), refusal);
      await until(page, () => document.querySelector('.toast.err b')?.textContent === "Couldn't add Ironbark to your library", null, `${name}: the failure said`);
      assert.equal(await page.textContent('.toast.err .tx div'), refusal.message, name);
      assert.equal(await membership(), 'lib-add', `${name}: Add to library stays`);
      await screenshot(page, `installed-add-refused-${view}`);
    } else {
      await page.evaluate(() => window.__stub.release('library_set', null));
      await until(page, (t) => document.querySelector(`${t} [data-act="lib-remove"]`), tools, `${name}: Remove once the store took it`);
      assert.equal(await membership(), 'lib-remove', name);
      await screenshot(page, `installed-in-library-${view}`);
      // The library fetched afterwards speaks for it.
      await until(page, () => window.__stub.held('api_library').length > 0, null, 'the library asked again');
      const library = { games: [...world.library.games, { game: world.catalog.find((g) => g.slug === 'ironbark'), added_at: '2024-03-01T00:00:00Z' }] };
      await page.evaluate((l) => { while (window.__stub.held('api_library').length) window.__stub.release('api_library', l); }, library);
      await until(page, () => S.library.games.some((e) => e.game.slug === 'ironbark'), null, 'the library with the game');
      assert.equal(await membership(), 'lib-remove', `${name}: the library's own entry`);
    }
    await close();
  }
});

test('verify: all good, damaged with Repair, cannot verify', async () => {
  const world = sampleWorld();
  world.boot.installed = [record('moss-protocol', 'Moss Protocol')];
  const { page, close } = await openPage(world, { prepare: () => window.__stub.defer('verify_game') });
  // The click reaches the stub a moment later: release only a call that is there.
  const releaseVerify = async (answer) => {
    await until(page, () => window.__stub.held('verify_game').length === 1, null, 'the verify call');
    await page.evaluate((value) => window.__stub.release('verify_game', value), answer);
  };
  await until(page, () => S.boot, null, 'the snapshot');
  await page.click('.tab[data-tab="library"]');
  await page.click('#lib-main [data-act="verify"]');
  assert.equal(await page.isDisabled('#lib-main [data-act="verify"]'), true);
  assert.equal(await page.textContent('#lib-main [data-act="verify"]'), 'Verifying...');
  await releaseVerify({ ok: true, checked: 12, bad_count: 0, error: null });
  await until(page, () => document.querySelector('.toast b')?.textContent === 'All files verified', null, 'ok');
  assert.equal(await page.textContent('.toast .tx div'), '12 files match.');
  assert.equal(await page.isDisabled('#lib-main [data-act="verify"]'), false, 'the button is back');
  await page.click('#lib-main [data-act="verify"]');
  await releaseVerify({ ok: false, checked: 12, bad_count: 1, error: null });
  await until(page, () => document.querySelector('.toast.warn b')?.textContent === '1 file damaged or missing', null, 'damaged');
  assert.equal(await page.textContent('.toast.warn .tx div'), 'Moss Protocol');
  await page.evaluate(() => window.__stub.answer('install_game', { action: 'queued' }));
  await page.click('.toast.warn button >> text=Repair');
  assert.deepEqual(await page.evaluate(() => window.__stub.callsOf('install_game')), [{ slug: 'moss-protocol', force: true }]);
  // The launcher reports a reinstall of an installed game as an update: the page knows it repaired.
  const progress = (phase, more = {}) => ({ slug: 'moss-protocol', title: 'Moss Protocol', version: '1.0.0', phase, downloaded: 5, total: 10, bps: 0, error: null, update: true, ...more });
  await page.evaluate((p) => window.__stub.emit('dl://progress', p), progress('error', { error: 'Disk full' }));
  await until(page, () => document.querySelector('.toast.err b')?.textContent === 'Moss Protocol download failed', null, 'the failure');
  await page.click('.toast.err button >> text=Retry');
  assert.deepEqual(await page.evaluate(() => window.__stub.callsOf('install_game').at(-1)), { slug: 'moss-protocol', force: true }, 'a failed repair is retried as a repair');
  await page.evaluate((p) => window.__stub.emit('dl://progress', p), progress('done', { downloaded: 10 }));
  await until(page, () => [...document.querySelectorAll('.toast b')].some((b) => b.textContent === 'Moss Protocol repaired'), null, 'the repaired toast');
  assert.equal(await page.evaluate(() => [...document.querySelectorAll('.toast b')].some((b) => b.textContent === 'Moss Protocol updated')), false);
  // A later update of the same game is an update again.
  await page.evaluate((p) => window.__stub.emit('dl://progress', p), { ...progress('done', { downloaded: 10 }), version: '1.1.0' });
  await until(page, () => [...document.querySelectorAll('.toast b')].some((b) => b.textContent === 'Moss Protocol updated'), null, 'the update toast');
  await page.click('#lib-main [data-act="verify"]');
  await releaseVerify({ ok: false, checked: 0, bad_count: 3, error: 'The file list is missing' });
  await until(page, () => document.querySelector('.toast.warn b')?.textContent === "Can't verify", null, "can't verify");
  assert.equal(await page.textContent('.toast.warn .tx div'), 'The file list is missing');
  // Files that can't be checked stay marked, with Repair, once the toast has gone.
  await page.click('.toast.warn [data-toast="close"]');
  assert.deepEqual(await page.evaluate(() => [document.querySelector('#lib-list .st').textContent, document.querySelectorAll('.toast.warn').length]), ["Can't verify", 0]);
  await page.click('#lib-main [data-act="repair"]');
  assert.deepEqual(await page.evaluate(() => window.__stub.callsOf('install_game').at(-1)), { slug: 'moss-protocol', force: true });
  await close();
});

test('an update cut short at the last run: the library shows it with Repair, which reinstalls', async () => {
  const world = sampleWorld();
  world.boot.installed = [record('moss-protocol', 'Moss Protocol'), record('ironbark', 'Ironbark')];
  world.boot.needs_repair = ['moss-protocol', 'not-installed'];
  const { page, close } = await openPage(world);
  await until(page, () => S.boot, null, 'the snapshot');
  await page.click('.tab[data-tab="library"]');
  await page.click('#lib-list .lib-item[data-slug="moss-protocol"]');
  assert.equal(await page.textContent('#lib-list .lib-item[data-slug="moss-protocol"] .st'), 'Stopped partway');
  assert.equal(await page.textContent('#lib-list .lib-item[data-slug="ironbark"] .st'), 'Installed - v1.0.0');
  await page.evaluate(() => window.__stub.answer('install_game', { action: 'queued' }));
  await page.click('#lib-main [data-act="repair"]');
  assert.deepEqual(await page.evaluate(() => window.__stub.callsOf('install_game')), [{ slug: 'moss-protocol', force: true }]);
  await close();
});

test('a damaged game: its toast waits while hovered or focused, the library keeps Repair until a repair or a clean verify', async () => {
  const world = sampleWorld();
  world.boot.installed = [record('moss-protocol', 'Moss Protocol')];
  const { page, close } = await openPage(world, { prepare: () => window.__stub.defer('verify_game'), toastsStay: false });
  await until(page, () => S.boot, null, 'the snapshot');
  await page.click('.tab[data-tab="library"]');
  // The toast's clock moves only by the test's steps, however long a starved browser takes between them.
  await stopClock(page);
  const verify = async (answer) => {
    await page.click('#lib-main [data-act="verify"]');
    await until(page, () => window.__stub.held('verify_game').length === 1, null, 'the verify call');
    await page.evaluate((value) => window.__stub.release('verify_game', value), answer);
  };
  const shown = () => page.evaluate(() => [
    document.querySelector('#lib-list .st').textContent,
    Boolean(document.querySelector('#lib-main [data-act="repair"]')),
    document.querySelectorAll('.toast.warn').length,
  ]);
  await verify({ ok: false, checked: 12, bad_count: 1, error: null });
  await until(page, () => document.querySelector('.toast.warn'), null, 'the damaged toast');
  await page.hover('.toast.warn');
  await page.clock.runFor(12000);
  assert.deepEqual(await shown(), ['1 file damaged or missing', true, 1], 'hovered, the toast stays');
  await page.mouse.move(5, 500);
  await page.clock.runFor(1000);
  await page.focus('.toast.warn [data-toast="act"]');
  await page.clock.runFor(12000);
  assert.deepEqual(await shown(), ['1 file damaged or missing', true, 1], 'focused, the toast stays');
  await page.focus('#lib-q');
  await page.clock.runFor(24 * 3600 * 1000);
  assert.deepEqual(await shown(), ['1 file damaged or missing', true, 1], 'left alone, a toast with an action stays until it is closed');
  await page.clock.resume();
  await screenshot(page, 'library-damaged');

  // Repair from the library: while it runs the status says so and the game's other file operations
  // wait (Verify sends nothing); a failed repair shows the damage again.
  await page.evaluate(() => window.__stub.answer('install_game', { action: 'queued' }));
  await page.click('#lib-main [data-act="repair"]');
  assert.deepEqual(await page.evaluate(() => window.__stub.callsOf('install_game')), [{ slug: 'moss-protocol', force: true }]);
  assert.equal(await page.locator('.toast.warn').count(), 0, 'repaired from the library, the toast offering it goes');
  const progress = (phase) => ({ slug: 'moss-protocol', title: 'Moss Protocol', version: '1.0.0', phase, downloaded: 10, total: 10, bps: 0, error: null, update: true });
  const waiting = () => page.evaluate(() => [document.querySelector('#lib-list .st').textContent,
    Array.from(document.querySelectorAll('#lib-main [data-slot="libtools"] [aria-disabled="true"]'), (el) => el.dataset.act).join(' ')]);
  assert.deepEqual(await waiting(), ['Repairing...', 'repair verify uninstall'], 'pressed');
  await page.evaluate((p) => window.__stub.emit('dl://progress', p), progress('downloading'));
  await until(page, () => document.querySelector('#lib-list .st').textContent !== 'Repairing...', null, 'the repair\'s progress');
  assert.deepEqual(await waiting(), ['Repairing - Downloading 100%', 'repair verify uninstall'], 'downloading');
  await page.focus('#lib-main [data-act="verify"]');
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => window.__stub.callsOf('verify_game').length), 1, 'no verify while the files are rewritten');
  await screenshot(page, 'library-repairing');
  // Paused, the Repair button stops spinning and says so; the other file operations still wait.
  const repairButton = () => page.evaluate(() => {
    const el = document.querySelector('#lib-main [data-act="repair"]');
    return [el.textContent, Boolean(el.querySelector('.spinner'))];
  });
  assert.deepEqual(await repairButton(), ['Repairing...', true]);
  await page.evaluate((p) => window.__stub.emit('dl://progress', { ...p, downloaded: 4 }), progress('paused'));
  await until(page, () => document.querySelector('#lib-list .st').textContent === 'Repairing - Paused 40%', null, 'the repair paused');
  assert.deepEqual(await repairButton(), ['Repair paused', false]);
  assert.deepEqual((await waiting())[1], 'repair verify uninstall', 'paused, the files still wait for the repair');
  await screenshot(page, 'library-repair-paused');
  await page.evaluate((p) => window.__stub.emit('dl://progress', p), progress('downloading'));
  await until(page, () => document.querySelector('#lib-list .st').textContent === 'Repairing - Downloading 100%', null, 'the repair resumed');
  assert.deepEqual(await repairButton(), ['Repairing...', true]);
  await page.evaluate((p) => window.__stub.emit('dl://progress', p), progress('error'));
  await until(page, () => document.querySelector('#lib-list .st').textContent === 'Download failed', null, 'the failure');
  assert.deepEqual(await waiting(), ['Download failed', ''], 'failed, the tools are back');
  await page.evaluate((p) => window.__stub.emit('dl://progress', p), progress('error'));
  await page.click('#dl-btn');
  await page.click('#dlpanel [data-act="dl-dismiss"]');
  await until(page, () => !S.downloads.size, null, 'the failure dismissed');
  assert.deepEqual((await shown()).slice(0, 2), ['1 file damaged or missing', true], 'a failed repair leaves the damage shown');
  await page.evaluate((p) => window.__stub.emit('dl://progress', p), progress('done'));
  await until(page, () => !document.querySelector('#lib-main [data-act="repair"]'), null, 'Repair gone');
  assert.equal(await page.textContent('#lib-list .st'), 'Installed - v1.0.0');

  // Damaged again, then a clean verify clears it.
  await verify({ ok: false, checked: 12, bad_count: 3, error: null });
  await until(page, () => document.querySelector('#lib-list .st').textContent === '3 files damaged or missing', null, 'damaged again');
  await verify({ ok: true, checked: 12, bad_count: 0, error: null });
  await until(page, () => document.querySelector('#lib-list .st').textContent === 'Installed - v1.0.0', null, 'a clean verify');
  assert.equal(await page.locator('#lib-main [data-act="repair"]').count(), 0);
  await page.clock.resume();
  await close();
});

test('keyboard: after Install, Play, Verify and Uninstall the focus is on the control in the pressed one\'s place', async () => {
  const world = sampleWorld();
  world.boot.user = world.me;
  world.library.games.find((e) => e.game.slug === 'lanternfall')._dl = world.games.lanternfall._dl;
  world.boot.cache.library = world.library;
  const { page, close } = await openPage(world, { prepare: () => window.__stub.defer('verify_game') });
  await until(page, () => S.boot, null, 'the snapshot');
  await page.click('.tab[data-tab="library"]');
  await page.click('#lib-list .lib-item[data-slug="lanternfall"]');
  const focused = () => page.evaluate(() => {
    const el = document.activeElement;
    return `${el.closest('#lib-main') ? '' : 'OUTSIDE '}${el.dataset.act || el.dataset.kind || el.tagName} ${el.textContent.trim()}`;
  });
  const progress = (phase) => ({ slug: 'lanternfall', title: 'Lanternfall', version: '1.2.0', phase, downloaded: 400, total: 800, bps: 0, error: null, update: false });
  await page.evaluate(() => window.__stub.answer('install_game', { action: 'queued' }));
  await page.focus('#lib-main [data-slot="act"]');
  await page.keyboard.press('Enter');
  await page.evaluate((p) => window.__stub.emit('dl://progress', p), progress('downloading'));
  await until(page, () => document.querySelector('#lib-main [data-slot="act"]').dataset.kind === 'progress', null, 'the progress button');
  assert.equal(await focused(), 'dl-toggle Downloading 50%', 'Install: the progress button');
  await page.evaluate((r) => window.__stub.emit('game://installed', r), record('lanternfall', 'Lanternfall', '1.2.0'));
  await page.evaluate((p) => window.__stub.emit('dl://progress', p), progress('done'));
  await until(page, () => document.querySelector('#lib-main [data-slot="act"]').dataset.kind === 'play', null, 'Play');
  assert.equal(await focused(), 'play Play', 'the progress button: Play');
  assert.deepEqual(await focusState(page).then((s) => [s.seen, s.ring]), [true, true]);
  await page.keyboard.press('Enter');
  await page.evaluate(() => window.__stub.emit('game://running', { slug: 'lanternfall', running: true }));
  await until(page, () => document.querySelector('#lib-main [data-slot="act"]').dataset.kind === 'running', null, 'Running');
  assert.equal(await focused(), 'running Running', 'Play: the running button');
  await page.keyboard.press('Enter');
  await page.evaluate(() => window.__stub.emit('game://running', { slug: 'lanternfall', running: false, seconds: 5 }));
  await until(page, () => document.querySelector('#lib-main [data-slot="act"]').dataset.kind === 'play', null, 'Play again');
  assert.equal(await focused(), 'play Play');
  assert.deepEqual(await page.evaluate(() => window.__stub.callsOf('play_game')), [{ slug: 'lanternfall' }], 'Enter on Running does nothing');

  await page.focus('#lib-main [data-act="verify"]');
  await page.keyboard.press('Enter');
  await until(page, () => window.__stub.held('verify_game').length === 1, null, 'the verify call');
  assert.equal(await focused(), 'verify Verifying...');
  await page.keyboard.press('Enter');
  await page.evaluate(() => window.__stub.release('verify_game', { ok: false, checked: 3, bad_count: 2, error: null }));
  await until(page, () => document.querySelector('#lib-main [data-act="repair"]'), null, 'Repair');
  assert.equal(await focused(), 'verify Verify files', 'Verify: the button again');
  assert.equal(await page.evaluate(() => window.__stub.callsOf('verify_game').length), 1, 'Enter while verifying does nothing');

  page.once('dialog', (dialog) => dialog.accept());
  await page.focus('#lib-main [data-act="uninstall"]');
  await page.keyboard.press('Enter');
  await until(page, () => window.__stub.callsOf('uninstall_game').length === 1, null, 'the uninstall');
  await page.evaluate(() => window.__stub.emit('game://uninstalled', { slug: 'lanternfall' }));
  await until(page, () => document.querySelector('#lib-main [data-slot="act"]').dataset.kind === 'install', null, 'Install');
  assert.match(await focused(), /^install Install/, 'Uninstall: the main action');
  await screenshot(page, 'library-focus-after-uninstall');
  await close();
});

test('keyboard, signed out: after Uninstall the focus stays with the game, never on another game\'s Play', async () => {
  const world = sampleWorld();
  world.boot.installed = [record('moss-protocol', 'Moss Protocol'), record('ironbark', 'Ironbark'), record('ember-and-ash', 'Ember and Ash')];
  const { page, close } = await openPage(world);
  await until(page, () => S.boot, null, 'the snapshot');
  await page.click('.tab[data-tab="library"]');
  await until(page, () => document.querySelector('#lib-list .lib-item'), null, 'the list');
  const order = await page.$$eval('#lib-list .lib-item', (rows) => rows.map((r) => r.dataset.slug));
  await page.focus('#lib-list .lib-item[tabindex="0"]');
  await page.keyboard.press('ArrowDown');
  await page.focus('#lib-main [data-act="uninstall"]');
  page.once('dialog', (dialog) => dialog.accept());
  await page.keyboard.press('Enter');
  await until(page, () => window.__stub.callsOf('uninstall_game').length === 1, null, 'the uninstall');
  assert.deepEqual(await page.evaluate(() => window.__stub.callsOf('uninstall_game')), [{ slug: order[1] }]);
  await page.evaluate((slug) => window.__stub.emit('game://uninstalled', { slug }), order[1]);
  await until(page, (slug) => !document.querySelector(`#lib-list .lib-item[data-slug="${slug}"]`), order[1], 'the game gone from the list');
  // Signed out, the uninstalled game leaves the list: the keyboard is on the list, at the game now selected.
  assert.deepEqual(await page.evaluate(() => [document.activeElement.className, document.activeElement.dataset.slug, S.lib.sel]),
    ['lib-item on', order[0], order[0]]);
  await page.keyboard.press('Enter');
  assert.deepEqual(await page.evaluate(() => window.__stub.callsOf('play_game')), [], 'Enter starts no game');
  await close();
});

test('uninstall asks first: dismissed does nothing, accepted uninstalls', async () => {
  const world = sampleWorld();
  world.boot.installed = [record('moss-protocol', 'Moss <b>Protocol</b>')];
  const { page, close } = await openPage(world);
  await until(page, () => S.boot, null, 'the snapshot');
  await page.click('.tab[data-tab="library"]');
  const asked = [];
  page.once('dialog', (dialog) => { asked.push(dialog.message()); dialog.dismiss(); });
  await page.click('#lib-main [data-act="uninstall"]');
  // The page runs again only once the question is answered.
  await turns(page);
  assert.deepEqual(asked, ['Uninstall Moss <b>Protocol</b>?\n\nThis deletes /games/moss-protocol']);
  assert.equal(await page.evaluate(() => window.__stub.callsOf('uninstall_game').length), 0);
  page.once('dialog', (dialog) => dialog.accept());
  await page.click('#lib-main [data-act="uninstall"]');
  await until(page, () => document.querySelector('.toast b'), null, 'the toast');
  assert.equal(await page.textContent('.toast b'), 'Moss <b>Protocol</b> uninstalled');
  assert.deepEqual(await page.evaluate(() => window.__stub.callsOf('uninstall_game')), [{ slug: 'moss-protocol' }]);
  await page.evaluate(() => window.__stub.emit('game://uninstalled', { slug: 'moss-protocol' }));
  await until(page, () => document.querySelector('#v-library h2')?.textContent === 'Your library lives here', null, 'the empty library');
  await close();
});

test('keyboard: the list is one Tab stop, Up and Down move the selection, Enter and Space select', async () => {
  const world = sampleWorld();
  world.boot.user = world.me;
  world.boot.cache.library = world.library;
  world.boot.installed = [record('moss-protocol', 'Moss Protocol')];
  const { page, close } = await openPage(world);
  await until(page, () => S.boot, null, 'the snapshot');
  await page.click('.tab[data-tab="library"]');
  await until(page, () => document.querySelector('#lib-list .lib-item'), null, 'the list');
  const order = await page.$$eval('#lib-list .lib-item', (rows) => rows.map((r) => r.dataset.slug));
  const state = () => page.evaluate(() => [document.activeElement.dataset.slug || document.activeElement.dataset.act, S.lib.sel, document.querySelector('#lib-main h1').textContent]);
  const title = (slug) => page.evaluate((s) => infoFor(s).title || s, slug);
  await page.focus('[data-change="lib-sort"]');
  await page.keyboard.press('Tab');
  assert.deepEqual(await state(), [order[0], order[0], await title(order[0])], 'Tab reaches the selected game');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await state(), [order[2], order[2], await title(order[2])]);
  await page.keyboard.press('ArrowUp');
  assert.deepEqual(await state(), [order[1], order[1], await title(order[1])]);
  // An event that renders the list again keeps the focus on the game.
  await page.evaluate(() => window.__stub.emit('updates://available', [{ slug: 'moss-protocol', build: 3, to: '1.1.0' }]));
  await until(page, () => document.querySelector('.seg [data-v="updates"]').textContent === 'Updates (1)', null, 'the event');
  assert.deepEqual(await state(), [order[1], order[1], await title(order[1])]);
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.closest('#lib-main [data-slot="libtools"]') !== null), true, 'then the tools');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.slug), order[1], 'one stop: back to the selected game');

  // With the selected game filtered out, the first one shown is the stop; Enter or Space selects it.
  await page.fill('#lib-q', 'moss');
  await page.focus('[data-change="lib-sort"]');
  await page.keyboard.press('Tab');
  assert.deepEqual(await page.evaluate(() => [document.activeElement.dataset.slug, S.lib.sel]), ['moss-protocol', order[1]]);
  for (const key of ['Space', 'Enter']) {
    await page.evaluate(() => { S.lib.sel = null; });
    await page.keyboard.press(key);
    assert.deepEqual(await state(), ['moss-protocol', 'moss-protocol', 'Moss Protocol'], key);
  }
  assert.equal(await page.evaluate(() => document.querySelector('#v-library').scrollTop), 0, 'Space does not scroll');
  await close();
});

test('a game whose disk isn\'t connected stays in the library with its folder; Uninstall, which forgets it, in place of Install and Play', async () => {
  const world = sampleWorld();
  const away = (slug, title) => ({ slug, title, dir: `/media/player/usb/Games/${slug}` });
  // Its record can't be read after a restart (moss-protocol), or it was read before the disk went (ironbark).
  world.boot.installed = [record('ironbark', 'Ironbark'), record('lanternfall', 'Lanternfall')];
  world.boot.disk_not_connected = [away('moss-protocol', 'Moss Protocol'), { ...away('ironbark', 'Ironbark'), dir: '/games/ironbark' }];
  world.boot.install_root = '/media/player/usb/Games/';
  const { page, close } = await openPage(world);
  await until(page, () => S.boot, null, 'the snapshot');
  await page.click('.tab[data-tab="library"]');
  const statuses = () => page.evaluate(() => Object.fromEntries(Array.from(document.querySelectorAll('#lib-list .lib-item'), (e) => [e.dataset.slug, e.querySelector('.st').textContent])));
  assert.deepEqual(await statuses(), { ironbark: 'Disk not connected', lanternfall: 'Installed - v1.0.0', 'moss-protocol': 'Disk not connected' });
  // The detail: where its files are, and Uninstall as its one file action.
  const tools = () => page.evaluate(() => Array.from(document.querySelectorAll('#lib-main [data-slot="libtools"] button'), (b) => `${b.dataset.act}:${b.textContent.trim()}`));
  for (const [slug, dir] of [['moss-protocol', '/media/player/usb/Games/moss-protocol'], ['ironbark', '/games/ironbark']]) {
    await page.click(`#lib-list .lib-item[data-slug="${slug}"]`);
    assert.equal(await page.textContent('#lib-main .lib-body .mono'), dir, slug);
    assert.deepEqual((await tools()).filter((t) => !t.startsWith('lib-')), ['uninstall:Uninstall'], slug);
    assert.equal(await page.textContent('#lib-main [data-slot="libtools"] .away-note'), 'Disk not connected', `${slug}: said beside Uninstall`);
  }
  await page.click('#lib-list .lib-item[data-slug="moss-protocol"]');
  await screenshot(page, 'disk-not-connected-library');
  await page.evaluate(() => go('game', { slug: 'moss-protocol' }));
  await until(page, () => document.querySelector('#v-game .prose'), null, 'the game page');
  assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('#v-game .gd-head .actions > *'), (b) => b.dataset.act || b.textContent)),
    ['uninstall', 'Disk not connected', 'lib-add']);
  await screenshot(page, 'disk-not-connected-game');
  // Uninstall asks whether to take the game off the list, saying nothing is deleted and how it comes
  // back (its folder is in the install folder); the launcher answers that it only forgot the game.
  const forgotten = 'Moss Protocol is removed from your games; its files stay on the disk that isn\'t connected: /media/player/usb/Games/moss-protocol';
  await page.evaluate((message) => window.__stub.on('uninstall_game', (args) => {
    window.__stub.emit('game://uninstalled', { slug: args.slug });
    return { forgotten: true, message };
  }), forgotten);
  const asked = [];
  page.once('dialog', (dialog) => { asked.push(dialog.message()); dialog.accept(); });
  await page.click('#v-game .gd-head [data-act="uninstall"]');
  await until(page, () => document.querySelector('.toast .tx div'), null, 'the toast');
  assert.deepEqual(asked, ["Remove Moss Protocol from your games?\n\nIts disk isn't connected, so nothing is deleted: Moss Protocol leaves the list"
    + ' and its files stay on that disk at /media/player/usb/Games/moss-protocol. Plug the disk in again and Moss Protocol comes back the next time the launcher starts.']);
  assert.deepEqual([await page.textContent('.toast b'), await page.textContent('.toast .tx div')], ['Moss Protocol', forgotten]);
  await until(page, () => document.querySelector('#v-game .gd-head [data-slot="act"]')?.dataset.kind === 'install', null, 'Install again');
  await screenshot(page, 'disk-not-connected-forgotten');
  await page.click('.tab[data-tab="library"]');
  assert.deepEqual(await statuses(), { ironbark: 'Disk not connected', lanternfall: 'Installed - v1.0.0' });
  // A game folder outside the install folder, or one whose linked part alone is away (its record goes with
  // it), is not found again at the next start: the question promises no return.
  for (const [away, at] of [[{ dir: '/games/ironbark' }, '/games/ironbark'],
    [{ dir: '/media/player/usb/Games/ironbark', part: '/media/player/stick/ironbark-data' }, '/media/player/stick/ironbark-data']]) {
    await page.evaluate((a) => Object.assign(S.unplugged.get('ironbark'), a), away);
    page.once('dialog', (dialog) => { asked.push(dialog.message()); dialog.dismiss(); });
    await page.click('#lib-list .lib-item[data-slug="ironbark"]');
    await page.click('#lib-main [data-act="uninstall"]');
    await turns(page);
    assert.equal(asked.at(-1), `Remove Ironbark from your games?\n\nIts disk isn't connected, so nothing is deleted: Ironbark leaves the list and its files stay on that disk at ${at}.`);
  }
  await close();
});

test('a command refused because a game\'s disk isn\'t connected marks the game so; the install folder\'s own disk marks none', async () => {
  const cases = [
    // command, the action pressed, the game, installed, the message, marked
    ['play_game', 'play', 'lanternfall', true, "The disk that holds Lanternfall isn't connected: /media/usb/Games/lanternfall", true],
    ['verify_game', 'verify', 'lanternfall', true, "The disk that holds Lanternfall isn't connected: /media/usb/Games/lanternfall", true],
    ['install_game', 'install', 'moss-protocol', false, "The disk that holds Moss Protocol isn't connected: /media/usb/Games/moss-protocol", true],
    ['install_game', 'install', 'moss-protocol', false, "The disk that holds the install folder isn't connected: /media/usb/Games", false],
  ];
  for (const [cmd, act, slug, installed, message, marked] of cases) {
    const world = sampleWorld();
    if (installed) world.boot.installed = [{ ...record(slug, 'Lanternfall'), dir: '/media/usb/Games/lanternfall' }];
    const { page, close } = await openPage(world, { prepare: ([c, m]) => window.__stub.fail(c, { code: 'disk_not_connected', message: m, status: 0 }), prepareArg: [cmd, message] });
    await until(page, () => S.boot, null, 'the snapshot');
    await page.evaluate((s) => go('game', { slug: s }), slug);
    await until(page, () => document.querySelector('#v-game .prose'), null, 'the game page');
    if (act === 'verify') {
      await page.click('.tab[data-tab="library"]');
      await page.click(`#lib-main [data-act="verify"]`);
    } else {
      await page.click(`#v-game .gd-head [data-act="${act}"]`);
    }
    await until(page, () => document.querySelector('.toast.err'), null, `${cmd}: the refusal`);
    assert.equal(await page.textContent('.toast.err .tx div'), message);
    await page.evaluate(() => go('library'));
    const status = await page.evaluate((s) => document.querySelector(`#lib-list .lib-item[data-slug="${s}"] .st`)?.textContent ?? null, slug);
    assert.equal(status, marked ? 'Disk not connected' : null, `${cmd}: ${message}`);
    if (marked) assert.equal(await page.evaluate((s) => { go('library'); S.lib.sel = s; renderLibDetail(); return document.querySelector('#lib-main .lib-body .mono').textContent; }, slug), `/media/usb/Games/${slug}`);
    await close();
  }
});

test('a refused library add, retried and accepted: the refusal goes, "Added to your library" stays', async () => {
  const world = sampleWorld();
  world.boot.user = world.me;
  world.boot.cache.library = world.library;
  const { page, close } = await openPage(world, { prepare: () => window.__stub.fail('library_set', { code: 'http', message: 'The store answered 500', status: 500 }) });
  await until(page, () => S.boot, null, 'the snapshot');
  await page.evaluate(() => go('game', { slug: 'ironbark' }));
  await until(page, () => document.querySelector('#v-game .prose'), null, 'the game page');
  await page.evaluate((r) => window.__stub.emit('game://installed', r), record('ironbark', 'Ironbark'));
  const titles = () => page.evaluate(() => Array.from(document.querySelectorAll('#toasts .toast b'), (b) => b.textContent));
  await until(page, () => document.querySelector('.toast.err b')?.textContent === "Couldn't add Ironbark to your library", null, 'the refusal');
  await page.evaluate(() => window.__stub.answer('library_set', null));
  await page.click('#v-game .gd-head [data-act="lib-add"]');
  await until(page, () => document.querySelector('#v-game .gd-head [data-act="lib-remove"]'), null, 'In library');
  await until(page, () => !document.querySelector('.toast.err'), null, 'the refusal gone');
  assert.deepEqual(await titles(), ['Added to your library']);
  await screenshot(page, 'library-add-retried');
  await close();
});
