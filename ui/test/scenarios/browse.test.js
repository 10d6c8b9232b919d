'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { sampleWorld, openPage, closeEnvironment, screenshot, until, searchFor, turns, settle, stopClock } = require('../support/harness');

test.after(closeEnvironment);

const catalogCalls = (page) => page.evaluate(() => window.__stub.callsOf('api_catalog').filter((a) => !a.cached));
// Loads from page 1: a reload, not the prefetch of the next page.
const reloads = (page) => page.evaluate(() => window.__stub.callsOf('api_catalog').filter((a) => !a.cached && a.page === 1));

test('search waits for quiet typing, Enter searches at once, Escape empties the field', async () => {
  const { page, close } = await openPage(sampleWorld());
  await until(page, () => document.querySelector('#hero'), null, 'the store');
  await stopClock(page);
  await page.click('#q');
  await page.keyboard.type('la');
  await page.clock.runFor(200);
  await page.keyboard.type('n');
  await page.clock.runFor(219);
  assert.equal((await catalogCalls(page)).length, 0, 'no search while typing');
  await page.clock.runFor(2);
  await page.clock.resume();
  await until(page, () => window.__stub.callsOf('api_catalog').some((a) => !a.cached), null, 'the debounced search');
  const calls = await catalogCalls(page);
  assert.deepEqual(calls, [{ q: 'lan', tag: '', platform: '', sort: 'popular', page: 1 }]);
  await until(page, () => document.querySelector('#v-browse h2').textContent === 'Results for "lan"', null, 'the results title');
  assert.equal(await page.isHidden('#v-store'), true);

  // Typing and Enter in one turn: the search must not wait for the debounce, nor run twice.
  await page.evaluate(() => {
    const q = document.querySelector('#q');
    q.value = 'ember';
    q.dispatchEvent(new Event('input', { bubbles: true }));
    q.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
  });
  // The cached look-up starts within the key press; the network call follows it.
  const cachedQueries = await page.evaluate(() => window.__stub.callsOf('api_catalog').filter((a) => a.cached).map((a) => a.q));
  assert.equal(cachedQueries.at(-1), 'ember', 'Enter searches at once');
  await until(page, () => window.__stub.callsOf('api_catalog').filter((a) => !a.cached).at(-1).q === 'ember', null, 'the search for "ember"');
  // Past the typing's wait: a search still pending would ask the cache at once.
  await page.clock.runFor(1000);
  await turns(page);
  assert.equal((await catalogCalls(page)).length, 2, 'the pending debounced search does not run again');
  assert.deepEqual(await page.evaluate(() => window.__stub.callsOf('api_catalog').filter((a) => a.cached && a.q === 'ember').length), 1);
  await until(page, () => document.querySelectorAll('#v-browse .card').length === 1, null, 'one result');
  assert.equal(await page.textContent('#v-browse .browse-head .count'), '1 game');

  await searchFor(page, 'zzzz-nothing');
  await until(page, () => document.querySelector('#v-browse .empty h3')?.textContent === 'No games found', null, 'the empty state');
  await page.press('#q', 'Escape');
  assert.equal(await page.inputValue('#q'), '');
  assert.equal(await page.evaluate(() => document.querySelector('#v-browse').hidden), false, 'the search state stays');
  await close();
});

test('empty search on the store does nothing; on the catalog it reloads with platform and sort kept', async () => {
  const { page, close } = await openPage(sampleWorld());
  await until(page, () => document.querySelector('#hero'), null, 'the store');
  await page.press('#q', 'Enter');
  await turns(page);
  assert.equal((await catalogCalls(page)).length, 0);
  await page.click('.row .link[data-sort="new"]');
  await until(page, () => document.querySelectorAll('#v-browse .card').length > 0, null, 'the catalog');
  // The catalog's were the first questions: Enter on the store asked none, even late.
  assert.equal(await page.evaluate(() => window.__stub.callsOf('api_catalog')[0].sort), 'new');
  await page.selectOption('[data-change="browse-platform"]', 'linux');
  await until(page, () => window.__stub.callsOf('api_catalog').filter((a) => !a.cached && a.page === 1).length === 2, null, 'reload');
  await page.press('#q', 'Enter');
  await until(page, () => window.__stub.callsOf('api_catalog').filter((a) => !a.cached && a.page === 1).length === 3, null, 'reload');
  assert.deepEqual((await reloads(page)).at(-1), { q: '', tag: '', platform: 'linux', sort: 'new', page: 1 });
  await close();
});

test('tags, platform and sort filters', async () => {
  const { page, close } = await openPage(sampleWorld());
  await until(page, () => document.querySelector('#hero'), null, 'the store');
  await page.click('.chips .chip[data-tag="Puzzle"]');
  await until(page, () => document.querySelector('#v-browse h2')?.textContent === 'Puzzle games', null, 'tag title');
  await searchFor(page, 'a');
  await until(page, () => document.querySelector('#v-browse h2')?.textContent === 'Results for "a"', null, 'search title');
  assert.equal((await catalogCalls(page)).at(-1).tag, '', 'a search clears the tag');
  await page.click('#v-browse .chip[data-tag="Cozy"]');
  await until(page, () => document.querySelector('#v-browse h2')?.textContent === 'Cozy games', null, 'Cozy');
  assert.equal(await page.inputValue('#q'), '');
  await page.selectOption('[data-change="browse-platform"]', 'windows');
  await until(page, () => window.__stub.callsOf('api_catalog').filter((a) => !a.cached).at(-1).platform === 'windows', null, 'platform');
  assert.equal((await catalogCalls(page)).at(-1).tag, 'Cozy', 'a platform keeps the tag');
  await until(page, () => !document.querySelector('#v-browse .sk'), null, 'loaded');
  // Clear filters shows while any filter narrows the catalog, the platform alone too, and clears them all.
  const clearChip = () => page.locator('#v-browse .chip[data-act="browse-clear"]').count();
  await page.click('#v-browse .chip[data-act="browse-clear"]');
  await until(page, () => document.querySelector('#v-browse h2')?.textContent === 'All games' && !document.querySelector('#v-browse .sk'), null, 'cleared');
  assert.deepEqual((await reloads(page)).at(-1), { q: '', tag: '', platform: '', sort: 'popular', page: 1 });
  assert.equal(await page.inputValue('[data-change="browse-platform"]'), '');
  assert.equal(await clearChip(), 0, 'nothing left to clear');
  await page.selectOption('[data-change="browse-platform"]', 'windows');
  await until(page, () => window.__stub.callsOf('api_catalog').filter((a) => !a.cached).at(-1).platform === 'windows' && !document.querySelector('#v-browse .sk'), null, 'Windows alone');
  assert.equal(await clearChip(), 1, 'a platform alone is a filter to clear');
  await page.focus('#v-browse .chip[data-act="browse-clear"]');
  await page.keyboard.press('Enter');
  await until(page, () => S.browse.platform === '' && document.querySelector('#v-browse .browse-head .count')?.textContent === `${window.__stub.world.catalog.length} games`, null, 'every game');
  assert.equal(await page.inputValue('[data-change="browse-platform"]'), '');
  assert.equal(await clearChip(), 0);
  await page.selectOption('[data-change="browse-sort"]', 'title');
  await until(page, () => window.__stub.callsOf('api_catalog').filter((a) => !a.cached).at(-1).sort === 'title', null, 'sort');
  await until(page, () => !S.browse.loading && !document.querySelector('#v-browse .sk'), null, 'the sorted catalog');
  await screenshot(page, 'browse');
  await page.click('.brand');
  await page.click('.row .link[data-act="browse-web"]');
  await until(page, () => window.__stub.callsOf('api_catalog').filter((a) => !a.cached).at(-1).platform === 'web', null, 'web');
  assert.deepEqual((await reloads(page)).at(-1), { q: '', tag: '', platform: 'web', sort: 'popular', page: 1 });
  await close();
});

test('the cached first page shows at once and a stale answer is dropped', async () => {
  const world = sampleWorld();
  const { page, close } = await openPage(world, {
    prepare: () => {
      const stub = window.__stub;
      stub.on('api_catalog', (args) => {
        if (args.cached) return args.q === 'kite' ? { games: [stub.world.catalog[0]], page: 1, pages: 1, total: 1 } : null;
        return new Promise((resolve) => (stub.pending.api_catalog = stub.pending.api_catalog || []).push({ args, resolve }));
      });
    },
  });
  await until(page, () => document.querySelector('#hero'), null, 'the store');
  await searchFor(page, 'kite');
  await until(page, () => document.querySelectorAll('#v-browse .card').length === 1, null, 'the cached page');
  await searchFor(page, 'ember');
  await until(page, () => window.__stub.held('api_catalog').length === 2, null, 'two loads held');
  // The newer load answers first; the older answer arriving later must not replace it.
  await page.evaluate(() => {
    const stub = window.__stub;
    const ember = stub.world.catalog.filter((g) => g.slug === 'ember-and-ash');
    stub.pending.api_catalog[1].resolve({ games: ember, page: 1, pages: 1, total: 1 });
  });
  await until(page, () => document.querySelector('#v-browse .card')?.dataset.slug === 'ember-and-ash', null, 'the newer answer');
  await page.evaluate(() => window.__stub.pending.api_catalog[0].resolve({ games: window.__stub.world.catalog.slice(0, 5), page: 1, pages: 1, total: 5 }));
  await turns(page);
  assert.deepEqual(await page.$$eval('#v-browse .card', (cards) => cards.map((c) => c.dataset.slug)), ['ember-and-ash']);
  assert.equal(await page.textContent('#v-browse h2'), 'Results for "ember"');
  await close();
});

test('paging through the end marker, and no loop when a next page fails', async () => {
  const world = sampleWorld();
  world.pageSize = 12;
  const { page, close } = await openPage(world, { height: 700 });
  await until(page, () => document.querySelector('#hero'), null, 'the store');
  await page.click('.chips .chip[data-sort="popular"]');
  await until(page, () => document.querySelectorAll('#v-browse .card').length === 24, null, 'page 2 prefetched');
  assert.deepEqual((await catalogCalls(page)).map((a) => a.page), [1, 2]);
  assert.equal(await page.textContent('#v-browse .browse-head .muted'), '35 games');
  // Next pages add their cards: the first ones stay the same elements.
  await page.evaluate(() => { window.firstCard = document.querySelector('#v-browse .card'); });

  // Page 3 fails: it is asked again only after 2 s, then 4 s, never in a loop.
  await stopClock(page);
  await page.evaluate(() => window.__stub.fail('api_catalog', { code: 'offline', message: 'No network', status: 0 }));
  const asked = async () => (await catalogCalls(page)).filter((a) => a.page === 3).length;
  await page.evaluate(() => { const v = document.querySelector('#v-browse'); v.scrollTop = v.scrollHeight; });
  await until(page, () => window.__stub.callsOf('api_catalog').some((a) => a.page === 3), null, 'page 3');
  await turns(page);
  assert.equal(await asked(), 1);
  await page.clock.runFor(1990);
  await turns(page);
  assert.equal(await asked(), 1, 'no request while backing off');
  await page.clock.runFor(20);
  await until(page, () => window.__stub.callsOf('api_catalog').filter((a) => a.page === 3).length === 2, null, 'the retry after 2 s');
  await page.clock.runFor(3900);
  await turns(page);
  assert.equal(await asked(), 2, 'the next wait is 4 s');
  assert.equal(await page.locator('.toast').count(), 0, 'a failed next page with games held is silent');
  assert.equal(await page.locator('#v-browse .card').count(), 24);

  // A scroll by the user asks again at once.
  await page.evaluate(() => delete window.__stub.handlers.api_catalog);
  await page.evaluate(() => window.__stub.on('api_catalog', (args) => {
    const all = window.__stub.world.catalog;
    return { games: all.slice((args.page - 1) * 12, args.page * 12), page: args.page, pages: 3, total: all.length };
  }));
  await page.mouse.move(600, 400);
  await page.mouse.wheel(0, -40);
  await until(page, () => document.querySelectorAll('#v-browse .card').length === 35, null, 'every game');
  assert.equal(await page.locator('#sentinel').count(), 0, 'no end marker after the last page');
  assert.equal(await page.evaluate(() => window.firstCard === document.querySelector('#v-browse .card')), true, 'cards appended, not painted again');
  assert.deepEqual(await page.$$eval('#v-browse .card', (cards) => cards.map((c) => c.dataset.slug)), await page.evaluate(() => window.__stub.world.catalog.map((g) => g.slug)));
  await page.clock.resume();
  await close();
});

test('a long catalog keeps one grid: no gaps where the pages or the chunks meet, at any width, in catalog order', async () => {
  const world = sampleWorld();
  const sample = world.catalog;
  // 450 games in pages of 25: a page crosses the 420th card, where the page's grid is split.
  world.catalog = Array.from({ length: 450 }, (_, i) => ({ ...sample[i % sample.length], slug: `${sample[i % sample.length].slug}-${i}`, title: `Game ${i + 1}` }));
  world.pageSize = 25;
  const { page, close } = await openPage(world, { width: 900, height: 800 });
  await until(page, () => document.querySelector('#hero'), null, 'the store');
  await page.click('.chips .chip[data-sort="popular"]');
  await until(page, () => document.querySelector('#sentinel'), null, 'the first page');
  while (await page.locator('#sentinel').count()) {
    const cards = await page.locator('#v-browse .card').count();
    await page.evaluate(() => { const v = document.querySelector('#v-browse'); v.scrollTop = v.scrollHeight; });
    await until(page, (n) => document.querySelectorAll('#v-browse .card').length > n || !document.querySelector('#sentinel'), cards, 'the next page');
  }
  assert.deepEqual(await page.$$eval('#v-browse .card', (cards) => cards.map((c) => c.dataset.slug)), world.catalog.map((g) => g.slug));
  // Every card sits one row pitch below the card a row before it, in the same column.
  const layout = () => page.$$eval('#v-browse .card', (cards) => {
    const boxes = cards.map((c) => c.getBoundingClientRect());
    const columns = boxes.filter((b) => b.top === boxes[0].top).length;
    const pitch = boxes[columns].top - boxes[0].top;
    const off = boxes.map((b, i) => i).filter((i) => i >= columns
      && (boxes[i].left !== boxes[i - columns].left || Math.abs(boxes[i].top - boxes[i - columns].top - pitch) > 0.5));
    return { columns, pitch, off };
  });
  await page.mouse.move(0, 0); // a hovered card rises, and settles back
  await settle(page);
  for (const [width, columns] of [[900, 4], [1600, 7], [1280, 6]]) {
    await page.setViewportSize({ width, height: 800 });
    const grid = await layout();
    assert.equal(grid.columns, columns, `${width} px wide`);
    assert.deepEqual(grid.off, [], `${width} px wide: cards out of line (row pitch ${grid.pitch})`);
  }
  await close();
});

test('a failed first page: the error once, with "Try again", which shows the placeholders while it loads', async () => {
  const { page, close } = await openPage(sampleWorld());
  await until(page, () => document.querySelector('#hero'), null, 'the store');
  await page.evaluate(() => window.__stub.fail('api_catalog', { code: 'offline', message: 'No network', status: 0 }));
  await page.click('.chips .chip[data-sort="popular"]');
  await until(page, () => document.querySelector('#v-browse .empty'), null, 'the failure');
  // A failure, not an empty result; said in the view alone, not again in a toast.
  assert.equal(await page.locator('.toast').count(), 0);
  assert.equal(await page.textContent('#v-browse .empty h3'), "Couldn't load games");
  assert.equal(await page.textContent('#v-browse .empty div'), 'No network');
  await screenshot(page, 'browse-failed');
  await page.evaluate(() => window.__stub.defer('api_catalog'));
  await page.click('#v-browse [data-act="retry-browse"]');
  assert.equal(await page.locator('#v-browse .sk.sk-card').count(), 12, 'the placeholders at once');
  assert.equal(await page.locator('#v-browse .empty').count(), 0);
  await until(page, () => window.__stub.held('api_catalog').length === 1, null, 'the cached look-up');
  await page.evaluate(() => window.__stub.release('api_catalog', null));
  await until(page, () => window.__stub.held('api_catalog').length === 1, null, 'the load');
  assert.equal(await page.locator('#v-browse .sk.sk-card').count(), 12, 'still loading');
  await page.evaluate(() => window.__stub.release('api_catalog', { games: window.__stub.world.catalog.slice(0, 3), page: 1, pages: 1, total: 3 }));
  await until(page, () => document.querySelectorAll('#v-browse .card').length === 3, null, 'the games');
  assert.equal(await page.locator('#v-browse .sk').count(), 0);
  await close();
});
