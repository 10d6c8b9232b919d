'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { sampleWorld, openPage, closeEnvironment, screenshot, until, focusState, pressTabAs, turns } = require('../support/harness');

test.after(closeEnvironment);

const signIn = async (page) => {
  await until(page, () => S.boot, null, 'the snapshot');
  await page.click('#account');
  await until(page, () => document.activeElement && document.activeElement.id === 'lg-login', null, 'focus on the login field');
};

test('password sign-in: required fields, a refusal in the error line, success updates the avatar and library', async () => {
  const world = sampleWorld();
  const { page, close } = await openPage(world, {
    prepare: () => {
      const stub = window.__stub;
      stub.on('auth_login', (args) => {
        if (args.password !== 'right') return Promise.reject({ code: 'invalid_credentials', message: 'Wrong username or password', status: 401 });
        stub.world.boot.user = stub.world.me;
        stub.emit('auth://changed', { user: stub.world.me });
        return stub.world.me;
      });
    },
  });
  await signIn(page);
  await screenshot(page, 'signin');
  await page.click('#lg-submit');
  assert.equal(await page.evaluate(() => window.__stub.callsOf('auth_login').length), 0, 'the form needs both fields');
  await page.fill('#lg-login', 'sample-player');
  await page.fill('#lg-pass', 'wrong');
  await page.click('#lg-submit');
  await until(page, () => document.querySelector('#lg-err').textContent, null, 'the error line');
  assert.equal(await page.textContent('#lg-err'), 'Wrong username or password');
  assert.equal(await page.textContent('#lg-submit'), 'Sign in');
  assert.equal(await page.isDisabled('#lg-submit'), false);
  await page.fill('#lg-pass', 'right');
  await page.press('#lg-pass', 'Enter');
  await until(page, () => document.querySelector('#modal').hidden, null, 'the dialog closed');
  assert.deepEqual(await page.evaluate(() => window.__stub.callsOf('auth_login').at(-1)), { login: 'sample-player', password: 'right' });
  await until(page, () => document.querySelector('#account .avatar'), null, 'the avatar');
  assert.equal(await page.textContent('#account'), 'Sample Player');
  await until(page, () => window.__stub.callsOf('api_library').length === 1, null, 'the library');
  assert.equal(await page.textContent('.toast b'), 'Signed in as Sample Player');
  await page.click('#account');
  assert.equal(await page.isVisible('#menu'), true);
  assert.equal(await page.textContent('#menu .who'), 'Sample Player@sample-player');
  await page.click('#menu [data-act="ext"]');
  assert.equal(await page.isHidden('#menu'), true);
  assert.deepEqual(await page.evaluate(() => window.__stub.callsOf('open_external')), [{ url: 'https://tolvane.games/settings' }]);
  await page.click('#account');
  await page.click('#menu [data-act="signout"]');
  await until(page, () => window.__stub.callsOf('auth_logout').length, null, 'sign out');
  await until(page, () => [...document.querySelectorAll('.toast b')].some((b) => b.textContent === 'Signed out'), null, 'the toast');
  await close();
});

test('device sign-in: the code, Escape cancels, the error card, done closes, a deep link closes without cancelling', async () => {
  const world = sampleWorld();
  const { page, close } = await openPage(world, {
    prepare: () => window.__stub.answer('auth_device_start', { user_code: 'WXYZ-<b>', verification_uri: 'https://tolvane.games/device', verification_uri_complete: 'https://tolvane.games/device?code=WXYZ', expires_in: 600 }),
  });
  await signIn(page);
  await page.click('[data-act="device-login"]');
  await until(page, () => document.querySelector('#signin-card .code'), null, 'the code');
  assert.equal(await page.textContent('#signin-card .code'), 'WXYZ-<b>');
  assert.match(await page.textContent('#signin-card .sub'), /We opened tolvane\.games\. Check that it shows this code:/);
  await screenshot(page, 'device');
  await page.click('#signin-card [data-act="ext"]');
  assert.deepEqual(await page.evaluate(() => window.__stub.callsOf('open_external')), [{ url: 'https://tolvane.games/device?code=WXYZ' }]);
  await page.keyboard.press('Escape');
  assert.equal(await page.isHidden('#modal'), true);
  assert.equal(await page.evaluate(() => window.__stub.callsOf('auth_device_cancel').length), 1);

  await page.click('#account');
  await page.click('[data-act="device-login"]');
  await until(page, () => document.querySelector('#signin-card .code'), null, 'the code again');
  await page.evaluate(() => window.__stub.emit('auth://device', { error: 'expired_token', message: 'The sign-in code expired. Try again.' }));
  await until(page, () => document.querySelector('#signin-card h2').textContent === "Sign-in didn't finish", null, 'the error card');
  assert.equal(await page.textContent('#signin-card .sub'), 'The sign-in code expired. Try again.');
  await page.click('#signin-card [data-act="signin"]');
  await page.click('[data-act="device-login"]');
  await until(page, () => document.querySelector('#signin-card .code'), null, 'the code once more');
  await page.evaluate(() => window.__stub.emit('auth://device', { done: true }));
  await until(page, () => document.querySelector('#modal').hidden, null, 'closed when done');

  await page.click('#account');
  await page.click('[data-act="device-login"]');
  await until(page, () => document.querySelector('#signin-card .code'), null, 'waiting');
  const cancels = await page.evaluate(() => window.__stub.callsOf('auth_device_cancel').length);
  await page.evaluate(() => window.__stub.emit('deeplink', { action: 'settings' }));
  await until(page, () => document.querySelector('#modal').hidden && S.view === 'settings', null, 'the deep link');
  assert.equal(await page.evaluate(() => window.__stub.callsOf('auth_device_cancel').length), cancels, 'not cancelled');
  await page.evaluate(() => window.__stub.emit('auth://device', { error: 'access_denied', message: 'Sign-in was denied in the browser.' }));
  await turns(page);
  assert.equal(await page.isHidden('#modal'), true, 'a late result changes nothing');

  await page.evaluate(() => window.__stub.fail('auth_device_start', { code: 'offline', message: 'No network', status: 0 }));
  await page.click('#account');
  await page.click('[data-act="device-login"]');
  await until(page, () => document.querySelector('#signin-card h2')?.textContent === "Couldn't start sign-in", null, 'the start failure');
  assert.equal(await page.textContent('#signin-card .sub'), 'No network');
  await close();
});

test('adding to the library while signed out opens the sign-in and sends nothing', async () => {
  const { page, close } = await openPage(sampleWorld());
  await until(page, () => S.boot, null, 'the snapshot');
  await page.evaluate(() => go('game', { slug: 'lanternfall' }));
  await until(page, () => document.querySelector('#v-game [data-act="lib-add"]'), null, 'the game');
  await page.click('#v-game [data-act="lib-add"]');
  assert.equal(await page.isVisible('#signin-card'), true);
  assert.equal(await page.evaluate(() => window.__stub.callsOf('library_set').length), 0);
  await close();
});

test('signed in on a game page: add and remove from the library', async () => {
  const world = sampleWorld();
  world.boot.user = world.me;
  const { page, close } = await openPage(world);
  await until(page, () => S.boot, null, 'the snapshot');
  await page.evaluate(() => go('game', { slug: 'moss-protocol' }));
  await until(page, () => document.querySelector('#v-game .prose'), null, 'the game');
  await page.click('#v-game [data-act="lib-add"]');
  await until(page, () => document.querySelector('#v-game [data-act="lib-remove"]'), null, 'in library');
  assert.equal(await page.textContent('.toast b'), 'Added to your library');
  assert.deepEqual(await page.evaluate(() => window.__stub.callsOf('library_set')), [{ slug: 'moss-protocol', owned: true }]);
  await page.click('#v-game [data-act="lib-remove"]');
  await until(page, () => document.querySelector('#v-game [data-act="lib-add"]'), null, 'out of the library');
  await close();
});

test('keyboard: the account menu takes the focus, keeps Tab inside and gives it back to the account button', async () => {
  const world = sampleWorld();
  world.boot.user = world.me;
  const { page, close } = await openPage(world);
  await until(page, () => document.querySelector('#account .avatar'), null, 'the account');
  const where = () => page.evaluate(() => `${document.activeElement.closest('#menu') ? '' : 'OUTSIDE '}${document.activeElement.id || document.activeElement.textContent.trim()}`);
  await page.focus('#account');
  await page.keyboard.press('Enter');
  assert.equal(await where(), 'Account on tolvane.games');
  assert.deepEqual(await focusState(page).then((s) => [s.seen, s.ring]), [true, true]);
  const round = [];
  for (let i = 0; i < 4; i++) {
    await page.keyboard.press('Tab');
    round.push(await where());
  }
  assert.deepEqual(round, ['Library', 'Settings', 'Sign out', 'Account on tolvane.games']);
  await page.keyboard.press('Shift+Tab');
  assert.equal(await where(), 'Sign out');
  // Up and Down go round the items as well.
  const arrows = [];
  for (const key of ['ArrowDown', 'ArrowDown', 'ArrowUp', 'ArrowUp', 'ArrowUp']) {
    await page.keyboard.press(key);
    arrows.push(await where());
  }
  assert.deepEqual(arrows, ['Account on tolvane.games', 'Library', 'Account on tolvane.games', 'Sign out', 'Settings']);
  assert.equal(await page.evaluate(() => document.querySelector('#v-store').scrollTop), 0, 'the arrows do not scroll the view');
  await page.keyboard.press('ArrowDown');
  await screenshot(page, 'account-menu-keyboard');
  await page.keyboard.press('Escape');
  assert.equal(await page.isHidden('#menu'), true);
  assert.equal(await where(), 'OUTSIDE account');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => S.view), 'settings');
  assert.equal(await where(), 'OUTSIDE v-settings', 'the view a chosen item opens takes the focus');
  await page.keyboard.press('Escape');
  assert.equal(await where(), 'OUTSIDE account', 'back, the focus returns to the opener');
  await close();
});

test('keyboard: the sign-in dialog keeps the focus inside and gives it back to its opener', async () => {
  const { page, close } = await openPage(sampleWorld(), {
    prepare: () => window.__stub.answer('auth_device_start', { user_code: 'WXYZ', verification_uri_complete: 'https://tolvane.games/device?code=WXYZ' }),
  });
  await until(page, () => S.boot, null, 'the snapshot');
  await page.focus('#account');
  await page.keyboard.press('Enter');
  await until(page, () => document.activeElement && document.activeElement.id === 'lg-login', null, 'focus on the login field');
  const where = () => page.evaluate(() => {
    const el = document.activeElement;
    return `${el.closest('#modal') ? '' : 'OUTSIDE '}${el.id || el.getAttribute('aria-label') || el.textContent.trim()}`;
  });
  const forward = [];
  for (let i = 0; i < 7; i++) {
    await page.keyboard.press('Tab');
    forward.push(await where());
  }
  assert.deepEqual(forward, ['lg-pass', 'lg-submit', 'Create an account', 'Close', 'Sign in with browser', 'lg-login', 'lg-pass']);
  // Tab as WebKitGTK reports it: Shift+Tab from the first control wraps to the last, Tab back.
  for (const tab of [{ key: 'Unidentified' }, { key: 'Unidentified', code: '' }, { key: 'Unidentified', keyCode: 0 }]) {
    await page.focus('#signin-card .x');
    await pressTabAs(page, { ...tab, shift: true });
    assert.equal(await where(), 'Create an account', JSON.stringify(tab));
    await pressTabAs(page, tab);
    assert.equal(await where(), 'Close', JSON.stringify(tab));
  }
  await page.focus('#signin-card .x');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await where(), 'Create an account');
  assert.deepEqual(await focusState(page).then((s) => [s.seen, s.ring]), [true, true]);
  await page.keyboard.press('Enter');
  assert.deepEqual(await page.evaluate(() => window.__stub.callsOf('open_external')), [{ url: 'https://tolvane.games/signup' }]);
  await page.keyboard.press('Escape');
  assert.equal(await page.isHidden('#modal'), true);
  assert.equal(await where(), 'OUTSIDE account', 'back on the account button');

  // The device card replaces the pressed button's card: the focus moves into the new one.
  await page.keyboard.press('Enter');
  await until(page, () => document.activeElement && document.activeElement.id === 'lg-login', null, 'the dialog again');
  await page.focus('[data-act="device-login"]');
  await page.keyboard.press('Enter');
  await until(page, () => document.querySelector('#signin-card .code'), null, 'the code');
  assert.equal(await where(), 'Close');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await where(), 'Cancel');
  await page.keyboard.press('Enter');
  assert.equal(await page.isHidden('#modal'), true);
  assert.equal(await where(), 'OUTSIDE account');
  await close();
});
