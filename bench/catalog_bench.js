#!/usr/bin/env node
// Catalog growth in the page: the cost of a next page on a grid of about 2,000 cards, and the frame
// time of scrolling that grid against a grid of 30 cards. Headless Chromium (painting on the CPU)
// with the page and the stub bridge of the page's scenarios, over a generated 2,000-game store.
//
// Usage: catalog_bench.js [rounds, default 5]
//
// Next page: script time (the devtools ScriptDuration metric) from the catalog's answer until two
// frames later, median of the rounds, each on a grid of about 2,000 cards. The baseline is the
// whole grid painted again, as a next page did before it added its cards, in the same rounds.
// Scroll: the view scrolled 40 px per frame for 120 frames; frame time is the interval between the
// frames the page is shown, as the user sees it: the mean (dropped frames count in full), with its
// median and 90th percentile. Goal: at 2,000 cards at most 1.2 times that at 30. An extra row gives
// the frames' work: the median of the main thread's (BeginMainFrame in the trace) plus the raster
// work per frame.
// Needs playwright-core in ui/test (scripts/setup-deps.sh) and Debian's chromium.
'use strict';

const os = require('node:os');
const path = require('node:path');
const { sampleWorld, openPage, closeEnvironment, until } = require(path.join(__dirname, '../ui/test/support/harness'));

const rounds = Number(process.argv[2]) || 5;
const PAGE = 30;
const GRID = 2000;

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

// Above this 1-minute load average a timing is not trusted to meet or miss its goal.
const QUIET_LOAD = 2;
let highestLoad = 0;
const noteLoad = () => { highestLoad = Math.max(highestLoad, os.loadavg()[0]); };
const scored = (met) => (highestLoad > QUIET_LOAD ? `unscored (load ${highestLoad.toFixed(1)})` : met ? 'yes' : 'no');

const row = (benchmark, ours, baseline, ratio, goal, met) =>
  console.log(['bench-row', benchmark, ours, baseline, ratio.toFixed(2), goal, met].join('\t'));

// A store of `count` games made from the sample's, each with its own slug, title and colour.
const generatedWorld = (count) => {
  const world = sampleWorld();
  const sample = world.catalog;
  world.catalog = Array.from({ length: count }, (_, i) => {
    const game = sample[i % sample.length];
    const hue = (i * 47) % 360;
    return { ...game, slug: `${game.slug}-${i}`, title: `${game.title} ${i + 1}`, accent: `#${((hue * 7919) % 0xffffff).toString(16).padStart(6, '0')}` };
  });
  world.pageSize = PAGE;
  return world;
};

const metric = async (cdp, name) => {
  const { metrics } = await cdp.send('Performance.getMetrics');
  return metrics.find((m) => m.name === name).value * 1000;
};

// Opens the catalog and lets it grow page by page to at least `cards` cards, the way the user does:
// scrolled to the end, where the next page is asked for. The covers passed on the way load, as the
// first page's have when its 30 cards are scrolled.
const growCatalog = async (page, cards) => {
  await page.evaluate(() => go('browse'));
  await until(page, () => document.querySelectorAll('#v-browse .card').length > 0, null, 'the first page');
  await page.evaluate(async (target) => {
    const view = document.querySelector('#v-browse');
    const pause = () => new Promise((done) => setTimeout(done, 0));
    while (document.querySelectorAll('#v-browse .card').length < target && S.browse.page < S.browse.pages) {
      const had = S.browse.page;
      view.scrollTop = view.scrollHeight;
      const asked = performance.now();
      while ((S.browse.page === had || S.browse.loading) && performance.now() - asked < 5000) await pause();
      if (S.browse.page === had) throw new Error(`no next page after page ${had}`);
      // A new chunk has its size from the next frame on.
      await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    }
    const covers = [...view.querySelectorAll('.card img')];
    const start = performance.now();
    while (covers.some((cover) => !cover.complete) && performance.now() - start < 20000) await pause();
  }, cards);
  return page.evaluate(() => document.querySelectorAll('#v-browse .card').length);
};

const frames = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));

// Script time of one next page: from the held answer's release to two frames later.
const nextPageScript = async (page, cdp) => {
  await page.evaluate(() => {
    window.__stub.defer('api_catalog');
    loadBrowse(false);
  });
  await until(page, () => window.__stub.held('api_catalog').length === 1, null, 'the next page asked');
  const before = await metric(cdp, 'ScriptDuration');
  const renderBefore = (await metric(cdp, 'LayoutDuration')) + (await metric(cdp, 'RecalcStyleDuration'));
  await page.evaluate(async () => {
    const stub = window.__stub;
    const args = stub.held('api_catalog')[0];
    const all = stub.world.catalog;
    const size = stub.world.pageSize;
    stub.release('api_catalog', { games: all.slice((args.page - 1) * size, args.page * size), page: args.page, pages: Math.ceil(all.length / size), total: all.length });
    while (S.browse.loading) await new Promise((done) => setTimeout(done, 0));
    await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  });
  const after = await metric(cdp, 'ScriptDuration');
  const renderAfter = (await metric(cdp, 'LayoutDuration')) + (await metric(cdp, 'RecalcStyleDuration'));
  await page.evaluate(() => delete window.__stub.handlers.api_catalog);
  await page.evaluate(() => window.__stub.on('api_catalog', window.__catalogHandler));
  console.log(`  next page: script ${(after - before).toFixed(1)} ms, style and layout ${(renderAfter - renderBefore).toFixed(1)} ms`);
  return after - before;
};

// Script time of painting the whole grid again, as every next page did before.
const wholeGridScript = async (page, cdp) => {
  const before = await metric(cdp, 'ScriptDuration');
  await page.evaluate(async () => {
    renderBrowse();
    await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  });
  return (await metric(cdp, 'ScriptDuration')) - before;
};

// Scrolls the catalog 40 px a frame and reads the frames' work from a trace.
const scrollFrames = async (browser, page) => {
  await page.evaluate(() => { document.querySelector('#v-browse').scrollTop = 0; });
  await page.evaluate(frames);
  await browser.startTracing(page, { categories: ['cc', 'disabled-by-default-devtools.timeline', 'devtools.timeline'] });
  const intervals = await page.evaluate(() => new Promise((done) => {
    const view = document.querySelector('#v-browse');
    const times = [];
    const step = (time) => {
      times.push(time);
      if (times.length > 120) {
        done(times.slice(1).map((t, i) => t - times[i]));
        return;
      }
      // Back to the top before the end: the frames keep scrolling through cards.
      view.scrollTop = view.scrollTop + 40 >= view.scrollHeight - view.clientHeight ? 0 : view.scrollTop + 40;
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  }));
  const trace = JSON.parse((await browser.stopTracing()).toString('utf8'));
  const events = trace.traceEvents || trace;
  const mainFrames = events.filter((e) => e.name === 'ProxyMain::BeginMainFrame' && e.ph === 'X').map((e) => e.dur / 1000);
  const raster = events.filter((e) => (e.name === 'RasterTask' || e.name === 'TileManager::FlushAndIssueSignals') && e.ph === 'X').reduce((sum, e) => sum + e.dur / 1000, 0);
  const main = median(mainFrames);
  const rasterPerFrame = raster / Math.max(1, mainFrames.length);
  const sorted = [...intervals].sort((a, b) => a - b);
  return {
    frame: main + rasterPerFrame, main, raster: rasterPerFrame, mainFrames: mainFrames.length,
    interval: intervals.reduce((sum, v) => sum + v, 0) / intervals.length, medianInterval: median(intervals),
    p90Interval: sorted[Math.floor(sorted.length * 0.9)],
  };
};

const describe = (scroll) => `interval ${scroll.interval.toFixed(1)} ms (median ${scroll.medianInterval.toFixed(1)}, 90th ${scroll.p90Interval.toFixed(1)}); `
  + `frame work ${scroll.frame.toFixed(2)} ms (main ${scroll.main.toFixed(2)}, raster ${scroll.raster.toFixed(2)}) over ${scroll.mainFrames} frames`;

const main = async () => {
  noteLoad();
  const world = generatedWorld(GRID + PAGE * rounds);
  const { page, close } = await openPage(world, { width: 1280, height: 800 });
  const browser = page.context().browser();
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  await until(page, () => document.querySelector('#hero'), null, 'the store');
  await page.evaluate(() => { window.__catalogHandler = window.__stub.handlers.api_catalog; });

  // Scroll at 30 cards first: the first page alone.
  world.catalog = world.catalog.slice(0, PAGE);
  await page.evaluate((n) => { window.__stub.world.catalog = window.__stub.world.catalog.slice(0, n); }, PAGE);
  await growCatalog(page, PAGE);
  const small = await scrollFrames(browser, page);
  console.log(`30 cards: ${describe(small)}`);

  await close();
  const full = generatedWorld(GRID + PAGE * rounds);
  const opened = await openPage(full, { width: 1280, height: 800 });
  const page2 = opened.page;
  const browser2 = page2.context().browser();
  const cdp2 = await page2.context().newCDPSession(page2);
  await cdp2.send('Performance.enable');
  await until(page2, () => document.querySelector('#hero'), null, 'the store');
  await page2.evaluate(() => { window.__catalogHandler = window.__stub.handlers.api_catalog; });
  const grown = await growCatalog(page2, GRID - PAGE);
  console.log(`grid grown to ${grown} cards`);

  // Scrolled before the rounds below: painting the whole grid again would leave thousands of fresh
  // images loading during the frames.
  noteLoad();
  const large = await scrollFrames(browser2, page2);

  // Paired rounds on the same grid, each side going first in turn.
  noteLoad();
  const appends = [];
  const wholes = [];
  for (let i = 0; i < rounds; i++) {
    noteLoad();
    if (i % 2 === 0) {
      appends.push(await nextPageScript(page2, cdp2));
      wholes.push(await wholeGridScript(page2, cdp2));
    } else {
      wholes.push(await wholeGridScript(page2, cdp2));
      appends.push(await nextPageScript(page2, cdp2));
    }
  }
  const cards = await page2.evaluate(() => document.querySelectorAll('#v-browse .card').length);
  const scrolled = grown;
  console.log(`next page (ms of script): ${appends.map((v) => v.toFixed(1)).join(' ')}; whole grid: ${wholes.map((v) => v.toFixed(1)).join(' ')}; ${cards} cards`);
  const append = median(appends);
  const whole = median(wholes);
  const pairedRatio = median(appends.map((value, i) => value / wholes[i]));
  row(`next catalog page on a ${cards}-card grid, script (median of ${rounds} paired rounds)`, `${append.toFixed(1)} ms`, `whole grid painted again: ${whole.toFixed(1)} ms`,
    pairedRatio, '<= 16 ms', scored(append <= 16));

  console.log(`${scrolled} cards: ${describe(large)}`);
  const ratio = large.interval / small.interval;
  row(`scroll frame interval at ${scrolled} cards (median ${large.medianInterval.toFixed(1)}, 90th ${large.p90Interval.toFixed(1)} ms)`, `${large.interval.toFixed(1)} ms`,
    `30 cards: ${small.interval.toFixed(1)} ms`, ratio, '<= 1.2x', scored(ratio <= 1.2));
  const work = large.frame / small.frame;
  row(`scroll frame work at ${scrolled} cards (main ${large.main.toFixed(2)}, raster ${large.raster.toFixed(2)} ms)`, `${large.frame.toFixed(2)} ms`,
    `30 cards: ${small.frame.toFixed(2)} ms`, work, 'extra', '-');
  await opened.close();
};

main().then(closeEnvironment, async (error) => {
  console.error(error);
  await closeEnvironment();
  process.exit(1);
});
