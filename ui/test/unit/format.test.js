'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadApp } = require('../support/load-app');

const app = loadApp();

test('fmtBytes', () => {
  const cases = [
    [0, ''], [undefined, ''], [null, ''], [1, '1 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'],
    [102400, '100 KB'], [1048576 * 5.25, '5.3 MB'], [1024 ** 3 * 150, '150 GB'], [1024 ** 5 * 3, '3072 TB'],
  ];
  for (const [n, want] of cases) assert.equal(app.fmtBytes(n), want, `fmtBytes(${n})`);
});

test('fmtCount groups thousands in every locale', () => {
  const cases = [[0, '0'], [7, '7'], [999, '999'], [1000, '1,000'], [37200, '37,200'], [1234567, '1,234,567'], [-4200, '-4,200'], ['812', '812'], [null, '0'], [12.7, '12']];
  for (const [n, want] of cases) assert.equal(app.fmtCount(n), want, `fmtCount(${n})`);
});

test('countText: the singular for one, grouped counts', () => {
  const cases = [[0, '0 games'], [1, '1 game'], ['1', '1 game'], [2, '2 games'], [1.5, '1 game'], [1000, '1,000 games'], [null, '0 games']];
  for (const [n, want] of cases) assert.equal(app.countText(n, 'game', 'games'), want, `countText(${n})`);
});

test('fmtPlaytime', () => {
  const cases = [
    [0, 'Never played'], [undefined, 'Never played'], [1, '1 min'], [30, '1 min'], [89, '1 min'], [90, '2 min'],
    [3599, '60 min'], [3600, '1.0 hrs'], [5400, '1.5 hrs'], [35999, '10.0 hrs'], [36000, '10 hrs'], [43200, '12 hrs'],
  ];
  for (const [s, want] of cases) assert.equal(app.fmtPlaytime(s), want, `fmtPlaytime(${s})`);
});

test('fmtEta', () => {
  const cases = [
    [[100, 0], ''], [[0, 100], ''], [[-50, 100], ''], [[1, 100], '1s left'], [[5900, 100], '59s left'],
    [[6000, 100], '1 min left'], [[6001, 100], '2 min left'], [[359999, 100], '60 min left'], [[360000, 100], '1.0 h left'],
    [[540000, 100], '1.5 h left'],
  ];
  for (const [[left, bps], want] of cases) assert.equal(app.fmtEta(left, bps), want, `fmtEta(${left}, ${bps})`);
  // A download whose total is 0 has a negative remainder.
  assert.equal(app.fmtEta(0 - 500, 1000), '');
});

test('fmtAgo', () => {
  const ago = (seconds) => new Date(Date.now() - seconds * 1000).toISOString();
  const cases = [
    ['', ''], ['not a time', ''], ['1970-01-01T00:00:00Z', ''], [ago(5), 'just now'], [ago(-3600), 'just now'],
    [ago(90), '2 min ago'], [ago(3 * 3600), '3 h ago'], [ago(5 * 86400), '5 d ago'],
  ];
  for (const [text, want] of cases) assert.equal(app.fmtAgo(text), want, `fmtAgo(${text})`);
  const old = '2020-03-04T10:00:00Z';
  assert.equal(app.fmtAgo(old), app.fmtDate(old));
  assert.match(app.fmtDate(old), /2020/);
  assert.equal(app.fmtDate(''), '');
});

test('ratingInfo', () => {
  const cases = [
    [null, 'No reviews yet', 'muted'], [{ total: 0, percent: 100 }, 'No reviews yet', 'muted'],
    [{ total: 50, percent: 95 }, 'Overwhelmingly positive', 'good'], [{ total: 20, percent: 96 }, 'Very positive', 'good'],
    [{ total: 10, percent: 80 }, 'Very positive', 'good'], [{ total: 10, percent: 79 }, 'Mostly positive', 'good'],
    [{ total: 10, percent: 70 }, 'Mostly positive', 'good'], [{ total: 10, percent: 69 }, 'Mixed', 'mixed'],
    [{ total: 10, percent: 40 }, 'Mixed', 'mixed'], [{ total: 10, percent: 39 }, 'Mostly negative', 'bad'],
  ];
  for (const [rating, t, c] of cases) assert.deepEqual({ ...app.ratingInfo(rating) }, { t, c }, JSON.stringify(rating));
});

test('safeColor', () => {
  const cases = [
    ['#12345', '#12345'], ['#abc', '#abc'], ['#ABCDEF12', '#ABCDEF12'], ['red', '#ffb547'], ['#12', '#ffb547'],
    ['#123456789', '#ffb547'], ['#12345g', '#ffb547'], [null, '#ffb547'], ['#fff;background:url(x)', '#ffb547'],
    ['#fff\n', '#ffb547'],
  ];
  for (const [value, want] of cases) assert.equal(app.safeColor(value), want, JSON.stringify(value));
});

test('img writes the address as hex after the image base, once per address', () => {
  app.S.boot = { img_base: 'timg://localhost/' };
  assert.equal(app.img('fixture://a b'), 'timg://localhost/666978747572653a2f2f612062');
  assert.equal(app.img('https://x/é'), 'timg://localhost/' + Buffer.from('https://x/é').toString('hex'));
  assert.equal(app.img(''), '');
  assert.equal(app.imgMemo.get('fixture://a b'), 'timg://localhost/666978747572653a2f2f612062');
});

test('errMsg', () => {
  assert.equal(app.errMsg({ code: 'x', message: 'Boom' }), 'Boom');
  assert.equal(app.errMsg({ code: 'bad_slug', message: '' }), 'bad_slug');
  assert.equal(app.errMsg('Command nope not found'), 'Command nope not found');
});

test('debounce runs once with the latest arguments', async () => {
  const seen = [];
  let ran;
  const first = new Promise((resolve) => { ran = resolve; });
  const run = app.debounce((v) => { seen.push(v); ran(); }, 20);
  run(1);
  run(2);
  run(3);
  await first;
  // A timer set now is due after any the calls left pending, and timers run in the order they are due.
  await new Promise((resolve) => setTimeout(resolve, 20));
  assert.deepEqual(seen, [3]);
});
