'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { sampleWorld, openPage, closeEnvironment, screenshot, until, pressTabAs } = require('../support/harness');

test.after(closeEnvironment);

test('a game opened from a card shows its summary with skeleton lines, then the detail', async () => {
  const { page, close } = await openPage(sampleWorld(), { prepare: () => window.__stub.defer('api_game') });
  await until(page, () => document.querySelector('#hero'), null, 'the store');
  await page.click('.row .card[data-slug="lanternfall"]');
  await until(page, () => document.querySelector('#v-game h1')?.textContent === 'Lanternfall', null, 'the summary');
  assert.equal(await page.locator('#v-game .gd-main .sk.sk-line').count(), 3);
  assert.equal(await page.locator('#v-game .prose').count(), 0);
  assert.deepEqual(await page.evaluate(() => window.__stub.callsOf('cache_get')), [{ key: 'game-lanternfall' }]);
  await page.evaluate(() => window.__stub.release('api_game', window.__stub.world.games.lanternfall));
  await until(page, () => document.querySelector('#v-game .prose'), null, 'the detail');
  assert.equal(await page.locator('#v-game .gd-main .sk').count(), 0);
  assert.match(await page.textContent('#v-game .prose'), /sample game of the offline store/);
  assert.equal(await page.textContent('#v-game [data-slot="act"] .lbl'), 'Install');
  assert.equal(await page.textContent('#v-game [data-slot="act"] small'), '809 B');
  assert.equal(await page.locator('.release').count(), await page.evaluate(() => Math.min(8, window.__stub.world.games.lanternfall.releases.length)));
  assert.equal(await page.getAttribute('.release >> nth=0', 'open'), '');
  assert.match(await page.textContent('.side'), /Reviews96% Overwhelmingly positive412 reviews/);
  assert.match(await page.textContent('.side'), /Downloads48,210/);
  assert.match(await page.textContent('.facts'), /Version1\.2\.0/);
  assert.equal(await page.isVisible('[title="Verified creator"]'), true);
  await screenshot(page, 'game');
  await page.setViewportSize({ width: 1100, height: 800 });
  await until(page, () => innerWidth === 1100, null, 'the narrower window');
  const columns = await page.evaluate(() => getComputedStyle(document.querySelector('.gd-body')).gridTemplateColumns.split(' ').length);
  assert.equal(columns, 1, 'one column at 1100 px');
  await screenshot(page, 'game-1100');
  await page.setViewportSize({ width: 1101, height: 800 });
  await until(page, () => innerWidth === 1101, null, 'the wider window');
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.gd-body')).gridTemplateColumns.split(' ').length), 2);
  await close();
});

test('an unknown game shows "Game not found"; another failure its own heading', async () => {
  const { page, close } = await openPage(sampleWorld());
  await until(page, () => document.querySelector('#hero'), null, 'the store');
  await page.evaluate(() => window.__stub.emit('deeplink', { action: 'game', slug: 'no-such-game' }));
  await until(page, () => document.querySelector('#v-game .empty h3'), null, 'the error');
  assert.equal(await page.textContent('#v-game .empty h3'), 'Game not found');
  assert.equal(await page.textContent('#v-game .empty div'), 'Not found');
  await page.evaluate(() => window.__stub.fail('api_game', { code: 'offline', message: "Can't reach Tolvane Games right now", status: 0 }));
  await page.evaluate(() => window.__stub.emit('deeplink', { action: 'game', slug: 'other-game' }));
  await until(page, () => document.querySelector('#v-game .empty h3')?.textContent === "Couldn't load this game", null, 'the other error');
  await page.click('#v-game [data-act="back"]');
  await until(page, () => S.gameSlug === 'no-such-game' && document.querySelector('#v-game .empty h3'), null, 'back to the first');
  await close();
});

test('a slow answer for a game the user left does not replace the page shown', async () => {
  const { page, close } = await openPage(sampleWorld(), { prepare: () => window.__stub.defer('api_game') });
  await until(page, () => document.querySelector('#hero'), null, 'the store');
  await page.click('.row .card[data-slug="lanternfall"]');
  await page.click('#v-game [data-act="back"]');
  await page.click('.row .card[data-slug="ember-and-ash"]');
  await until(page, () => window.__stub.held('api_game').length === 2, null, 'both loads');
  await page.evaluate(() => window.__stub.release('api_game', window.__stub.world.games.lanternfall));
  await page.evaluate(() => window.__stub.release('api_game', window.__stub.world.games['ember-and-ash']));
  await until(page, () => document.querySelector('#v-game .prose'), null, 'the detail');
  assert.equal(await page.textContent('#v-game h1'), await page.evaluate(() => window.__stub.world.games['ember-and-ash'].title));
  await close();
});

test('screenshots, the lightbox and its keys; the focus stays in it and comes back', async () => {
  const world = sampleWorld();
  world.games.lanternfall.screenshots = ['fixture://img/lanternfall-shot-1.svg', 'fixture://img/lanternfall-shot-2.svg', 'fixture://img/lanternfall-header.svg'];
  const { page, close } = await openPage(world);
  await until(page, () => document.querySelector('#hero'), null, 'the store');
  await page.evaluate(() => window.__stub.emit('deeplink', { action: 'game', slug: 'lanternfall' }));
  await until(page, () => document.querySelector('#v-game .thumbs'), null, 'the screenshots');
  await page.click('.thumbs button[data-i="2"]');
  assert.equal(await page.getAttribute('.shot-main', 'data-i'), '2');
  assert.equal(await page.getAttribute('#shot-main', 'src'), await page.evaluate(() => img('fixture://img/lanternfall-header.svg')));
  await page.focus('.shot-main');
  await page.keyboard.press('Enter');
  await until(page, () => !document.querySelector('#lightbox').hidden, null, 'the lightbox');
  assert.equal(await page.getAttribute('#lightbox', 'data-i'), '2');
  const focused = () => page.evaluate(() => (document.querySelector('#lightbox').contains(document.activeElement) ? document.activeElement.getAttribute('aria-label') : document.activeElement.className));
  assert.equal(await focused(), 'Close');
  const round = [];
  for (let i = 0; i < 4; i++) {
    await page.keyboard.press('Tab');
    round.push(await focused());
  }
  assert.deepEqual(round, ['Previous', 'Next', 'Close', 'Previous'], 'Tab goes round the viewer');
  await page.keyboard.press('Enter');
  assert.equal(await page.getAttribute('#lightbox', 'data-i'), '1');
  assert.equal(await focused(), 'Previous', 'a step keeps its button focused');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focused(), 'Close');
  // Shift+Tab as WebKitGTK reports it goes round the viewer too.
  await pressTabAs(page, { key: 'Unidentified', shift: true });
  assert.equal(await focused(), 'Next');
  await pressTabAs(page, { key: 'Unidentified', code: '', shift: true });
  assert.equal(await focused(), 'Previous');
  await pressTabAs(page, { key: 'Unidentified', keyCode: 0, shift: true });
  assert.equal(await focused(), 'Close');
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.getAttribute('#lightbox', 'data-i'), '2');
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.getAttribute('#lightbox', 'data-i'), '0', 'wraps to the first');
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await page.getAttribute('#lightbox', 'data-i'), '1');
  await page.evaluate(() => openLightbox(-1));
  assert.equal(await page.getAttribute('#lightbox', 'data-i'), '2', '-1 is the last');
  await screenshot(page, 'lightbox');
  await page.keyboard.press('Escape');
  assert.equal(await page.isHidden('#lightbox'), true);
  assert.equal(await page.evaluate(() => S.view), 'game', 'Escape closed the lightbox only');
  assert.equal(await page.evaluate(() => document.activeElement.className), 'shot-main', 'the focus is back on the picture');
  // A link that opens another game or view closes the viewer: its arrows then step through nobody's pictures.
  for (const [link, view, title] of [[{ action: 'game', slug: 'ember-and-ash' }, 'game', 'Ember & Ash'], [{ action: 'library' }, 'library', 'Lanternfall']]) {
    await page.evaluate(() => go('game', { slug: 'lanternfall' }));
    await until(page, () => document.querySelector('#v-game .shot-main') && S.gameSlug === 'lanternfall', null, 'the game again');
    await page.focus('.shot-main');
    await page.keyboard.press('Enter');
    await until(page, () => !document.querySelector('#lightbox').hidden, null, 'the viewer');
    await page.evaluate((l) => window.__stub.emit('deeplink', l), link);
    await until(page, ([v, t]) => S.view === v && document.querySelector('#v-game h1')?.textContent === t, [view, title], link.action);
    await page.keyboard.press('ArrowRight');
    assert.deepEqual(await page.evaluate(() => [document.querySelector('#lightbox').hidden, S.gameSlug]), [true, link.slug || 'lanternfall'], link.action);
  }
  await close();
});

test('a prose link opens through open_external with its address unchanged, and the page stays', async () => {
  const world = sampleWorld();
  const link = 'https://example.test/a path?x=1&y=%20#frag';
  world.games.lanternfall.description_html = `<p>Read <a href="${link}" id="x">the guide</a> or <a href="javascript:alert(1)">this</a>.</p>`;
  const { page, close } = await openPage(world);
  await until(page, () => document.querySelector('#hero'), null, 'the store');
  await page.evaluate(() => window.__stub.emit('deeplink', { action: 'game', slug: 'lanternfall' }));
  await until(page, () => document.querySelector('#v-game .prose a'), null, 'the prose');
  const url = page.url();
  await page.click('#v-game .prose a >> text=the guide');
  await page.click('#v-game .prose >> text=this');
  await page.click('.links button >> nth=0');
  // The last click's call: the link between them had its turn before it.
  await until(page, () => window.__stub.callsOf('open_external').some((c) => c.url === 'https://tolvane.games/games/lanternfall'), null, 'the store link');
  assert.deepEqual(await page.evaluate(() => window.__stub.callsOf('open_external')), [
    // As written in the store's text: the launcher checks it, the page does not rewrite it.
    { url: link },
    { url: 'https://tolvane.games/games/lanternfall' },
  ]);
  assert.equal(page.url(), url);
  await close();
});

// 110 characters, the longest title the store has had.
const LONG_TITLE = 'The Extraordinarily Long and Winding Chronicle of the Lantern Keepers Who Wandered Beyond the Edges of the Map';

for (const [width, height] of [[1280, 800], [1024, 768]]) {
  test(`layout at ${width} px: long titles take two lines, the account name one, the pill and stats stay put`, async () => {
    assert.equal(LONG_TITLE.length, 110);
    const world = sampleWorld();
    world.home.featured[0].title = LONG_TITLE;
    world.games.lanternfall.title = LONG_TITLE;
    world.library.games.find((entry) => entry.game.slug === 'lanternfall').game.title = LONG_TITLE;
    world.boot.user = { ...world.me, display_name: 'Sample Player of the Northern Lantern Guild' };
    world.boot.cache.library = world.library;
    world.boot.installed = [{ slug: 'lanternfall', title: LONG_TITLE, version: '1.2.0', build_id: 1, platform: 'linux', arch: 'x64', kind: 'zip', exec: 'bin/x', installed_at: '2024-02-01T00:00:00Z', size: 809, dir: '/games/lanternfall' }];
    const { page, close } = await openPage(world, { width, height });
    await until(page, () => document.querySelector('#hero .slide.on img.ld'), null, 'the store');
    // The long title's slide stays on: on a starved machine the rotation would otherwise have shown the
    // next one by now.
    await page.evaluate(() => { startHero(0); heroGo(0); });
    await until(page, () => document.querySelector('#hero .slide:first-of-type').matches('.on') && document.querySelector('#hero .slide.on img.ld'), null, 'the first slide');
    const box = (selector) => page.evaluate((s) => {
      const el = document.querySelector(s);
      const r = el.getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, width: r.width, height: r.height, lines: r.height / parseFloat(getComputedStyle(el).lineHeight), cut: el.scrollHeight > el.clientHeight + 1 || el.scrollWidth > el.clientWidth + 1 };
    }, selector);
    // The title: two lines, cut; the eyebrow above it stays inside the hero.
    const hero = await box('#hero');
    const title = await box('#hero .slide.on h2');
    const eyebrow = await box('#hero .slide.on .eyebrow');
    assert.ok(title.lines <= 2.05 && title.cut, `hero title ${JSON.stringify(title)}`);
    assert.ok(eyebrow.top >= hero.top + 8, `eyebrow ${eyebrow.top} inside the hero from ${hero.top}`);
    // One line in the account button, cut with an ellipsis, inside the window.
    const account = await box('#account');
    const name = await box('#account > span:last-child');
    assert.equal(account.height, 36);
    assert.ok(name.height < 24 && name.cut, `account name ${JSON.stringify(name)}`);
    assert.ok(account.right <= width - 16 + 0.5, `account ends at ${account.right}`);
    await screenshot(page, `layout-store-${width}`);

    // The Library tab keeps its width and the search field its place whatever the pill shows.
    const before = [await box('.tab[data-tab="library"]'), await box('.search')];
    await page.evaluate(() => window.__stub.emit('updates://available', [{ slug: 'lanternfall', build: 2, to: '1.3.0' }]));
    await until(page, () => !document.querySelector('#upd-count').hidden, null, 'the pill');
    const after = [await box('.tab[data-tab="library"]'), await box('.search')];
    assert.deepEqual(after.map((b) => [b.left, b.width]), before.map((b) => [b.left, b.width]));
    const pill = await box('#upd-count');
    assert.ok(pill.right <= after[1].left, 'the pill stays clear of the search field');

    await page.evaluate(() => go('game', { slug: 'lanternfall' }));
    await until(page, () => document.querySelector('#v-game .prose'), null, 'the game page');
    const gameTitle = await box('#v-game .gd-head h1');
    const back = await box('#v-game .back');
    assert.ok(gameTitle.lines <= 2.05 && gameTitle.cut, `game title ${JSON.stringify(gameTitle)}`);
    assert.ok(gameTitle.top >= back.bottom, 'the title stays below the Back button');
    await screenshot(page, `layout-game-${width}`);

    await page.evaluate(() => go('library'));
    await until(page, () => document.querySelector('#lib-main .lib-stats'), null, 'the library');
    const libTitle = await box('#lib-main .gd-head h1');
    const libHero = await box('#lib-main .gd-hero');
    assert.ok(libTitle.lines <= 2.05 && libTitle.cut && libTitle.top >= libHero.top, `library title ${JSON.stringify(libTitle)}`);
    // The offered version follows the installed one on its line, in the accent.
    const offered = await page.evaluate(() => {
      const span = document.querySelector('#lib-main .lib-stats .mixed');
      const value = span.parentElement.getBoundingClientRect();
      return { display: getComputedStyle(span).display, color: getComputedStyle(span).color, text: span.textContent, oneLine: value.height < 26 };
    });
    assert.deepEqual(offered, { display: 'inline', color: 'rgb(255, 181, 71)', text: '1.3.0', oneLine: true });
    await screenshot(page, `layout-library-${width}`);
    await close();
  });
}
