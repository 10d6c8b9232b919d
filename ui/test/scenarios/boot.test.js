'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { sampleWorld, openPage, closeEnvironment, settle, screenshot, pngPixel, until, stopClock } = require('../support/harness');

test.after(closeEnvironment);

test('boot paints the cached store first, then the fresh one, with badges', async () => {
  const world = sampleWorld();
  world.boot.fixtures = true;
  world.boot.cache.home = { ...world.home, announcement: 'Cached announcement' };
  world.boot.installed = [{ slug: 'lanternfall', title: 'Lanternfall', version: '1.1.0', size: 809, dir: '/g/lanternfall', installed_at: '2024-01-01T00:00:00Z' },
    { slug: 'ember-and-ash', title: 'Ember and Ash', version: '1.0.0', size: 1, dir: '/g/ember', installed_at: '2024-01-01T00:00:00Z' }];
  world.boot.updates = [{ slug: 'lanternfall', build: 1, to: '1.2.0' }, { slug: 'not-installed', build: 2, to: '9' }];
  world.boot.running = ['hollow-gate'];
  world.boot.downloads = [{ slug: 'paper-comets', title: 'Paper Comets', version: '1', phase: 'downloading', downloaded: 10, total: 100, bps: 5, error: null, update: false }];
  const { page, close } = await openPage(world, { prepare: () => window.__stub.defer('api_home') });
  await until(page, () => document.querySelector('#v-store .notice'), null, 'the cached store');
  assert.equal(await page.textContent('#v-store .notice'), 'Cached announcement');
  assert.equal(await page.evaluate(() => document.body.classList.contains('fixtures')), true);
  assert.equal(await page.textContent('#upd-count'), '1');
  const badge = (slug) => page.evaluate((s) => {
    const slot = document.querySelector(`.badge-slot[data-slug="${s}"]`);
    return slot ? slot.textContent : null;
  }, slug);
  assert.equal(await badge('lanternfall'), 'Update');
  assert.equal(await badge('ember-and-ash'), 'Installed');
  assert.equal(await badge('hollow-gate'), 'Running');
  assert.equal(await badge('paper-comets'), 'Downloading');
  // Offline mode times both moments; the cached store is already content.
  for (const moment of ['first paint', 'content painted']) {
    await until(page, (m) => window.__stub.logs.some((line) => new RegExp(`^${m} \\d+ms after navigation start$`).test(line)), moment, `${moment} log`);
  }
  await page.evaluate(() => window.__stub.release('api_home', window.__stub.world.home));
  await until(page, () => !document.querySelector('#v-store .notice') || document.querySelector('#v-store .notice').textContent !== 'Cached announcement', null, 'the fresh store');
  assert.equal(await page.locator('#hero .slide').count(), 5);
  assert.equal(await page.locator('#hero .dots button').count(), 5);
  await close();
});

test('screenshots of the store with the page background', async () => {
  const world = sampleWorld();
  const { page, close } = await openPage(world);
  await until(page, () => document.querySelector('#hero .slide.on img.ld'), null, 'store images');
  const png = await screenshot(page, 'store');
  assert.deepEqual(pngPixel(png, 2, 795), [10, 12, 16]);
  await close();
});

test('painted in software, the skeleton and the hero keep still; otherwise they move', async () => {
  const running = (page, selector) => page.evaluate((s) => document.getAnimations()
    .filter((a) => a.playState === 'running' && a.effect.target.matches(s))
    .map((a) => a.transitionProperty || a.animationName), selector);
  for (const painting of ['software', null]) {
    const world = sampleWorld();
    // The shell marks the root at the document's start, as this init script does.
    const { page, close } = await openPage(world, {
      prepare: (mark) => {
        window.__stub.defer('api_home');
        const root = () => { document.documentElement.dataset.painting = mark; };
        if (mark && document.documentElement) root();
        else if (mark) document.addEventListener('readystatechange', root, { once: true });
      },
      prepareArg: painting,
    });
    await until(page, () => document.querySelector('#v-store .sk'), null, 'the skeleton');
    const shimmer = await running(page, '.sk');
    if (painting) assert.deepEqual(shimmer, []);
    else assert.ok(shimmer.length > 0 && shimmer.every((name) => name === 'shimmer'), String(shimmer));
    await page.evaluate(() => window.__stub.release('api_home', window.__stub.world.home));
    await until(page, () => document.querySelector('#hero .slide.on'), null, 'the hero');
    // Back to a slide whose image has loaded (a fresh image fades in once as it arrives).
    await until(page, () => document.querySelector('#hero .slide.on img.ld'), null, 'the first slide image');
    await page.click('#hero .dots button:nth-child(2)');
    await until(page, () => document.querySelector('#hero .slide.on img.ld'), null, 'the second slide image');
    // The step to the second slide has ended, so whatever moves next comes from the step back.
    await settle(page);
    // The transitions the step back starts, as the engine reports them: a short one may have ended
    // before a starved test looks.
    await page.evaluate(() => {
      window.started = [];
      document.addEventListener('transitionrun', (e) => { if (e.target.closest('#hero')) window.started.push(e.propertyName); }, true);
    });
    await page.click('#hero .dots button:nth-child(1)');
    if (painting) {
      // A transition the change started is reported at the frame after the one that styled it.
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(done)))));
      const hero = [...await running(page, '#hero, #hero *'), ...await page.evaluate(() => window.started)];
      assert.deepEqual(hero, [], 'the slide changes at once and its image keeps still');
    } else {
      await until(page, () => window.started.includes('transform') && window.started.includes('opacity'), null, 'the hero\'s moves');
    }
    await close();
  }
});

test('the hero waits under the pointer, and rotates again and hides its arrows once the window was hidden, left or blurred', async () => {
  const { page, close } = await openPage(sampleWorld());
  await until(page, () => document.querySelector('#hero .slide.on'), null, 'the hero');
  // The rotation's timer from before the fake clock is a real one, which the fake clock cannot clear: it
  // goes first. The fake clock then stands still but for the test's own steps.
  await page.evaluate(() => clearInterval(heroTimer));
  await stopClock(page);
  await page.evaluate(() => startHero(heroCount));
  const box = await page.locator('#hero').boundingBox();
  // The ways a pointer stops resting on the hero without the page seeing it move away; under
  // Chromium, as under WebKitGTK after a minimise, the hero keeps its :hover all along.
  const gone = {
    hidden: () => {
      for (const hidden of [true, false]) {
        Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
        document.dispatchEvent(new Event('visibilitychange'));
      }
    },
    left: () => document.documentElement.dispatchEvent(new PointerEvent('pointerleave')),
    blurred: () => window.dispatchEvent(new Event('blur')),
  };
  // Judged once their fade has ended.
  const arrowsShown = () => page.evaluate(() => [...document.querySelectorAll('#hero .hero-nav')].every((arrow) => {
    arrow.getAnimations().forEach((fade) => fade.finish());
    return getComputedStyle(arrow).opacity === '1';
  }));
  for (const [name, away] of Object.entries(gone)) {
    await page.mouse.move(box.x + box.width / 2 + 40, box.y + 30);
    await page.mouse.move(box.x + box.width / 2, box.y + 30);
    const before = await page.evaluate(() => heroIndex);
    await page.clock.runFor(15000);
    assert.equal(await page.evaluate(() => heroIndex), before, `${name}: paused under the pointer`);
    assert.equal(await arrowsShown(), true, `${name}: the arrows under the pointer`);
    await page.evaluate(`(${away})()`);
    assert.equal(await page.evaluate(() => document.querySelector('#hero').matches(':hover')), true, `${name}: still :hover`);
    assert.equal(await arrowsShown(), false, `${name}: the arrows hide with the pointer gone`);
    await page.clock.runFor(7001);
    assert.equal(await page.evaluate(() => heroIndex), (before + 1) % 5, `${name}: rotates again`);
  }
  await page.clock.resume();
  await close();
});

test('at the narrowest window: the name clear of the tabs, a long toast title in two lines, dots easy to hit', async () => {
  const { page, close } = await openPage(sampleWorld(), { width: 960, height: 600 });
  await until(page, () => document.querySelector('#hero .dots'), null, 'the store');
  // The rotation stops, its last step's bar ends its move, and the fake clock then stands still: the
  // slide a click shows stays shown however long a starved browser takes.
  await page.evaluate(() => clearInterval(heroTimer));
  await settle(page);
  await stopClock(page);
  const [brand, tabs] = await page.evaluate(() => ['.brand span', '.tabs'].map((s) => document.querySelector(s).getBoundingClientRect().toJSON()));
  assert.ok(brand.right <= tabs.left, `the name ends at ${brand.right}, the tabs start at ${tabs.left}`);
  // The shown slide's bar is the long one, whichever slide the rotation had come to.
  const dots = await page.evaluate(() => Array.from(document.querySelectorAll('#hero .dots button'), (dot) => {
    const box = dot.getBoundingClientRect();
    const bar = getComputedStyle(dot, '::before');
    return [box.width >= 24 && box.height >= 24, bar.width === (dot.matches('.on') ? '36px' : '22px'), bar.height];
  }));
  assert.deepEqual(dots, Array(5).fill([true, true, '4px']), 'a 24 px target around each bar as it was');
  // The bars keep their place: 24 px from the hero's corner.
  const corner = await page.evaluate(() => {
    const hero = document.querySelector('#hero').getBoundingClientRect();
    const last = document.querySelector('#hero .dots button:last-child').getBoundingClientRect();
    return [Math.round(hero.right - (last.right - 3)), Math.round(hero.bottom - (last.top + 12 + 2))];
  });
  assert.deepEqual(corner, [24, 24]);
  await page.click('#hero .dots button:nth-child(3)', { position: { x: 14, y: 2 } });
  assert.equal(await page.evaluate(() => heroIndex), 2, 'a click beside the bar hits its dot');
  // Frames and the toast's timers run again.
  await page.clock.resume();
  await page.evaluate(() => toast('A'.repeat(40) + ' ' + 'very long game title '.repeat(3) + 'B'.repeat(5), 'Version 1.0.0', '', { label: 'Play', fn: () => {} }));
  const lines = await page.evaluate(() => {
    const title = document.querySelector('.toast .tx b');
    return Math.round(title.getBoundingClientRect().height / parseFloat(getComputedStyle(title).lineHeight));
  });
  assert.equal(lines, 2);
  await screenshot(page, 'store-960');
  await close();
});
