// Loads the page's script into a fresh context without a document, for its pure functions.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const SOURCE = fs.readFileSync(path.join(__dirname, '../../app.js'), 'utf8');

const loadApp = () => {
  const context = vm.createContext({ TextEncoder, URL, setTimeout, clearTimeout, console });
  vm.runInContext(SOURCE, context, { filename: 'app.js' });
  // Top-level bindings of a classic script live in the context's global scope.
  return new Proxy({}, { get: (_, name) => vm.runInContext(String(name), context) });
};

module.exports = { loadApp };
