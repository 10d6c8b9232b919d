'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { sampleWorld, openPage, closeEnvironment, screenshot, pngPixel, until, searchFor, tabWalk, focusState, turns, stopClock } = require('../support/harness');

test.after(closeEnvironment);

test('deep links: listeners first, the snapshot\'s links, then those that came before it', async () => {
  const world = sampleWorld();
  world.boot.deeplinks = [{ action: 'game', slug: 'lanternfall' }, { action: 'library' }];
  const { page, close } = await openPage(world, {
    prepare: () => {
      const stub = window.__stub;
      stub.on('bootstrap', () => {
        // Every listener is in place before the snapshot is asked for.
        stub.listenersAtBootstrap = stub.calls.length;
        stub.emit('deeplink', { action: 'game', slug: 'ember-and-ash' });
        return new Promise((resolve) => setTimeout(() => resolve(stub.world.boot), 50));
      });
    },
  });
  await until(page, () => S.boot && S.view === 'game' && S.gameSlug === 'ember-and-ash', null, 'the queued link');
  assert.deepEqual(await page.evaluate(() => S.stack.map((e) => [e.view, e.slug])), [['store', null], ['game', 'lanternfall'], ['library', 'lanternfall']]);
  assert.deepEqual(await page.evaluate(() => window.__stub.calls.slice(0, 1).map((c) => c.cmd)), ['bootstrap']);
  await close();
});

test('a snapshot that cannot be had shows the start failure and nothing else', async () => {
  const world = sampleWorld();
  const { page, close } = await openPage(world, {
    prepare: () => window.__stub.fail('bootstrap', { code: 'io', message: 'Disk on fire', status: 0 }),
  });
  await until(page, () => document.querySelectorAll('.toast.err').length, null, 'the failure');
  assert.equal(await page.textContent('.toast.err b'), 'Launcher failed to start');
  assert.equal(await page.textContent('.toast.err .tx div'), 'Disk on fire');
  assert.equal(await page.locator('.toast.err button').count(), 0);
  await turns(page);
  assert.equal(await page.evaluate(() => window.__stub.callsOf('api_home').length), 0);
  assert.equal(await page.locator('#v-store .sk-hero').count(), 1, 'the skeleton stays');
  await close();
});

test('offline without a cached store: the error with "Try again"', async () => {
  const world = sampleWorld();
  const { page, close } = await openPage(world, {
    prepare: () => window.__stub.fail('api_home', { code: 'offline', message: "Can't reach Tolvane Games right now", status: 0 }),
  });
  await until(page, () => document.querySelector('#v-store .empty'), null, 'the offline screen');
  assert.equal(await page.textContent('#v-store .empty h3'), "Can't reach Tolvane Games");
  assert.equal(await page.locator('#v-store .empty div').count(), 0, 'a message that only repeats the heading is left out');
  await screenshot(page, 'store-offline');
  // Another message is shown under the heading.
  await page.evaluate(() => window.__stub.fail('api_home', { code: 'http', message: 'The store answered 503', status: 503 }));
  await page.click('#v-store [data-act="retry-home"]');
  await until(page, () => document.querySelector('#v-store .empty div'), null, 'the other message');
  assert.equal(await page.textContent('#v-store .empty div'), 'The store answered 503');
  await page.evaluate(() => window.__stub.defer('api_home'));
  await page.click('#v-store [data-act="retry-home"]');
  // The loading skeleton while it asks again, not an empty view.
  assert.deepEqual(await page.evaluate(() => [document.querySelectorAll('#v-store .sk-hero').length, document.querySelectorAll('#v-store .sk-card').length]), [1, 6]);
  await until(page, () => window.__stub.held('api_home').length === 1, null, 'the second try');
  await page.evaluate(() => window.__stub.release('api_home', window.__stub.world.home));
  await until(page, () => document.querySelector('#hero'), null, 'the store');
  await close();
});

test('history: tabs, repeats of the same game, 50 entries, Alt+Left and the back button of the mouse', async () => {
  const { page, close } = await openPage(sampleWorld());
  await until(page, () => document.querySelector('#hero'), null, 'the store');
  await page.click('.tab[data-tab="store"]');
  assert.equal(await page.evaluate(() => S.stack.length), 0, 'the store tab on the store pushes nothing');
  await page.evaluate(() => { go('game', { slug: 'lanternfall' }); go('game', { slug: 'lanternfall' }); go('game', { slug: 'lanternfall' }); });
  assert.deepEqual(await page.evaluate(() => S.stack.map((e) => [e.view, e.slug])), [['store', null], ['game', 'lanternfall']]);
  await page.keyboard.press('Alt+ArrowLeft');
  assert.deepEqual(await page.evaluate(() => [S.view, S.stack.length]), ['store', 0], 'back skips the repeat of the same game');
  await page.evaluate(() => { for (let i = 0; i < 51; i++) go(i % 2 ? 'store' : 'game', { slug: 'g' + i }); });
  assert.equal(await page.evaluate(() => S.stack.length), 50);
  assert.deepEqual(await page.evaluate(() => [S.stack[0].view, S.stack[0].slug]), ['game', 'g0'], 'the oldest entry left');
  await page.evaluate(() => { S.stack = []; show('store'); go('settings'); });
  // The fourth button ("back"), which the driver cannot press itself.
  await page.evaluate(() => document.querySelector('#v-settings').dispatchEvent(new MouseEvent('mouseup', { button: 3, bubbles: true, cancelable: true })));
  await until(page, () => S.view === 'store', null, 'the back button');
  await close();
});

test('browse state comes back with the history, token still growing', async () => {
  const { page, close } = await openPage(sampleWorld());
  await until(page, () => document.querySelector('#hero'), null, 'the store');
  await searchFor(page, 'ember');
  await until(page, () => document.querySelectorAll('#v-browse .card').length === 1, null, 'the result');
  await page.click('#v-browse .card');
  await until(page, () => S.view === 'game', null, 'the game');
  await page.fill('#q', '');
  const token = await page.evaluate(() => S.browse.token);
  await page.keyboard.press('Escape');
  await page.click('#v-game .back');
  await until(page, () => S.view === 'browse' && document.querySelectorAll('#v-browse .card').length === 1, null, 'the search again');
  assert.equal(await page.inputValue('#q'), 'ember');
  assert.ok(await page.evaluate((t) => S.browse.token > t, token));
  await close();
});

test('every catalog shown is one step back: a tag or a search after a tag or a search', async () => {
  const { page, close } = await openPage(sampleWorld());
  await until(page, () => document.querySelector('#hero'), null, 'the store');
  const shown = (title) => until(page, (t) => S.view === 'browse' && document.querySelector('#v-browse h2')?.textContent === t && !S.browse.loading, title, title);
  const chip = (tag) => page.click(`#v-browse .chips [data-tag="${tag}"]`);
  // How the first catalog opens, how the second, and the first one's title.
  const cases = [
    [() => page.click('#v-store .chips [data-tag="Cozy"]'), () => chip('Adventure'), 'Cozy games'],
    [() => searchFor(page, 'moss'), () => chip('Adventure'), 'Results for "moss"'],
    [() => page.click('#v-store .chips [data-tag="Cozy"]'), () => searchFor(page, 'moss'), 'Cozy games'],
    [() => searchFor(page, 'moss'), () => searchFor(page, 'ember'), null],
  ];
  for (const [first, second, title] of cases) {
    await page.evaluate(() => { S.stack = []; show('store'); });
    await first();
    const firstTitle = title || 'Results for "moss"';
    await shown(firstTitle);
    await second();
    await until(page, (t) => document.querySelector('#v-browse h2')?.textContent !== t, firstTitle, 'the second catalog');
    await page.keyboard.press('Alt+ArrowLeft');
    if (title) {
      // The query comes back, the search field with it.
      await shown(title);
      assert.equal(await page.inputValue('#q'), title.startsWith('Results') ? 'moss' : '');
      await page.keyboard.press('Alt+ArrowLeft');
    }
    // A search typed on over a search's results refines it in place: no step of its own.
    await until(page, () => S.view === 'store', null, `${firstTitle}: the store`);
  }
  await close();
});

test('Escape closes the downloads panel before it empties the search field', async () => {
  const world = sampleWorld();
  world.boot.downloads = [{ slug: 'lanternfall', title: 'Lanternfall', version: '1.2.0', phase: 'downloading', downloaded: 1, total: 2, bps: 0, error: null, update: false }];
  const { page, close } = await openPage(world);
  await until(page, () => document.querySelector('#hero'), null, 'the store');
  await page.evaluate(() => {
    document.querySelector('#q').value = 'abc';
    document.querySelector('#dlpanel').hidden = false;
  });
  await page.focus('#q');
  await page.keyboard.press('Escape');
  assert.equal(await page.isHidden('#dlpanel'), true);
  assert.equal(await page.inputValue('#q'), 'abc');
  await page.keyboard.press('Escape');
  assert.equal(await page.inputValue('#q'), '');
  await page.keyboard.press('Control+k');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'q');
  await page.focus('.row .card[data-slug="ironbark"]');
  await page.keyboard.press('Enter');
  await until(page, () => S.view === 'game' && S.gameSlug === 'ironbark', null, 'Enter on a card');
  await close();
});

test('toasts: escaped, an action closes them first; "err" stays 9 s, others 6 s, one with an action until it is closed', async () => {
  const { page, close } = await openPage(sampleWorld(), { toastsStay: false });
  await until(page, () => S.boot, null, 'the snapshot');
  await stopClock(page);
  await page.evaluate(() => {
    toast('<b>x</b>', '<img src=x>', 'err');
    toast('Plain');
    toast('Warn', '', 'warn', { label: 'Retry', fn: () => { window.retried = document.querySelectorAll('.toast').length; } });
    toast('Ready', '', '', { label: 'Play', fn: () => {}, slug: 'ironbark' });
  });
  assert.equal(await page.locator('#toasts img').count(), 0);
  assert.equal(await page.textContent('.toast.err b'), '<b>x</b>');
  const shown = () => page.evaluate(() => Array.from(document.querySelectorAll('.toast b'), (b) => b.textContent));
  // After how long, which toasts are still there: an action waits for the user however long the way to it takes.
  for (const [ms, titles] of [[6001, ['<b>x</b>', 'Warn', 'Ready']], [3000, ['Warn', 'Ready']], [24 * 3600 * 1000, ['Warn', 'Ready']]]) {
    await page.clock.runFor(ms);
    assert.deepEqual(await shown(), titles, `after ${ms} ms more`);
  }
  // The game's next toast with an action takes the place of its last one; the game started, it goes too.
  await page.evaluate(() => toast('Failed', '', 'err', { label: 'Retry', fn: () => {}, slug: 'ironbark' }));
  assert.deepEqual(await shown(), ['Warn', 'Failed']);
  await page.evaluate(() => window.__stub.emit('game://running', { slug: 'ironbark', running: true }));
  await until(page, () => document.querySelectorAll('.toast').length === 1, null, 'the game\'s toast gone');
  await page.click('.toast button >> text=Retry');
  assert.equal(await page.evaluate(() => window.retried), 0);
  await page.clock.resume();
  await close();
});

test('a sign-in change refreshes only the view on screen', async () => {
  const world = sampleWorld();
  const { page, close } = await openPage(world);
  await until(page, () => document.querySelector('#hero'), null, 'the store');
  await searchFor(page, 'ember');
  await until(page, () => document.querySelectorAll('#v-browse .card').length === 1, null, 'the results');
  await page.evaluate(() => { S.gameSlug = 'lanternfall'; });
  await page.evaluate(() => window.__stub.emit('auth://changed', { user: window.__stub.world.me }));
  await until(page, () => document.querySelector('#account .avatar'), null, 'the avatar');
  // The library asked again on sign-in has been answered.
  await until(page, () => window.__stub.callsOf('api_library').length, null, 'the library asked');
  await turns(page);
  assert.equal(await page.evaluate(() => S.view), 'browse', 'still on the catalog');
  assert.equal(await page.textContent('.toast b'), 'Signed in as Sample Player');
  await page.evaluate(() => go('game', { slug: 'lanternfall' }));
  await until(page, () => document.querySelector('#v-game .prose'), null, 'the game');
  const before = await page.evaluate(() => window.__stub.callsOf('api_game').length);
  await page.evaluate(() => window.__stub.emit('auth://changed', { user: null }));
  await until(page, (n) => window.__stub.callsOf('api_game').length > n, before, 'the game asked again');
  assert.equal(await page.textContent('#account'), 'Sign in');
  await close();
});

test('keyboard: a view opened from a control takes the focus; Back and Escape bring it back to that control', async () => {
  const world = sampleWorld();
  world.boot.user = world.me;
  world.boot.cache.library = world.library;
  const { page, close } = await openPage(world);
  await until(page, () => document.querySelector('#hero'), null, 'the store');
  const focused = () => page.evaluate(() => {
    const el = document.activeElement;
    return el.matches('.view') ? el.id : `${el.dataset.act || el.id || el.tagName} ${el.dataset.slug || el.dataset.tag || el.dataset.view || ''}`.trim();
  });
  // The control pressed, the view it opens, the keys that go back: the view and the control that
  // opened it, painted again or not, hold the focus in turn.
  const cases = [
    ['#v-store .chips [data-act="browse-tag"]', 'browse', ['Escape']],
    ['#v-store .row .card', 'game', ['Tab', 'Enter']],
    ['.tab[data-tab="library"]', 'library', []],
    ['#lib-main [data-act="game"]', 'game', ['Alt+ArrowLeft']],
    ['#v-library [data-act="lib-filter"][data-v="all"]', null, []],
    ['.icon-btn[data-tab="settings"]', 'settings', ['Escape']],
    ['.tab[data-tab="store"]', 'store', []],
    ['#v-store .chips [data-act="browse-tag"]', 'browse', []],
    ['#v-browse .card', 'game', ['Escape']],
  ];
  for (const [control, view, backKeys] of cases) {
    await until(page, (c) => document.querySelector(c)?.getClientRects().length, control, control);
    await page.focus(control);
    const opener = await focused();
    await page.keyboard.press('Enter');
    if (!view) {
      // Painted again in the same view: the keyboard stays on it.
      await until(page, (c) => document.activeElement.matches(c), control, `${control} focused again`);
      continue;
    }
    await until(page, (v) => S.view === v, view, view);
    assert.equal(await focused(), `v-${view}`, `${control} opens ${view} with the focus in it`);
    if (!backKeys.length) continue;
    for (const key of backKeys) await page.keyboard.press(key);
    await until(page, (v) => S.view !== v, view, `back from ${view}`);
    await until(page, () => !document.activeElement.matches('.view'), null, `${control}: the focus back`);
    assert.equal(await focused(), opener, `back from ${view}`);
  }
  await page.keyboard.press('Escape');
  await until(page, () => S.view === 'store', null, 'the store');
  // A search started from a game page keeps the keyboard in the field, which then stays in place through
  // the next views: Back still gives the focus back to the control that opened each of them.
  const openers = [];
  for (const [control, view] of [['#v-store .chips [data-act="browse-tag"]', 'browse'], ['#v-browse .card', 'game']]) {
    await until(page, (c) => document.querySelector(c)?.getClientRects().length, control, control);
    await page.focus(control);
    openers.push(await focused());
    await page.keyboard.press('Enter');
    await until(page, (v) => S.view === v && (v === 'browse' ? document.querySelector('#v-browse .card') : S.games.has(S.gameSlug)), view, view);
  }
  await page.keyboard.press('Control+k');
  await page.keyboard.type('moss');
  await page.keyboard.press('Enter');
  await until(page, () => S.view === 'browse' && S.browse.q === 'moss' && !S.browse.loading, null, 'the search');
  for (const [view, opener] of [['game', 'q'], ['browse', openers[1]], ['store', openers[0]]]) {
    await page.keyboard.press('Alt+ArrowLeft');
    await until(page, (o) => document.activeElement.matches(o === 'q' ? '#q' : '#main .view *'), opener, `back to ${view}`);
    assert.deepEqual([await page.evaluate(() => S.view), await focused()], [view, opener], `back to ${view} after the search`);
  }
  // Typing a search opens the catalog with the keyboard still in the field.
  await page.focus('#q');
  await page.keyboard.type('moss');
  await until(page, () => S.view === 'browse', null, 'the search');
  assert.equal(await focused(), 'q');
  await close();
});

test('keyboard: the focus given back waits for the first paint only, ends with a wheel, and never scrolls; the history keeps no element', async () => {
  const world = sampleWorld();
  world.pageSize = 12;
  const { page, close } = await openPage(world, {
    height: 500,
    prepare: () => {
      // While `hold` is set, page 1 of the catalog waits for letGo(), with no cached copy.
      const stub = window.__stub;
      const answer = stub.handlers.api_catalog;
      stub.pending.api_catalog = [];
      stub.on('api_catalog', (args) => (window.hold && args.page === 1
        ? new Promise((resolve) => stub.pending.api_catalog.push({ args, resolve }))
        : answer(args)));
      window.letGo = () => {
        const held = stub.pending.api_catalog.shift();
        held.resolve(held.args.cached ? null : answer(held.args));
      };
    },
  });
  await until(page, () => document.querySelector('#hero'), null, 'the store');
  const focused = () => page.evaluate(() => (document.activeElement.matches('.view') ? document.activeElement.id : `${document.activeElement.dataset.slug} ${document.activeElement.closest('.row')?.querySelector('h3')?.textContent || ''}`.trim()));
  const holdsElements = () => page.evaluate(() => {
    const seen = new Set();
    const walk = (value) => {
      if (value instanceof Node) return true;
      if (!value || typeof value !== 'object' || seen.has(value)) return false;
      seen.add(value);
      return Object.values(value).some(walk);
    };
    return walk(S.stack);
  });

  // A game with cards in two rows: Back finds the card of the row it was opened from.
  const cards = '#v-store .row .card[data-slug="lanternfall"]';
  await until(page, (c) => document.querySelectorAll(c).length === 2, cards, 'two cards of one game');
  await page.locator(cards).nth(1).focus();
  const opener = await focused();
  await page.keyboard.press('Enter');
  await until(page, () => S.view === 'game' && document.querySelector('#v-game .prose'), null, 'the game');
  assert.equal(await holdsElements(), false, 'the history keeps marks, not elements');
  await page.keyboard.press('Escape');
  await until(page, () => S.view === 'store' && !document.activeElement.matches('.view'), null, 'the store');
  assert.equal(await focused(), opener);

  // A card of page 2 opened the game: page 1 is painted first without it, and the wait ends there, so
  // the next page, loaded as the end marker comes near, neither takes the focus nor scrolls the view.
  await page.click('.chips .chip[data-sort="popular"]');
  await until(page, () => document.querySelectorAll('#v-browse .card').length === 24, null, 'page 2');
  await page.focus('#v-browse .card:nth-child(15)');
  await page.keyboard.press('Enter');
  await until(page, () => S.view === 'game', null, 'the game');
  await page.keyboard.press('Escape');
  await until(page, () => S.view === 'browse' && document.querySelectorAll('#v-browse .card').length === 24 && !S.browse.loading, null, 'page 2 again');
  assert.deepEqual([await focused(), await page.evaluate(() => document.querySelector('#v-browse').scrollTop)], ['v-browse', 0]);
  // Nor does a later paint of the whole catalog (as after a sign-in change).
  await page.evaluate(() => renderBrowse());
  assert.deepEqual([await focused(), await page.evaluate(() => document.querySelector('#v-browse').scrollTop)], ['v-browse', 0], 'a later paint');

  // Page 1 held: the placeholders are no paint of the catalog, so the card of page 1 that opened the game
  // takes the focus once its page shows, out of sight as it may be: the view does not scroll to it.
  await page.evaluate(() => { window.hold = true; });
  const below = await page.evaluate(() => Array.from(document.querySelectorAll('#v-browse .card')).findIndex((c) => c.getBoundingClientRect().top > innerHeight) + 1);
  assert.ok(below > 1 && below <= 12, `a card of page 1 below the fold: ${below}`);
  for (const wheel of [false, true]) {
    await page.focus(`#v-browse .card:nth-child(${below})`);
    const card = await page.evaluate(() => document.activeElement.dataset.slug);
    await page.keyboard.press('Enter');
    await until(page, () => S.view === 'game', null, 'the game');
    await page.keyboard.press('Escape');
    await until(page, () => window.__stub.pending.api_catalog.length === 1, null, 'the cached copy asked for');
    await page.evaluate(() => window.letGo());
    await until(page, () => window.__stub.pending.api_catalog.length === 1 && document.querySelector('#v-browse .sk-card'), null, 'the placeholders');
    // A wheel of the user's ends the wait: the keyboard is theirs again.
    if (wheel) {
      await page.mouse.move(600, 300);
      await page.mouse.wheel(0, 120);
      await until(page, () => document.querySelector('#v-browse').scrollTop > 0, null, 'the wheel');
    }
    const top = await page.evaluate(() => document.querySelector('#v-browse').scrollTop);
    await page.evaluate(() => window.letGo());
    await until(page, () => !S.browse.loading && document.querySelectorAll('#v-browse .card').length >= 12, null, 'page 1');
    // The view as the user left it (page 1 may be shorter than its placeholders).
    assert.deepEqual([await focused(), await page.evaluate((t) => document.querySelector('#v-browse').scrollTop <= t, top)], [wheel ? 'v-browse' : card, true], wheel ? 'after a wheel' : 'after the placeholders');
  }
  await close();
});

test('keyboard: every Tab stop on every view is on screen and ringed in the accent', async () => {
  const world = sampleWorld();
  world.boot.user = world.me;
  world.boot.cache.library = world.library;
  world.boot.installed = [{ slug: 'lanternfall', title: 'Lanternfall', version: '1.1.0', build_id: 1, platform: 'linux', arch: 'x64', kind: 'zip', exec: 'bin/x', installed_at: '2024-02-01T00:00:00Z', size: 809, dir: '/games/lanternfall' }];
  const { page, close } = await openPage(world);
  await until(page, () => document.querySelector('#hero'), null, 'the store');

  // From the account button: the shown slide's two buttons, the arrows, the dots, then the first tag.
  await page.focus('#account');
  const toChip = await tabWalk(page, { stop: '.chips .chip', max: 30 });
  const featured = await page.locator('#hero .slide').count();
  assert.equal(toChip.length, 2 + 2 + featured + 1, toChip.map((s) => s.name).join('\n'));
  await screenshot(page, 'keyboard-chip');
  await page.keyboard.press('Shift+Tab');
  for (let i = 0; i < featured; i++) await page.keyboard.press('Shift+Tab');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Next');
  await screenshot(page, 'keyboard-hero-arrow');

  const views = [
    ['store', () => show('store')],
    ['game', () => go('game', { slug: 'lanternfall' }), () => document.querySelector('#v-game .prose')],
    ['library', () => go('library'), () => document.querySelector('#lib-list .lib-item')],
    ['settings', () => go('settings'), () => document.querySelector('#v-settings .switch')],
  ];
  for (const [name, open, ready = () => true] of views) {
    await page.evaluate(open);
    await until(page, ready, null, name);
    await page.focus('#account');
    const stops = await tabWalk(page, { max: 45 });
    assert.ok(stops.length >= 8, `${name}: ${stops.length} stops`);
    assert.deepEqual(stops.filter((s) => !s.seen || !s.ring), [], `${name}: stops not seen or without the ring`);
  }
  await close();
});

test('a row shows its scroll buttons only where it can move', async () => {
  const { page, close } = await openPage(sampleWorld(), { width: 1024, height: 768 });
  await until(page, () => document.querySelector('#hero'), null, 'the store');
  const row = '#v-store .row >> nth=0';
  const buttons = () => page.evaluate(() => {
    const body = document.querySelector('#v-store .row-body');
    return [body.querySelector('.sc-btn.l').hidden, body.querySelector('.sc-btn.r').hidden];
  });
  assert.deepEqual(await buttons(), [true, false], 'at the start: only "Scroll right"');
  await page.hover(row);
  await page.click('#v-store .row-body .sc-btn.r');
  await until(page, () => !document.querySelector('#v-store .row-body .sc-btn.l').hidden, null, 'the left button');
  await page.evaluate(() => { const s = document.querySelector('#v-store .scroller'); s.style.scrollBehavior = 'auto'; s.scrollLeft = s.scrollWidth; });
  await until(page, () => document.querySelector('#v-store .row-body .sc-btn.r').hidden, null, 'no right button at the end');
  // A store painted while another view is shown is measured when it comes back.
  await page.evaluate(() => { go('settings'); renderStore(); show('store'); });
  assert.deepEqual(await buttons(), [true, false]);
  await close();
});

test('a focused card, chip or thumbnail is scrolled fully into view in its row', async () => {
  const world = sampleWorld();
  world.games.lanternfall.screenshots = Array.from({ length: 12 }, (_, i) => `fixture://img/lanternfall-shot-${(i % 2) + 1}.svg?${i}`);
  const { page, close } = await openPage(world, { width: 1024, height: 768 });
  await until(page, () => document.querySelector('#hero'), null, 'the store');
  // How much of the focused control its row shows, in px, against its width.
  const inView = () => page.evaluate(() => {
    const el = document.activeElement;
    const row = el.parentElement.getBoundingClientRect();
    const box = el.getBoundingClientRect();
    return [Math.round(Math.min(box.right, row.right) - Math.max(box.left, row.left)), Math.round(box.width)];
  });
  const cards = await page.locator('#v-store .row >> nth=0 >> .card').count();
  await page.focus('#v-store .row .card >> nth=0');
  for (let i = 1; i < cards; i++) {
    await page.keyboard.press('Tab');
    const [seen, width] = await inView();
    assert.equal(seen, width, `card ${i + 1} of ${cards} going right`);
  }
  await screenshot(page, 'keyboard-card-end');
  for (let i = cards - 2; i >= 0; i--) {
    await page.keyboard.press('Shift+Tab');
    const [seen, width] = await inView();
    assert.equal(seen, width, `card ${i + 1} going left`);
  }
  await page.evaluate(() => go('game', { slug: 'lanternfall' }));
  await until(page, () => document.querySelector('#v-game .thumbs'), null, 'the thumbnails');
  await page.focus('.thumbs button >> nth=0');
  for (let i = 1; i < 12; i++) {
    await page.keyboard.press('Tab');
    const [seen, width] = await inView();
    assert.equal(seen, width, `thumbnail ${i + 1}`);
  }
  await screenshot(page, 'keyboard-thumbnail-end');
  await close();
});

test('focus rings are whole and set a focused tab or thumbnail apart from the selected and hovered ones', async () => {
  const world = sampleWorld();
  world.games.lanternfall.screenshots = ['fixture://img/lanternfall-shot-1.svg', 'fixture://img/lanternfall-shot-2.svg', 'fixture://img/lanternfall-header.svg'];
  const { page, close } = await openPage(world);
  await until(page, () => document.querySelector('#hero'), null, 'the store');
  // The focused control's ring (its outline) inside the window and inside every box that clips it.
  const ringWhole = () => page.evaluate(() => {
    const el = document.activeElement;
    const style = getComputedStyle(el);
    const reach = parseFloat(style.outlineOffset) + parseFloat(style.outlineWidth);
    const box = el.getBoundingClientRect();
    const ring = { left: box.left - reach, top: box.top - reach, right: box.right + reach, bottom: box.bottom + reach };
    const clips = [{ left: 0, top: 0, right: innerWidth, bottom: innerHeight }];
    for (let node = el.parentElement; node; node = node.parentElement) {
      const cs = getComputedStyle(node);
      if (cs.overflowX === 'visible' && cs.overflowY === 'visible') continue;
      const b = node.getBoundingClientRect();
      clips.push({ left: b.left + node.clientLeft, top: b.top + node.clientTop, right: b.left + node.clientLeft + node.clientWidth, bottom: b.top + node.clientTop + node.clientHeight });
    }
    return clips.every((c) => ring.left >= c.left && ring.top >= c.top && ring.right <= c.right && ring.bottom <= c.bottom);
  });
  const look = (selector) => page.evaluate((s) => {
    const style = getComputedStyle(document.querySelector(s));
    return `${style.outlineStyle === 'none' ? 'no ring' : `ring ${style.outlineColor}`}, border ${style.borderTopColor}`;
  }, selector);
  await page.focus('.tab[data-tab="library"]');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.tab), 'store');
  assert.deepEqual(await focusState(page).then((f) => [f.seen, f.ring]), [true, true]);
  assert.equal(await ringWhole(), true, 'the selected tab\'s ring');
  await page.keyboard.press('Tab');
  assert.equal(await ringWhole(), true, 'the other tab\'s ring');
  await screenshot(page, 'focus-ring-tab');

  // A card whose cover is of the accent's own colour: a dark line parts the ring from the picture.
  await until(page, () => [...document.querySelectorAll('.scroller .card[data-slug="lanternfall"] img')].every((i) => i.complete), null, 'the covers');
  await page.evaluate(() => document.querySelector('.scroller .card[data-slug="lanternfall"]').previousElementSibling.focus());
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.slug), 'lanternfall');
  const cardPng = await screenshot(page, 'focus-ring-amber-card');
  const edge = await page.evaluate(() => {
    const box = document.activeElement.querySelector('.cv').getBoundingClientRect();
    return { left: Math.round(box.left), y: Math.round(box.top + 24) };
  });
  // From outside the cover inwards along one line near its top: page, ring, dark line, picture.
  const line = Array.from({ length: 14 }, (_, i) => pngPixel(cardPng, edge.left - 4 + i, edge.y));
  const amber = ([r, g, b]) => r > 180 && g > 120 && b < 120;
  const dark = (rgb) => Math.max(...rgb) < 60;
  const kinds = line.map((rgb) => (amber(rgb) ? 'A' : dark(rgb) ? 'd' : '.')).join('');
  assert.match(kinds, /^d*A+\.?d+\.?A+$/, `page, ring, dark line, cover: ${JSON.stringify(line)}`);

  await page.evaluate(() => go('game', { slug: 'lanternfall' }));
  await until(page, () => document.querySelector('#v-game .thumbs'), null, 'the thumbnails');
  await page.focus('.shot-main');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.i), '1');
  assert.equal(await ringWhole(), true, 'the thumbnail\'s ring');
  await page.mouse.move(1, 1);
  const hovered = await page.locator('.thumbs button[data-i="2"]').boundingBox();
  await page.mouse.move(hovered.x + 10, hovered.y + 10);
  const [selected, focused, hover] = [await look('.thumbs [data-i="0"]'), await look('.thumbs [data-i="1"]'), await look('.thumbs [data-i="2"]')];
  assert.ok(focused !== selected && focused !== hover, `selected: ${selected}; focused: ${focused}; hovered: ${hover}`);
  assert.match(focused, /^ring rgb\(255, 181, 71\)/);
  const png = await screenshot(page, 'focus-ring-thumbnail');
  // As drawn: the selected one's frame and the focused one's ring are of clearly different colours.
  const [frameAt, ringAt] = await page.evaluate(() => ['0', '1'].map((i) => {
    const box = document.querySelector(`.thumbs [data-i="${i}"]`).getBoundingClientRect();
    return [Math.round(box.left + (i === '0' ? 1 : -3)), Math.round(box.top + box.height / 2)];
  }));
  const frame = pngPixel(png, ...frameAt);
  const ring = pngPixel(png, ...ringAt);
  const apart = frame.reduce((sum, value, k) => sum + Math.abs(value - ring[k]), 0);
  assert.ok(apart > 150, `selected frame ${frame}, focus ring ${ring}`);
  await close();
});

test('Back with a dialog or a menu open closes it as Escape does: the view behind stays, the focus goes back to its opener', async () => {
  const world = sampleWorld();
  world.boot.downloads = [{ slug: 'ironbark', title: 'Ironbark', version: '1.0.0', phase: 'downloading', downloaded: 1, total: 2, bps: 0, error: null, update: false }];
  const { page, close } = await openPage(world);
  await until(page, () => document.querySelector('#hero'), null, 'the store');
  await page.evaluate(() => go('game', { slug: 'lanternfall' }));
  await until(page, () => document.querySelector('#v-game .prose'), null, 'the game page');
  // The launcher hands the page the mouse's back button as the DOM's (3), released where the pointer is.
  const mouseBack = () => page.evaluate(() => document.elementFromPoint(640, 400).dispatchEvent(new MouseEvent('mouseup', { button: 3, bubbles: true, cancelable: true })));
  const ways = [['Alt+Left', () => page.keyboard.press('Alt+ArrowLeft')], ['the mouse\'s back button', mouseBack]];
  // The control that opens it (with Enter), and the box that opens.
  const overlays = [
    ['#v-game .gd-head [data-act="lib-add"]', '#modal'],
    ['#v-game .shot-main', '#lightbox'],
    ['#dl-btn', '#dlpanel'],
    ['#account', '#menu'],
  ];
  const stack = await page.evaluate(() => S.stack.length);
  for (const [opener, box] of overlays) {
    if (box === '#menu') {
      await page.evaluate(() => window.__stub.emit('auth://changed', { user: window.__stub.world.me }));
      await until(page, () => document.querySelector('#account .avatar') && document.querySelector('#v-game .prose'), null, 'signed in');
    }
    for (const [way, press] of ways) {
      await page.focus(opener);
      await page.keyboard.press('Enter');
      await until(page, (b) => !document.querySelector(b).hidden && document.querySelector(b).contains(document.activeElement), box, `${box} open with the focus in it`);
      if (way === 'Alt+Left' && box === '#modal') await screenshot(page, 'back-over-dialog-before');
      await press();
      await until(page, (b) => document.querySelector(b).hidden, box, `${box} closed by ${way}`);
      assert.deepEqual(await page.evaluate(() => [S.view, S.gameSlug, S.stack.length]), ['game', 'lanternfall', stack], `${box}, ${way}: the page behind stays`);
      await until(page, (o) => document.activeElement.matches(o), opener, `${box}, ${way}: the focus back on ${opener}`);
    }
  }
  assert.ok(await page.evaluate(() => window.__stub.callsOf('auth_device_cancel').length >= 2), 'the sign-in dialog closed as Escape closes it');
  await screenshot(page, 'back-over-dialog-after');
  // With nothing open, Back goes back.
  await page.keyboard.press('Alt+ArrowLeft');
  await until(page, () => S.view === 'store', null, 'the store');
  await close();
});

test('Back and every other way away cancel a search still waiting for the typing to stop; Back leaves no query where no results show', async () => {
  const { page, close } = await openPage(sampleWorld());
  await until(page, () => document.querySelector('#hero'), null, 'the store');
  // The page's clock stands still while a search waits: it runs only when the case says.
  await stopClock(page);
  // How the page is left with the typed search still waiting, and the view it then shows.
  const cases = [
    ['Alt+Left', () => page.keyboard.press('Alt+ArrowLeft'), 'store'],
    ['the Library tab', () => page.click('.tab[data-tab="library"]'), 'library'],
    ['the Store tab', () => page.click('.tab[data-tab="store"]'), 'store'],
    ['the Settings button', () => page.click('.icon-btn[data-tab="settings"]'), 'settings'],
    ['a tag', () => page.click('#v-game .side-card .tag'), 'browse'],
  ];
  for (const [way, leave, view] of cases) {
    await page.evaluate(() => { S.stack = []; show('store'); go('game', { slug: 'lanternfall' }); });
    await until(page, () => document.querySelector('#v-game .prose'), null, 'the game page');
    const asked = await page.evaluate(() => window.__stub.callsOf('api_catalog').length);
    await page.focus('#q');
    await page.keyboard.type('moss');
    await leave();
    await page.clock.runFor(1000);
    await until(page, (v) => S.view === v && !S.browse.loading, view, `${way}: ${view}`);
    assert.deepEqual(await page.evaluate(() => window.__stub.callsOf('api_catalog').filter((q) => q.q === 'moss')), [], `${way}: the search ran`);
    if (view === 'browse') assert.ok(await page.evaluate((n) => window.__stub.callsOf('api_catalog').length > n, asked), 'the tag\'s catalog');
    // The field reads the search of the view shown: the query typed is gone with the search, whichever way.
    assert.equal(await page.inputValue('#q'), '', `${way}: the field`);
  }
  // Back from search results to a game page, or to the store, clears the field; back to the results fills it again.
  await page.evaluate(() => { S.stack = []; show('store'); go('game', { slug: 'lanternfall' }); });
  await until(page, () => document.querySelector('#v-game .prose'), null, 'the game page');
  await searchFor(page, 'moss');
  await until(page, () => S.view === 'browse' && document.querySelector('#v-browse .card'), null, 'the results');
  await page.click('#v-browse .card');
  await until(page, () => S.view === 'game' && S.gameSlug === 'moss-protocol', null, 'a result');
  assert.equal(await page.inputValue('#q'), '', 'a game page opened from the results shows no search');
  for (const [view, query] of [['browse', 'moss'], ['game', ''], ['store', '']]) {
    await page.keyboard.press('Alt+ArrowLeft');
    await until(page, (v) => S.view === v, view, view);
    assert.deepEqual([await page.inputValue('#q'), await page.evaluate(() => S.browse.q)], [query, query], `back to ${view}`);
  }
  await page.clock.resume();
  await close();
});
