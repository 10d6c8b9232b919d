'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { sampleWorld, openPage, closeEnvironment, screenshot, until } = require('../support/harness');

test.after(closeEnvironment);

const settingsAnswer = () => {
  const stub = window.__stub;
  stub.on('settings_set', ({ patch }) => {
    const boot = stub.world.boot;
    if (typeof patch.api_base === 'string' && patch.api_base && !/^https?:\/\//.test(patch.api_base)) {
      return Promise.reject({ code: 'api_base', message: 'The API base must start with https:// or http://', status: 0 });
    }
    Object.assign(boot.settings, patch);
    const root = boot.settings.install_dir || boot.default_install_dir;
    const api = boot.settings.api_base || 'https://api.tolvane.games/api/v1';
    return { settings: boot.settings, api_base: api, install_root: root };
  });
};

test('settings: values, folder pick and reset, the switch, checks, cache', async () => {
  const world = sampleWorld();
  world.boot.fixtures = true;
  world.boot.user = { ...world.me, role: 'creator' };
  world.boot.updates = [{ slug: 'a', to: '2' }];
  const { page, close } = await openPage(world, { prepare: settingsAnswer });
  await until(page, () => S.boot, null, 'the snapshot');
  await page.click('.icon-btn[data-tab="settings"]');
  await until(page, () => document.querySelector('#cache-size').textContent.startsWith('Using'), null, 'the cache size');
  assert.equal(await page.textContent('#cache-size'), 'Using 121 KB. Store pages and images are cached for instant loading.');
  const text = await page.textContent('#v-settings');
  for (const part of ['@sample-player - creator', '/home/player/.local/share/Tolvane/Games', '1 update available', 'Tolvane 0.1.0',
    'Checks for updates when it starts.', 'Leave empty for https://api.tolvane.games/api/v1. FIXTURES MODE', 'Current: https://tolvane.games/api/v1 - Linux x64']) {
    assert.ok(text.includes(part), part);
  }
  assert.equal(await page.locator('[data-act="reset-dir"]').count(), 0, 'no Reset with the default folder');
  assert.equal(await page.isChecked('[data-change="auto-update"]'), true);
  await screenshot(page, 'settings');

  await page.evaluate(() => window.__stub.answer('pick_folder', '/mnt/games'));
  await page.click('[data-act="pick-dir"]');
  await until(page, () => document.querySelector('[data-act="reset-dir"]'), null, 'Reset');
  assert.match(await page.textContent('#v-settings'), /\/mnt\/games/);
  assert.equal(await page.textContent('.toast b'), 'Install folder changed');
  await page.click('[data-act="reset-dir"]');
  await until(page, () => !document.querySelector('[data-act="reset-dir"]'), null, 'no Reset');
  await page.evaluate(() => window.__stub.answer('pick_folder', null));
  await page.click('[data-act="pick-dir"]');
  await page.click('[data-change="auto-update"]');
  await until(page, () => window.__stub.callsOf('settings_set').length === 3, null, 'the switch');
  assert.deepEqual(await page.evaluate(() => window.__stub.callsOf('settings_set').map((c) => c.patch)), [
    { install_dir: '/mnt/games' }, { install_dir: '' }, { auto_update_games: false },
  ]);

  await page.evaluate(() => window.__stub.answer('check_game_updates', [{ slug: 'a' }, { slug: 'b' }]));
  await page.click('[data-act="check-games"]');
  await until(page, () => [...document.querySelectorAll('.toast b')].some((b) => b.textContent === '2 updates found'), null, 'updates found');
  await page.evaluate(() => window.__stub.answer('launcher_check_update', null));
  await page.click('[data-act="launcher-check"]');
  await until(page, () => [...document.querySelectorAll('.toast b')].some((b) => b.textContent === 'Tolvane is up to date'), null, 'up to date');
  await page.evaluate(() => imgMemo.set('fixture://old', 'stale'));
  await page.click('[data-act="cache-clear"]');
  await until(page, () => [...document.querySelectorAll('.toast b')].some((b) => b.textContent === 'Cache cleared'), null, 'cleared');
  assert.equal(await page.evaluate(() => imgMemo.has('fixture://old')), false);

  // An update that ends while the settings are open: the line follows it, and what is typed stays.
  await page.fill('#api-form input', 'https://typed.test/api/v1');
  await page.evaluate(() => window.__stub.emit('updates://available', []));
  await until(page, () => document.querySelector('#game-updates-status').textContent === 'All installed games are up to date.',
    null, 'the line without updates');
  assert.equal(await page.inputValue('#api-form input'), 'https://typed.test/api/v1');

  await page.fill('#api-form input', 'ftp://nope');
  await page.click('#api-form button');
  await until(page, () => document.querySelector('.toast.err'), null, 'the refusal');
  assert.equal(await page.textContent('.toast.err .tx div'), 'The API base must start with https:// or http://');
  await page.fill('#api-form input', 'https://staging.test/api/v1');
  await page.press('#api-form input', 'Enter');
  await until(page, () => [...document.querySelectorAll('.toast b')].some((b) => b.textContent === 'API server saved'), null, 'saved');
  assert.equal(await page.evaluate(() => S.boot.api_base), 'https://staging.test/api/v1');
  assert.match(await page.textContent('#v-settings'), /Current: https:\/\/staging\.test\/api\/v1/);
  await close();
});

test('Check now: the toast counts as every count does, and a failed check never leaves "up to date" in the row', async () => {
  const world = sampleWorld();
  const { page, close } = await openPage(world);
  await until(page, () => S.boot, null, 'the snapshot');
  await page.click('.icon-btn[data-tab="settings"]');
  const line = () => page.textContent('#game-updates-status');
  const unreachable = { code: 'network', message: "Can't reach tolvane.games", status: 0 };
  // How the check answers (a number of updates, or the failure), the toast, then the row. The last
  // failure comes with one update known from an earlier check: that one still stands.
  const cases = [
    [1, '1 update found', 'All installed games are up to date.'],
    [1234, '1,234 updates found', 'All installed games are up to date.'],
    [unreachable, "Couldn't check for updates", "Couldn't check for updates."],
    [0, 'All games are up to date', 'All installed games are up to date.'],
    [unreachable, "Couldn't check for updates", "Couldn't check for updates."],
    ['event', null, 'All installed games are up to date.'],
    ['known', null, '1 update available'],
    [unreachable, "Couldn't check for updates", '1 update available'],
  ];
  for (const [answer, said, row] of cases) {
    if (answer === 'event' || answer === 'known') {
      // The launcher's own check answered meanwhile.
      await page.evaluate((list) => window.__stub.emit('updates://available', list), answer === 'known' ? [{ slug: 'lanternfall', to: '2' }] : []);
      await until(page, (r) => document.querySelector('#game-updates-status').textContent === r, row, `the row after the launcher's check: ${row}`);
      continue;
    }
    await page.evaluate((a) => {
      if (typeof a === 'number') window.__stub.answer('check_game_updates', Array.from({ length: a }, (_, i) => ({ slug: `game-${i}`, to: '2' })));
      else window.__stub.fail('check_game_updates', a);
    }, answer);
    // The toasts already shown are marked: an earlier one may leave while the new one comes.
    await page.evaluate(() => document.querySelectorAll('#toasts .toast').forEach((t) => { t.dataset.old = ''; }));
    await page.focus('#v-settings [data-act="check-games"]');
    await page.keyboard.press('Enter');
    await until(page, () => document.querySelector('#toasts .toast:not([data-old])'), null, `the toast "${said}"`);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#toasts .toast:not([data-old]) b')].map((b) => b.textContent)), [said]);
    await until(page, () => !document.querySelector('#v-settings [data-act="check-games"][aria-disabled]'), null, 'the row painted again');
    assert.equal(await line(), row, JSON.stringify(answer));
  }
  await screenshot(page, 'settings-check-failed');
  await close();
});

test('a folder or a switch the launcher refuses: its message, the settings as they were', async () => {
  const world = sampleWorld();
  const { page, close } = await openPage(world, { prepare: settingsAnswer });
  await until(page, () => S.boot, null, 'the snapshot');
  await page.click('.icon-btn[data-tab="settings"]');
  const refusal = "Can't use that folder: /srv/locked is not writable";
  await page.evaluate((message) => {
    window.__stub.answer('pick_folder', '/srv/locked');
    window.__stub.fail('settings_set', { code: 'install_dir', message, status: 0 });
  }, refusal);
  await page.click('[data-act="pick-dir"]');
  await until(page, () => document.querySelector('.toast.err'), null, 'the refusal');
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.toast')].map((t) => t.textContent)), ["Couldn't save settings" + refusal]);
  assert.deepEqual(await page.evaluate(() => [S.settings.install_dir, S.boot.install_root]), ['', '/home/player/.local/share/Tolvane/Games']);
  assert.match(await page.textContent('#v-settings'), /\/home\/player\/\.local\/share\/Tolvane\/Games/);
  assert.doesNotMatch(await page.textContent('#v-settings'), /srv/);
  assert.equal(await page.locator('[data-act="reset-dir"]').count(), 0);
  await page.click('[data-change="auto-update"]');
  await until(page, () => document.querySelectorAll('.toast.err').length === 2, null, 'the second refusal');
  assert.equal(await page.isChecked('[data-change="auto-update"]'), true, 'the switch back as the setting is');
  await page.evaluate(() => window.__stub.fail('pick_folder', { code: 'io', message: 'No portal', status: 0 }));
  await page.click('[data-act="pick-dir"]');
  await until(page, () => document.querySelectorAll('.toast.err').length === 3, null, 'the chooser failure');
  assert.equal(await page.evaluate(() => [...document.querySelectorAll('.toast.err .tx div')].at(-1).textContent), 'No portal');
  await close();
});

test('a toast never covers the control that raised it: the toasts stand above it, or beside it', async () => {
  const world = sampleWorld();
  // A folder name of two lines, as the launcher's own under a long home, puts Clear cache where one toast stands.
  world.boot.install_root = '/home/a-long-user-name/.local/share/com.tolvane.launcher/fixtures/games/and/more/of/it';
  const { page, close } = await openPage(world);
  await until(page, () => S.boot, null, 'the snapshot');
  await page.click('.icon-btn[data-tab="settings"]');
  const clear = '#v-settings [data-act="cache-clear"]';
  // Measured once the toasts have slid in.
  const boxes = (selector) => page.evaluate(async (s) => {
    await Promise.all([...document.querySelectorAll('.toast')].flatMap((box) => box.getAnimations()).map((a) => a.finished));
    const rect = (el) => { const r = el.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom }; };
    return { control: rect(document.querySelector(s)), toasts: [...document.querySelectorAll('.toast')].map(rect) };
  }, selector);
  const apart = (a, b) => a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;
  const raise = async (how, place, before) => {
    await page.evaluate(([top, others]) => {
      document.querySelectorAll('.toast').forEach((box) => box.remove());
      const view = document.querySelector('#v-settings');
      const button = document.querySelector('#v-settings [data-act="cache-clear"]');
      if (top !== null) view.scrollTop += button.getBoundingClientRect().top - top;
      document.activeElement.blur();
      for (let i = 0; i < others; i++) toast(`Earlier ${i}`);
    }, [place, before]);
    const taken = await page.evaluate(() => window.__stub.callsOf('cache_clear').length);
    if (how === 'mouse') {
      await page.click(clear);
    } else {
      await page.focus(clear);
      await page.keyboard.press('Enter');
    }
    await until(page, (n) => window.__stub.callsOf('cache_clear').length > n
      && [...document.querySelectorAll('.toast b')].some((b) => b.textContent === 'Cache cleared'), taken, 'the toast');
    return boxes(clear);
  };
  // Where the settings put it at 1280 x 800, at the toasts' corner, with one toast or more; then in a
  // low window with no room above it for the toasts there.
  const cases = [['mouse', 800, null, 0], ['keyboard', 800, null, 0], ['keyboard', 800, null, 3], ['mouse', 420, 200, 2]];
  for (const [how, height, place, before] of cases) {
    await page.setViewportSize({ width: 1280, height });
    const { control, toasts } = await raise(how, place, before);
    assert.equal(toasts.length, before + 1);
    if (place !== null) assert.equal(Math.round(control.top), place, `${how} at ${place}: the button where it was put`);
    for (const t of toasts) assert.ok(apart(t, control), `${how}, ${height} px high: toast ${JSON.stringify(t)} over ${JSON.stringify(control)}`);
    for (const t of toasts) assert.ok(t.top >= 56 && t.bottom <= height, `${how}, ${height} px high: toast ${JSON.stringify(t)} in the window`);
    await screenshot(page, `toast-clear-of-control-${how}-${height}-${before}`);
  }
  // Clear cache low in the corner, then Check now above it, under earlier toasts: neither is covered.
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.evaluate(() => window.__stub.answer('check_game_updates', []));
  await raise('keyboard', 680, 3);
  const check = '#v-settings [data-act="check-games"]';
  await page.focus(check);
  await page.keyboard.press('Enter');
  await until(page, () => [...document.querySelectorAll('.toast b')].some((b) => b.textContent === 'All games are up to date'), null, 'the second toast');
  const { control: checkBox } = await boxes(check);
  const { control: clearBox, toasts } = await boxes(clear);
  assert.equal(toasts.length, 5);
  for (const t of toasts) {
    for (const control of [checkBox, clearBox]) assert.ok(apart(t, control), `toast ${JSON.stringify(t)} over ${JSON.stringify(control)}`);
  }
  await screenshot(page, 'toast-clear-of-two-controls');
  // Once the toasts have gone, the next one stands in the corner again.
  await page.evaluate(() => document.querySelectorAll('.toast').forEach((box) => box.remove()));
  await page.evaluate(() => {
    document.activeElement.blur();
    toast('Elsewhere');
  });
  assert.equal(await page.evaluate(() => Math.round(innerHeight - document.querySelector('.toast').getBoundingClientRect().bottom)), 56, 'in the corner');
  await close();
});

test('keyboard at 1280 x 800: no toast covers the focused control, as it shows or as the focus moves; background toasts keep their corner', async () => {
  const world = sampleWorld();
  // Two lines of folder name put Clear cache under the toasts' corner, as the launcher's own fonts do.
  world.boot.install_root = '/home/a-long-user-name/.local/share/com.tolvane.launcher/fixtures/games/and/more/of/it';
  const { page, close } = await openPage(world, { prepare: settingsAnswer });
  await until(page, () => S.boot, null, 'the snapshot');
  await page.evaluate(() => {
    // The toasts stay while they are looked at.
    TOAST_MS[''] = 120000;
    window.__stub.answer('pick_folder', '/mnt/games');
    window.__stub.answer('check_game_updates', [{ slug: 'lanternfall', to: '2' }]);
  });
  await page.click('.icon-btn[data-tab="settings"]');
  const act = (name) => `#v-settings [data-act="${name}"]`;
  const focusedAct = () => page.evaluate(() => document.activeElement.dataset.act || document.activeElement.dataset.change || document.activeElement.tagName);
  // Once the toasts have slid in and been placed: none over the focused control or its ring.
  const clearOfFocus = (toasts, what) => until(page, (n) => {
    const boxes = [...document.querySelectorAll('#toasts .toast')];
    const r = document.activeElement.getBoundingClientRect();
    return boxes.length === n && boxes.every((box) => {
      const t = box.getBoundingClientRect();
      const still = box.getAnimations().every((a) => a.playState === 'finished');
      return still && (t.right <= r.left - 4 || t.left >= r.right + 4 || t.bottom <= r.top - 4 || t.top >= r.bottom + 4);
    });
  }, toasts, what);
  const inCorner = (what) => until(page, () => {
    const boxes = [...document.querySelectorAll('#toasts .toast')];
    const last = boxes.at(-1).getBoundingClientRect();
    return boxes.every((box) => box.getAnimations().every((a) => a.playState === 'finished'))
      && Math.round(innerHeight - last.bottom) === 56 && Math.round(innerWidth - last.right) === 16;
  }, null, what);
  const noToasts = () => page.evaluate(() => {
    document.querySelectorAll('#toasts .toast').forEach((box) => box.remove());
    placeToasts();
  });
  const press = async (name) => {
    await page.focus(act(name));
    await page.keyboard.press('Enter');
  };
  const tabTo = async (name, shift = false) => {
    for (let i = 0; i < 12 && (await focusedAct()) !== name; i++) {
      await page.keyboard.press(shift ? 'Shift+Tab' : 'Tab');
      await clearOfFocus(1, `Tab to ${name}: ${await focusedAct()}`);
    }
    assert.equal(await focusedAct(), name);
  };

  // Clear cache, then Shift+Tab onto Check for updates just above it.
  await press('cache-clear');
  await clearOfFocus(1, 'Cache cleared clear of Clear cache');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focusedAct(), 'launcher-check');
  await clearOfFocus(1, 'Cache cleared clear of Check for updates');
  await screenshot(page, 'toast-focus-moved-up');
  // A press on the toast's text takes the focus off Check for updates; the toast stays under the pointer.
  const before = await page.locator('#toasts .toast').boundingBox();
  await page.mouse.click(before.x + 30, before.y + before.height / 2);
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  assert.equal(await focusedAct(), 'BODY');
  assert.deepEqual(await page.locator('#toasts .toast').boundingBox(), before);
  await page.mouse.move(5, 400);

  // A toast raised higher up, then Tab on down to Clear cache: every stop on the way is clear.
  for (const [name, said] of [['pick-dir', 'Install folder changed'], ['check-games', '1 update found']]) {
    await noToasts();
    await press(name);
    await until(page, (t) => document.querySelector('#toasts .toast b')?.textContent === t, said, said);
    await clearOfFocus(1, `${said} clear of its button`);
    await tabTo('cache-clear');
    await screenshot(page, `toast-focus-moved-down-${name}`);
  }

  // A download that ends is background work: its toast stands in the corner while the focus is
  // elsewhere, moves only while the focused control is under the corner, and goes back when it leaves.
  const done = () => page.evaluate(() => window.__stub.emit('dl://progress', { slug: 'lanternfall', title: 'Lanternfall', version: '1.2.0', phase: 'done', downloaded: 8, total: 8, bps: 0, error: null, update: false }));
  await noToasts();
  await page.focus(act('pick-dir'));
  await done();
  await until(page, () => document.querySelector('#toasts .toast'), null, 'the download toast');
  await inCorner('the download toast in its corner');
  await tabTo('cache-clear');
  await clearOfFocus(1, 'the download toast clear of Clear cache');
  await tabTo('pick-dir', true);
  await inCorner('the download toast back in its corner');
  await noToasts();
  await page.focus(act('cache-clear'));
  await done();
  await clearOfFocus(1, 'raised while Clear cache has the focus');
  await page.keyboard.press('Shift+Tab');
  await inCorner('in its corner once the focus has left Clear cache');
  await screenshot(page, 'toast-background-corner');

  // Scrolled by the wheel under a toast that showed in the corner, the focused control is kept clear.
  await noToasts();
  await page.mouse.move(640, 400);
  await page.mouse.wheel(0, 400);
  await until(page, () => document.querySelector('#v-settings').scrollTop > 60, null, 'the settings scrolled');
  await page.focus(act('cache-clear'));
  await done();
  await inCorner('the download toast with Clear cache above the corner');
  await page.mouse.wheel(0, -400);
  await until(page, () => document.querySelector('#v-settings').scrollTop === 0, null, 'scrolled back');
  await clearOfFocus(1, 'Clear cache scrolled under the corner');
  await screenshot(page, 'toast-focus-scrolled-under');
  await close();
});

test('the API form under the environment override is disabled', async () => {
  const world = sampleWorld();
  world.boot.api_env = true;
  const { page, close } = await openPage(world);
  await until(page, () => S.boot, null, 'the snapshot');
  await page.evaluate(() => go('settings'));
  assert.match(await page.textContent('#v-settings'), /Set by the TOLVANE_API environment variable\./);
  assert.equal(await page.isDisabled('#api-form input'), true);
  assert.equal(await page.isDisabled('#api-form button'), true);
  assert.match(await page.textContent('#v-settings'), /Not signed in/);
  await close();
});

test('launcher update: the banner with the first notes line cut, install progress, failure', async () => {
  const world = sampleWorld();
  const notes = `${'N'.repeat(130)}\nsecond line`;
  const { page, close } = await openPage(world, { prepare: () => window.__stub.defer('launcher_install_update') });
  await until(page, () => S.boot, null, 'the snapshot');
  await page.evaluate((n) => window.__stub.emit('launcher://update', { version: '0.2.0', current: '0.1.0', notes: n, date: null }), notes);
  await until(page, () => !document.querySelector('#banner').hidden, null, 'the banner');
  assert.equal(await page.textContent('#banner .grow'), `Tolvane 0.2.0 is available. ${'N'.repeat(120)}`);
  await screenshot(page, 'banner');
  await page.evaluate(() => go('settings'));
  assert.equal(await page.textContent('#lu-status'), 'Version 0.2.0 is available.');
  await page.click('#banner [data-act="launcher-install"]');
  assert.equal(await page.textContent('#lu-progress'), 'Downloading the update...');
  await page.evaluate(() => window.__stub.emit('launcher://progress', { downloaded: 2048, total: null }));
  await until(page, () => document.querySelector('#lu-progress').textContent === 'Downloading the update... 2.0 KB', null, 'bytes');
  await page.evaluate(() => window.__stub.emit('launcher://progress', { downloaded: 512, total: 1024 }));
  await until(page, () => document.querySelector('#lu-progress').textContent === 'Downloading the update... 50%', null, 'percent');
  await page.evaluate(() => window.__stub.refuse('launcher_install_update', { code: 'updater', message: 'Signature mismatch', status: 0 }));
  await until(page, () => document.querySelector('#banner').hidden, null, 'the banner hidden');
  assert.equal(await page.textContent('.toast.err b'), 'Launcher update failed');
  assert.equal(await page.textContent('.toast.err .tx div'), 'Signature mismatch');
  await close();
});

test('keyboard: a settings action keeps the focus on its button, or on the one in its place', async () => {
  const world = sampleWorld();
  const { page, close } = await openPage(world, { prepare: settingsAnswer });
  await until(page, () => S.boot, null, 'the snapshot');
  await page.evaluate(() => {
    window.__stub.answer('pick_folder', '/mnt/games');
    window.__stub.answer('check_game_updates', []);
    window.__stub.answer('launcher_check_update', { version: '0.2.0', current: '0.1.0', notes: '', date: null });
    window.__stub.answer('auth_login', null);
  });
  await page.click('.icon-btn[data-tab="settings"]');
  const focused = () => page.evaluate(() => `${document.activeElement.closest('#v-settings') ? '' : 'OUTSIDE '}${document.activeElement.dataset.act || document.activeElement.tagName}`);
  // Pressed, the toast it raises, and where the keyboard is once the row is painted again.
  const cases = [
    ['pick-dir', 'Install folder changed', 'pick-dir'],
    ['reset-dir', null, 'pick-dir'],
    ['check-games', 'All games are up to date', 'check-games'],
    ['launcher-check', null, 'launcher-install'],
    ['cache-clear', 'Cache cleared', 'cache-clear'],
  ];
  for (const [act, said, lands] of cases) {
    await page.focus(`#v-settings [data-act="${act}"]`);
    await page.keyboard.press('Enter');
    if (said) await until(page, (t) => [...document.querySelectorAll('.toast b')].some((b) => b.textContent === t), said, said);
    await until(page, ([a, l]) => document.querySelector(`#v-settings [data-act="${l}"]`) && (a === l || !document.querySelector(`#v-settings [data-act="${a}"]`)),
      [act, lands], `${act}: ${lands} in its place`);
    assert.equal(await focused(), lands, act);
  }
  // Signed in from here: the dialog closes and the account row shows Sign out in the place of Sign in.
  await page.focus('#v-settings [data-act="signin"]');
  await page.keyboard.press('Enter');
  await until(page, () => document.activeElement && document.activeElement.id === 'lg-login', null, 'the dialog');
  await page.keyboard.type('sample-player');
  await page.keyboard.press('Tab');
  await page.keyboard.type('right');
  await page.evaluate((user) => window.__stub.on('auth_login', () => { window.__stub.emit('auth://changed', { user }); return null; }), world.me);
  await page.keyboard.press('Enter');
  await until(page, () => document.querySelector('#modal').hidden && document.querySelector('#v-settings [data-act="signout"]'), null, 'signed in');
  assert.equal(await focused(), 'signout', 'Sign in');
  await screenshot(page, 'settings-focus-after-sign-in');
  await close();
});
