// Serves ui/ as the launcher does: the page's files with the launcher's content security policy
// (read from the same file the build embeds, with a fresh nonce in script-src), and the sample
// store's images under /img/<hex of the image address>.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '../../..');
const UI = path.join(ROOT, 'ui');
const FIXTURES = path.join(ROOT, 'fixtures');
const POLICY_FILE = path.join(ROOT, 'src/shell/content_policy.txt');
const PAGE_FILES = {
  '/index.html': 'text/html',
  '/app.js': 'text/javascript',
  '/app.css': 'text/css',
  '/logo.svg': 'image/svg+xml',
};

const policyDirectives = () =>
  fs.readFileSync(POLICY_FILE, 'utf8').split('\n').map((line) => line.trim()).filter(Boolean).map((line) => {
    const space = line.indexOf(' ');
    return [line.slice(0, space), line.slice(space + 1)];
  });

// The header text, joined as the launcher joins it.
const contentPolicy = (nonce) =>
  policyDirectives().map(([name, sources]) => `${name} ${sources}${name === 'script-src' ? ` 'nonce-${nonce}'` : ''}`).join('; ');

const imageFile = (hex) => {
  if (!/^(?:[0-9a-f]{2})+$/.test(hex)) return null;
  const address = Buffer.from(hex, 'hex').toString('utf8');
  const prefix = 'fixture://';
  if (!address.startsWith(prefix)) return null;
  // A query names the same file, as it would on a web server.
  const relative = address.slice(prefix.length).split('?')[0];
  if (relative.split('/').includes('..')) return null;
  return path.join(FIXTURES, relative);
};

const startServer = () =>
  new Promise((resolve) => {
    const server = http.createServer((request, response) => {
      const url = new URL(request.url, 'http://localhost');
      let pathname = url.pathname === '/' ? '/index.html' : url.pathname;
      if (pathname.startsWith('/img/')) {
        const file = imageFile(pathname.slice(5));
        if (!file || !fs.existsSync(file)) {
          response.writeHead(404).end();
          return;
        }
        response.writeHead(200, { 'Content-Type': file.endsWith('.svg') ? 'image/svg+xml' : 'image/png' });
        response.end(fs.readFileSync(file));
        return;
      }
      const type = PAGE_FILES[pathname];
      if (!type) {
        response.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
        return;
      }
      response.writeHead(200, {
        'Content-Type': type,
        'Content-Security-Policy': contentPolicy(crypto.randomBytes(16).toString('base64')),
        'Cache-Control': 'no-store',
      });
      response.end(fs.readFileSync(path.join(UI, pathname.slice(1))));
    });
    server.listen(0, '127.0.0.1', () => resolve({ server, origin: `http://127.0.0.1:${server.address().port}` }));
  });

module.exports = { startServer, contentPolicy, ROOT, FIXTURES };
