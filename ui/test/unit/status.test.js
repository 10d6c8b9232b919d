'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadApp } = require('../support/load-app');

const app = loadApp();

const reset = ({ running = [], downloads = [], installed = [], updates = [], partway = [], deferred = [] } = {}) => {
  const S = app.S;
  S.partway = new Set(partway);
  S.deferred = new Set(deferred);
  S.boot = { platform: 'linux', img_base: '' };
  S.running = new Set(running);
  S.downloads = new Map(downloads.map((d) => [d.slug, d]));
  S.installed = new Map(installed.map((slug) => [slug, { slug, version: '1.0.0' }]));
  S.updates = new Map(updates.map((slug) => [slug, { slug, to: '2.0.0' }]));
};

const dl = (phase, downloaded = 50, total = 200) => ({ slug: 'g', phase, downloaded, total, title: 'G' });
const build = { build: { size: 1536 }, web: null, android: null };

test('actionFor: the first matching row decides', () => {
  const rows = [
    ['running beats everything', { running: ['g'], installed: ['g'], downloads: [dl('downloading')] }, build, 'running', 'Running', true],
    ['installed with an active download shows progress', { installed: ['g'], downloads: [dl('downloading')] }, build, 'progress', undefined, undefined],
    ['queued is progress', { downloads: [dl('queued')] }, build, 'progress', undefined, undefined],
    ['paused is progress', { downloads: [dl('paused')] }, build, 'progress', undefined, undefined],
    ['an error entry is not active', { downloads: [dl('error')] }, build, 'install', 'Install', false],
    ['installed with an update', { installed: ['g'], updates: ['g'] }, build, 'update', 'Update', false],
    ['installed', { installed: ['g'] }, build, 'play', 'Play', false],
    ['stopped partway: Repair in place of Play', { installed: ['g'], partway: ['g'] }, build, 'repair', 'Repair', false],
    ['stopped partway with an update: the update places a whole build', { installed: ['g'], partway: ['g'], updates: ['g'] }, build, 'update', 'Update', false],
    ['a repair under way shows progress', { installed: ['g'], partway: ['g'], downloads: [dl('downloading')] }, build, 'progress', undefined, undefined],
    ['running with an update waiting', { running: ['g'], installed: ['g'], updates: ['g'], deferred: ['g'] }, build, 'running', 'Running', true],
    ['an update for a game not installed is ignored', { updates: ['g'] }, build, 'install', 'Install', false],
    ['build for this platform', {}, build, 'install', 'Install', false],
    ['browser build', {}, { build: null, web: { play_url: 'https://p' }, android: null }, 'web', 'Play in browser', false],
    ['android build', {}, { build: null, web: null, android: { url: 'https://a' } }, 'android', 'Get it on Android', false],
    ['nothing for this platform', {}, { build: null, web: null, android: null }, 'none', 'Not available on Linux', true],
  ];
  for (const [name, state, dlInfo, kind, label, disabled] of rows) {
    reset(state);
    const action = app.actionFor('g', { slug: 'g', _dl: dlInfo, platforms: ['android'] });
    assert.equal(action.kind, kind, name);
    if (label !== undefined) assert.equal(action.label, label, name);
    if (disabled !== undefined) assert.equal(action.disabled, disabled, name);
  }
  reset();
  assert.equal(app.actionFor('g', { _dl: build }).sub, '1.5 KB');
  reset({ running: ['g'], installed: ['g'], deferred: ['g'] });
  assert.equal(app.actionFor('g', { _dl: build }).sub, 'Update waits until it closes');
});

test('actionFor: summaries without _dl decide from their platforms', () => {
  reset();
  const rows = [
    [{ platforms: ['windows', 'linux'] }, 'install'],
    [{ platforms: ['windows'], playable_in_browser: true }, 'web'],
    [{ platforms: ['android'] }, 'android'],
    [{ platforms: ['windows'] }, 'game'],
    [null, 'game'],
  ];
  for (const [info, kind] of rows) assert.equal(app.actionFor('g', info).kind, kind, JSON.stringify(info));
  // The detail that arrives later says what this platform really gets.
  assert.equal(app.actionFor('g', { platforms: ['android'], _dl: { build: null, web: null, android: null } }).label, 'Not available on Linux');
});

test('phaseLabel', () => {
  const rows = [
    [dl('queued'), 'Queued'], [dl('paused', 50, 200), 'Paused 25%'], [dl('verifying'), 'Verifying...'],
    [dl('installing'), 'Installing...'], [dl('downloading', 199, 200), 'Downloading 99%'], [dl('downloading', 5, 0), 'Downloading 0%'],
    [dl('error', 10, 100), 'Downloading 10%'],
  ];
  for (const [entry, want] of rows) assert.equal(app.phaseLabel(entry), want, entry.phase);
});

test('badgeInner', () => {
  const rows = [
    [{ running: ['g'], installed: ['g'] }, 'badge dl', 'Running'],
    [{ downloads: [dl('queued')] }, 'badge dl', 'Downloading'],
    [{ downloads: [dl('paused')] }, 'badge dl', 'Paused'],
    [{ installed: ['g'], updates: ['g'] }, 'badge upd', 'Update'],
    [{ installed: ['g'] }, 'badge inst', 'Installed'],
    [{ downloads: [dl('error')] }, null, ''],
    [{}, null, ''],
  ];
  for (const [state, cls, text] of rows) {
    reset(state);
    const out = String(app.badgeInner('g'));
    if (cls) assert.equal(out, `<span class="${cls}">${text}</span>`);
    else assert.equal(out, '');
  }
});

test('actionButton escapes and marks its slot', () => {
  reset({ downloads: [{ ...dl('paused'), slug: 'g' }] });
  const progress = String(app.actionButton('g', null, 'lg'));
  assert.match(progress, /class="btn act progress lg" data-slot="act" data-slug="g" data-size="lg" data-kind="progress" data-act="dl-toggle" title="Resume"/);
  assert.match(progress, /<span class="fill" style="width: 25%"><\/span><span class="lbl">Paused 25%<\/span>/);
  reset();
  const none = String(app.actionButton('"x"', { _dl: { build: null, web: null, android: null } }));
  assert.match(none, /data-slug="&quot;x&quot;"/);
  assert.match(none, /data-kind="none" disabled>/);
  assert.ok(!none.includes('data-act'));
});
