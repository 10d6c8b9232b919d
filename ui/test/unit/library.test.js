'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadApp } = require('../support/load-app');

const app = loadApp();

const game = (slug, title) => ({ slug, title });
const entry = (slug, title, more = {}) => ({ game: game(slug, title), ...more });
const install = (slug, title, installed_at = '') => [slug, { slug, title, version: '1.0', installed_at }];

const setup = ({ library = [], installed = [], updates = [], q = '', filter = 'all', sort = 'recent' } = {}) => {
  const S = app.S;
  S.boot = { platform: 'linux' };
  S.library = { games: library };
  S.installed = new Map(installed);
  S.updates = new Map(updates.map((slug) => [slug, { slug, to: '2.0' }]));
  S.summaries = new Map();
  S.games = new Map();
  S.running = new Set();
  S.downloads = new Map();
  S.lib = { sel: null, q, sort, filter };
};
const slugs = () => [...app.libItems()].map((item) => item.slug);

test('libItems merges the library with installed games, one item per slug', () => {
  setup({ library: [entry('a', 'Alpha'), entry('b', 'Beta'), { game: null }], installed: [install('b', 'Beta local'), install('c', 'Gamma')] });
  const items = [...app.libItems()];
  assert.deepEqual(items.map((i) => [i.slug, i.title, i.owned, Boolean(i.entry)]), [
    ['a', 'Alpha', true, true], ['b', 'Beta', true, true], ['c', 'Gamma', false, false],
  ]);
  assert.equal(items[2].game.title, 'Gamma', 'an installed game without a summary gets its record title');
});

test('libItems filters by text, installed and updates', () => {
  const library = [entry('a', 'Alpha'), entry('b', 'Beta'), entry('c', 'alphabet')];
  const installed = [install('a', 'Alpha'), install('c', 'alphabet')];
  setup({ library, installed, q: 'ALPHA' });
  assert.deepEqual(slugs(), ['a', 'c']);
  setup({ library, installed, filter: 'installed' });
  assert.deepEqual(slugs(), ['a', 'c']);
  setup({ library, installed, filter: 'updates', updates: ['c', 'b'] });
  assert.deepEqual(slugs(), ['b', 'c'], 'the filter takes every slug with an update');
});

test('libItems sorts stably in the four orders', () => {
  const library = [
    entry('never1', 'Zed', { added_at: '2024-01-01T00:00:00Z' }),
    entry('old', 'beta', { last_played_at: '2024-01-01T00:00:00Z', playtime_seconds: 50, added_at: '2023-01-01T00:00:00Z' }),
    entry('never2', 'Alpha', { added_at: '2024-06-01T00:00:00Z', playtime_seconds: 50 }),
    entry('new', 'Émile', { last_played_at: '2024-05-01T00:00:00Z', playtime_seconds: 10, added_at: 'garbage' }),
  ];
  const installed = [install('local', 'Local', '2024-03-01T00:00:00Z')];
  const rows = [
    ['recent', ['new', 'old', 'never2', 'local', 'never1']],
    ['name', ['never2', 'old', 'new', 'local', 'never1']],
    ['playtime', ['old', 'never2', 'new', 'never1', 'local']],
    ['added', ['never2', 'local', 'never1', 'old', 'new']],
    ['bogus', ['new', 'old', 'never2', 'local', 'never1']],
  ];
  for (const [sort, want] of rows) {
    setup({ library, installed, sort });
    assert.deepEqual(slugs(), want, sort);
  }
});

test('libStatus', () => {
  const rows = [
    [() => app.S.running.add('g'), 'Running', 'run'],
    [() => app.S.downloads.set('g', { slug: 'g', phase: 'paused', downloaded: 1, total: 4 }), 'Paused 25%', 'dl'],
    [() => app.S.downloads.set('g', { slug: 'g', phase: 'error' }), 'Download failed', 'upd'],
    [() => { app.S.installed.set('g', { version: '1.0' }); app.S.updates.set('g', { to: '1.1' }); }, 'Update to 1.1', 'upd'],
    [() => { app.S.installed.set('g', { version: '1.0' }); app.S.updates.set('g', {}); }, 'Update to latest', 'upd'],
    [() => app.S.installed.set('g', { version: '1.0' }), 'Installed - v1.0', 'inst'],
    [() => {}, 'Not installed', ''],
  ];
  for (const [arrange, t, c] of rows) {
    setup();
    arrange();
    assert.deepEqual({ ...app.libStatus('g') }, { t, c });
  }
});
