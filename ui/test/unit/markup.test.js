'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadApp } = require('../support/load-app');

const app = loadApp();

test('esc replaces the five characters and gives empty text for nothing', () => {
  assert.equal(app.esc(`<a href="x" onclick='y'>&</a>`), '&lt;a href=&quot;x&quot; onclick=&#39;y&#39;&gt;&amp;&lt;/a&gt;');
  assert.equal(app.esc(null), '');
  assert.equal(app.esc(undefined), '');
  assert.equal(app.esc(0), '0');
});

test('html escapes every interpolation, text and attribute alike', () => {
  const hostile = `"><img src=x onerror=alert(1)>`;
  const out = String(app.html`<div title="${hostile}">${hostile}</div>`);
  assert.equal(out, '<div title="&quot;&gt;&lt;img src=x onerror=alert(1)&gt;">&quot;&gt;&lt;img src=x onerror=alert(1)&gt;</div>');
  assert.ok(!out.includes('<img'));
});

test('html lets nested templates and lists through, drops nothing-values', () => {
  const inner = app.html`<b>${'<i>'}</b>`;
  const out = String(app.html`<p>${inner}${[app.html`<u>1</u>`, '<2>']}${null}${undefined}${false}${0}</p>`);
  assert.equal(out, '<p><b>&lt;i&gt;</b><u>1</u>&lt;2&gt;0</p>');
});

test('a plain string that looks like markup never passes as markup', () => {
  const fake = { text: '<script>', toString: () => '<script>' };
  assert.equal(String(app.html`${fake}`), '&lt;script&gt;');
  assert.throws(() => app.paint({}, '<b>x</b>'), { name: 'TypeError' });
});

test('icons, colours and image tags are built escaped', () => {
  app.S.boot = { img_base: 'timg://localhost/' };
  assert.equal(String(app.ic('i-x')), '<svg class="i" aria-hidden="true"><use href="#i-x"/></svg>');
  assert.equal(String(app.imgTag('')), '');
  const tag = String(app.imgTag('fixture://"x"', app.html` id="a"`, false, 'bg'));
  assert.equal(tag, `<img class="fade bg" src="timg://localhost/${Buffer.from('fixture://"x"').toString('hex')}" alt="" decoding="async" id="a">`);
  assert.match(String(app.imgTag('u')), /loading="lazy"/);
});

test('platIcons shows known platforms once, in order, with the browser flag', () => {
  const out = String(app.platIcons(['android', 'linux', 'windows', 'linux', 'psp', '<x>'], true));
  const order = [...out.matchAll(/#p-(\w+)/g)].map((m) => m[1]);
  assert.deepEqual(order, ['windows', 'linux', 'web', 'android']);
  assert.match(out, /title="Browser"/);
  assert.equal(String(app.platIcons()), '<span class="plats"></span>');
});

test('cleanAttributes keeps only the allowed attributes and web addresses', () => {
  const clean = (tag, attributes) => [...app.cleanAttributes(tag, attributes)].map(([n, v]) => `${n}=${v}`);
  assert.deepEqual(clean('a', [['href', ' https://x.test/a '], ['onclick', 'x'], ['style', 'x'], ['class', 'x'], ['title', 't']]),
    ['href=https://x.test/a', 'title=t']);
  assert.deepEqual(clean('a', [['href', 'javascript:alert(1)'], ['HREF', 'data:text/html,x'], ['id', 'y']]), []);
  assert.deepEqual(clean('img', [['src', 'HTTP://x/a.png'], ['srcset', 'x'], ['alt', 'a'], ['width', '10'], ['height', '10px']]),
    ['src=HTTP://x/a.png', 'alt=a', 'width=10', 'loading=lazy', 'decoding=async']);
  assert.deepEqual(clean('p', [['name', 'n'], ['title', 'ok'], ['onmouseover', 'x']]), ['title=ok']);
});
