'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { sampleWorld, openPage, closeEnvironment, until, turns } = require('../support/harness');

test.after(closeEnvironment);

const EVIL = `"'><img src=x onerror="window.pwned=1"><script>window.pwned=2</script><svg onload="window.pwned=3">`;

// A store whose every text holds markup.
const hostileWorld = () => {
  const world = sampleWorld();
  const poison = (game) => ({
    ...game,
    slug: game.slug,
    title: game.title + EVIL,
    tagline: EVIL,
    accent: `#fff;background:url(x)${EVIL}`,
    cover_url: `fixture://img/none${EVIL}`,
    header_url: `javascript:alert(1)${EVIL}`,
    creator: { display_name: EVIL, verified: true },
    platforms: [EVIL, 'linux'],
    rating: { total: EVIL, positive: EVIL, percent: EVIL },
    latest_version: EVIL,
    tags: [EVIL, 'Puzzle'],
    engine: EVIL,
    controls: EVIL,
    ai_tools: [EVIL],
    url: `javascript:alert(1)//${EVIL}`,
    website: EVIL,
    github_repo: EVIL,
    updated_at: EVIL,
    downloads: EVIL,
    screenshots: [EVIL, `https://x.test/${EVIL}`],
    description_html: `<p onclick="window.pwned=4" style="color:red" id="main" class="x">Hi<a href="javascript:window.pwned=5">js</a><a href=" data:text/html,x">data</a><a href="https://ok.test/" onmouseover="window.pwned=6">ok</a></p>${EVIL}<iframe src="https://x.test"></iframe><object data="x"></object><form action="https://x.test"><input name="q"><button>go</button></form><math><mi xlink:href="javascript:alert(1)">m</mi></math><svg><script>window.pwned=7</script></svg><style>body{display:none}</style><img src="https://img.test/a.png" srcset="x 1x" onerror="window.pwned=8"><video src="https://x.test/v.mp4"></video><details open><summary>More</summary><noscript><img src=x onerror="window.pwned=9"></noscript>text</details><template><img src=x onerror="window.pwned=10"></template><a href="https://ok.test/" target="_blank" name="n">t</a>`,
    releases: [{ version: EVIL, channel: EVIL, released_at: EVIL, notes_html: `<b>ok</b><img src=x onerror="window.pwned=11">` }],
  });
  for (const key of ['featured', 'new', 'updated', 'popular', 'browser']) world.home[key] = world.home[key].map(poison);
  world.home.announcement = EVIL;
  world.home.tags = world.home.tags.map((t) => ({ tag: t.tag + EVIL, count: EVIL }));
  world.catalog = world.catalog.map(poison);
  for (const slug of Object.keys(world.games)) world.games[slug] = { ...poison(world.games[slug]), _dl: { build: { size: EVIL }, web: null, android: null } };
  world.boot.user = { display_name: EVIL, username: EVIL, avatar_url: EVIL, role: EVIL };
  world.boot.installed = [{ slug: 'lanternfall', title: EVIL, version: EVIL, size: 1, dir: EVIL, installed_at: EVIL }];
  world.boot.downloads = [{ slug: 'paper-comets', title: EVIL, version: EVIL, phase: 'downloading', downloaded: 1, total: 3, bps: 1, error: EVIL, update: false }];
  world.boot.updates = [{ slug: 'lanternfall', to: EVIL, notes_md: EVIL }];
  return world;
};

const injected = (page) => page.evaluate(() => ({
  pwned: window.pwned || 0,
  images: document.querySelectorAll('img[src="x"], img[onerror], [onclick], [onload], [onmouseover]').length,
  scripts: document.querySelectorAll('body script, body iframe, body object, body style, main form:not(#api-form), main input:not(#lib-q):not([name="api"]):not([data-change="auto-update"]), main svg:not(.i):not(.pi)').length,
  styled: Array.from(document.querySelectorAll('[style]')).filter((e) => !/^(--acc: #[0-9a-f]{3,8}|width: [\d.]+%;?|text-align: center; margin-bottom: 0)$/.test(e.getAttribute('style'))).map((e) => e.getAttribute('style')),
}));

test('a hostile store injects nothing into any view', async () => {
  const { page, close } = await openPage(hostileWorld());
  const url = page.url();
  await until(page, () => document.querySelector('#hero'), null, 'the store');
  assert.match(await page.textContent('#v-store .notice'), /<script>/);
  assert.deepEqual(await injected(page), { pwned: 0, images: 0, scripts: 0, styled: [] });
  await page.click('.chips .chip[data-act="browse-sort"]');
  await until(page, () => document.querySelectorAll('#v-browse .card').length, null, 'the catalog');
  assert.deepEqual(await injected(page), { pwned: 0, images: 0, scripts: 0, styled: [] });
  await page.evaluate(() => go('game', { slug: 'lanternfall' }));
  await until(page, () => document.querySelector('#v-game .prose'), null, 'the game');
  assert.deepEqual(await injected(page), { pwned: 0, images: 0, scripts: 0, styled: [] });
  // The page's own load and error marks are the only classes an image may get.
  const prose = (await page.innerHTML('#v-game .prose')).replace(/ class="(ld|broken)"/g, '');
  assert.ok(prose.includes('<a href="https://ok.test/">ok</a>'), prose);
  assert.ok(prose.includes('<img src="https://img.test/a.png" loading="lazy" decoding="async">'), prose);
  assert.ok(!/javascript:|data:|style=|class=|id=|name=|target=|<iframe|<object|<form|<input|<button|<math|<svg|<video|<noscript|<template/i.test(prose), prose);
  await page.click('#v-game .prose >> text=js');
  await page.click('#v-game .prose >> text=data');
  await page.click('.links button >> nth=0');
  await page.click('.shot-main');
  await page.keyboard.press('ArrowRight');
  // The viewer's next picture has arrived or failed: what it could run would have run by now.
  await until(page, () => !document.querySelector('#lightbox').hidden && [...document.querySelectorAll('#lightbox img')].every((img) => img.complete), null, 'the next picture');
  await turns(page);
  assert.deepEqual(await injected(page), { pwned: 0, images: 0, scripts: 0, styled: [] });
  // Only the store's own link, as written, reaches the launcher, which refuses what is not a web link.
  assert.deepEqual(await page.evaluate(() => window.__stub.callsOf('open_external').map((a) => a.url)), [`javascript:alert(1)//${'"\'><img src=x onerror="window.pwned=1"><script>window.pwned=2</script><svg onload="window.pwned=3">'}`]);
  assert.equal(page.url(), url, 'no navigation');
  await close();
});

test('the sanitiser against a hostile corpus', async () => {
  const { page, close } = await openPage(sampleWorld());
  await until(page, () => S.boot, null, 'the snapshot');
  const corpus = [
    ['<p>a<script>alert(1)</script>b</p>', '<p>ab</p>'],
    ['<style>p{}</style><p style="x" class="c" id="i" name="n">t</p>', '<p>t</p>'],
    ['<a href="JAVASCRIPT:alert(1)">x</a>', '<a>x</a>'],
    ['<a href="  https://a.test/x ">x</a>', '<a href="https://a.test/x">x</a>'],
    ['<a href="/relative">x</a><a href="mailto:a@b">y</a>', '<a>x</a><a>y</a>'],
    ['<img src="http://a.test/i.png" alt="a" title="t" width="5" height="6" onerror="x">', '<img src="http://a.test/i.png" alt="a" title="t" width="5" height="6" loading="lazy" decoding="async">'],
    ['<img src="data:image/png;base64,AAAA">', '<img loading="lazy" decoding="async">'],
    ['<svg><a href="https://a.test">x</a><script>1</script></svg>t', 't'],
    ['<math><mtext><img src=x onerror=alert(1)></mtext></math>', ''],
    ['<form><input value=1><button>b</button>txt</form>', ''],
    ['<section><h2 onclick=1>T</h2><font color=red>f</font></section>', '<h2>T</h2>f'],
    ['<table><tr><td colspan=2 style=x>c</td></tr></table>', '<table><tbody><tr><td>c</td></tr></tbody></table>'],
    ['<details open><summary>s</summary>b</details>', '<details><summary>s</summary>b</details>'],
    ['<noscript><p title="</noscript><img src=x onerror=alert(1)>"></p></noscript>', ''],
    ['<!-- c --><p>x</p><![CDATA[y]]>', '<p>x</p>'],
    ['<iframe srcdoc="<script>1</script>"></iframe><embed src=x><object data=x></object>', ''],
    ['<video src="https://a.test/v"><source src="https://a.test/s"></video><audio src=x></audio>', ''],
    ['<a href="https://a.test" target="_blank" rel="opener" ping="https://x">l</a>', '<a href="https://a.test">l</a>'],
    ['<p title="&quot;><img src=x>">q</p>', /^<p title="&quot;(>|&gt;)(<|&lt;)img src=x(>|&gt;)">q<\/p>$/],
    ['<base href="https://evil.test/"><meta http-equiv="refresh" content="0;url=https://x"><link rel=stylesheet href=x>', ''],
    ['<xmp><img src=x onerror=1></xmp><textarea><img src=x></textarea>', ''],
    ['<p>&lt;script&gt;</p>', '<p>&lt;script&gt;</p>'],
    ['<p>turn onload=on</p><p title="x onclick=y">t</p>', '<p>turn onload=on</p><p title="x data-x-onclick=y">t</p>'],
    ['<img src="https://a.test/i.png"onerror=alert(1)><p/onclick=1>', '<img src="https://a.test/i.png" loading="lazy" decoding="async"><p></p>'],
  ];
  const results = await page.evaluate((inputs) => inputs.map((input) => String(sanitize(input))), corpus.map(([input]) => input));
  const wrong = corpus.filter(([, want], i) => (want instanceof RegExp ? !want.test(results[i]) : results[i] !== want))
    .map(([input], i) => `${input} -> ${results[corpus.findIndex((c) => c[0] === input)]}`);
  assert.deepEqual(wrong, []);
  await close();
});

test('names, codes, paths, error texts and notes of the second half stay text', async () => {
  const world = hostileWorld();
  world.boot.updates = [{ slug: 'lanternfall', to: EVIL, notes_md: EVIL }];
  const { page, close } = await openPage(world, {
    prepare: (evil) => {
      const stub = window.__stub;
      stub.answer('auth_device_start', { user_code: evil, verification_uri_complete: evil });
      stub.fail('verify_game', { code: 'io', message: evil, status: 0 });
      stub.answer('library_set', null);
    },
    prepareArg: EVIL,
  });
  const clean = { pwned: 0, images: 0, scripts: 0, styled: [] };
  await until(page, () => S.boot, null, 'the snapshot');
  await page.click('.tab[data-tab="library"]');
  await until(page, () => document.querySelector('#lib-main h1'), null, 'the library');
  await page.click('#lib-list .lib-item[data-slug="lanternfall"]');
  assert.match(await page.textContent('#lib-main .notes'), /<script>/);
  await page.click('#lib-main [data-act="verify"]');
  await until(page, () => document.querySelector('.toast.err'), null, 'the verify failure');
  await page.click('#dl-btn');
  await until(page, () => !document.querySelector('#dlpanel').hidden, null, 'the panel');
  assert.deepEqual(await injected(page), clean);
  await page.click('#account');
  await until(page, () => !document.querySelector('#menu').hidden, null, 'the menu');
  assert.deepEqual(await injected(page), clean);
  await page.evaluate(() => go('settings'));
  assert.deepEqual(await injected(page), clean);
  await page.evaluate(() => openSignIn());
  await page.click('[data-act="device-login"]');
  await until(page, () => document.querySelector('#signin-card .code'), null, 'the code');
  assert.equal(await page.textContent('#signin-card .code'), EVIL);
  // The verify failure's toast may have left by now: the events' own toast is the one not marked.
  await page.evaluate(() => document.querySelectorAll('#toasts .toast').forEach((t) => { t.dataset.old = ''; }));
  await page.evaluate((evil) => {
    window.__stub.emit('auth://device', { error: evil, message: evil });
    window.__stub.emit('launcher://update', { version: evil, notes: evil });
    window.__stub.emit('dl://progress', { slug: 'x', title: evil, version: evil, phase: 'error', downloaded: 0, total: 0, bps: 0, error: evil, update: false });
  }, EVIL);
  await until(page, () => !document.querySelector('#banner').hidden && document.querySelector('.toast.err:not([data-old])')
    && document.querySelector('#signin-card h2')?.textContent === "Sign-in didn't finish", null, 'the events');
  assert.deepEqual(await injected(page), clean);
  await close();
});
