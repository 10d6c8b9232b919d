'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { sampleWorld, openPage, closeEnvironment, screenshot, until } = require('../support/harness');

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
  assert.match(await page.textContent('.facts'), /Version1\.2\.0/);
  assert.equal(await page.isVisible('[title="Verified creator"]'), true);
  await page.waitForTimeout(400);
  await screenshot(page, 'game');
  await page.setViewportSize({ width: 1100, height: 800 });
  await page.waitForTimeout(200);
  const columns = await page.evaluate(() => getComputedStyle(document.querySelector('.gd-body')).gridTemplateColumns.split(' ').length);
  assert.equal(columns, 1, 'one column at 1100 px');
  await screenshot(page, 'game-1100');
  await page.setViewportSize({ width: 1101, height: 800 });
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

test('screenshots, the lightbox and its keys', async () => {
  const world = sampleWorld();
  world.games.lanternfall.screenshots = ['fixture://img/lanternfall-shot-1.svg', 'fixture://img/lanternfall-shot-2.svg', 'fixture://img/lanternfall-header.svg'];
  const { page, close } = await openPage(world);
  await until(page, () => document.querySelector('#hero'), null, 'the store');
  await page.evaluate(() => window.__stub.emit('deeplink', { action: 'game', slug: 'lanternfall' }));
  await until(page, () => document.querySelector('#v-game .thumbs'), null, 'the screenshots');
  await page.click('.thumbs button[data-i="2"]');
  assert.equal(await page.getAttribute('.shot-main', 'data-i'), '2');
  assert.equal(await page.getAttribute('#shot-main', 'src'), await page.evaluate(() => img('fixture://img/lanternfall-header.svg')));
  await page.click('.shot-main');
  await until(page, () => !document.querySelector('#lightbox').hidden, null, 'the lightbox');
  assert.equal(await page.getAttribute('#lightbox', 'data-i'), '2');
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.getAttribute('#lightbox', 'data-i'), '0', 'wraps to the first');
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await page.getAttribute('#lightbox', 'data-i'), '1');
  await page.evaluate(() => openLightbox(-1));
  assert.equal(await page.getAttribute('#lightbox', 'data-i'), '2', '-1 is the last');
  await page.waitForTimeout(200);
  await screenshot(page, 'lightbox');
  await page.keyboard.press('Escape');
  assert.equal(await page.isHidden('#lightbox'), true);
  assert.equal(await page.evaluate(() => S.view), 'game', 'Escape closed the lightbox only');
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
  await page.waitForTimeout(200);
  assert.deepEqual(await page.evaluate(() => window.__stub.callsOf('open_external')), [
    // As written in the store's text: the launcher checks it, the page does not rewrite it.
    { url: link },
    { url: 'https://tolvane.games/games/lanternfall' },
  ]);
  assert.equal(page.url(), url);
  await close();
});
