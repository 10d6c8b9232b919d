// A stand-in for the launcher's bridge, injected before the page's script runs. It keeps the shell's
// contract: one frozen global with invoke(cmd, args) -> Promise (answers and errors travel as JSON, a
// name without a handler is refused with the bridge's text) and listen(event, handler) -> Promise of
// an unlisten function, handlers receiving {event, payload}. Answers and events arrive as separate
// turns. window.__stub lets a scenario answer, defer, fail, emit and read the call log.
'use strict';

// Runs inside the page: it must not use anything from this module's scope.
function installStub(world) {
  const copy = (value) => (value === undefined ? null : JSON.parse(JSON.stringify(value)));
  // A separate task that needs no timer, so scenarios may stop the page's clock.
  const later = (fn) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => fn();
    channel.port2.postMessage(null);
  };
  const listeners = new Map();
  const stub = {
    world,
    calls: [],
    logs: [],
    violations: [],
    handlers: {},
    pending: {},
    catalogCache: {},
    on(cmd, handler) {
      this.handlers[cmd] = handler;
    },
    answer(cmd, value) {
      this.handlers[cmd] = () => value;
    },
    fail(cmd, error) {
      this.handlers[cmd] = () => Promise.reject(error);
    },
    // Holds every call of the command until release() or refuse() settles the oldest one.
    defer(cmd) {
      this.pending[cmd] = this.pending[cmd] || [];
      this.handlers[cmd] = (args) => new Promise((resolve, reject) => this.pending[cmd].push({ args, resolve, reject }));
    },
    release(cmd, value) {
      const held = this.pending[cmd].shift();
      held.resolve(value);
      return held.args;
    },
    refuse(cmd, error) {
      const held = this.pending[cmd].shift();
      held.reject(error);
      return held.args;
    },
    held(cmd) {
      return (this.pending[cmd] || []).map((entry) => entry.args);
    },
    emit(event, payload) {
      const text = JSON.stringify(payload === undefined ? null : payload);
      later(() => {
        for (const handler of Array.from(listeners.get(event) || [])) handler({ event, payload: JSON.parse(text) });
      });
    },
    callsOf(cmd) {
      return this.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
    },
  };

  const invoke = (cmd, args) => {
    const name = String(cmd);
    const sent = copy(args === undefined ? {} : args);
    stub.calls.push({ cmd: name, args: sent });
    return new Promise((resolve, reject) => {
      later(() => {
        const handler = stub.handlers[name];
        if (!handler) {
          reject(`Command ${name} not found`);
          return;
        }
        let result;
        try {
          result = handler(sent);
        } catch (error) {
          reject(copy(error));
          return;
        }
        Promise.resolve(result).then(
          (value) => later(() => resolve(copy(value))),
          (error) => later(() => reject(copy(error))));
      });
    });
  };

  const listen = (event, handler) => {
    if (typeof handler !== 'function') return Promise.reject('listen needs a function');
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    const entry = (message) => handler(message);
    listeners.get(name).add(entry);
    return Promise.resolve(() => listeners.get(name).delete(entry));
  };

  // The sample store, answered as the launcher answers it offline.
  const notFound = { code: 'not_found', message: 'Not found', status: 404 };
  const matches = (game, query) => {
    const q = (query.q || '').trim().toLowerCase();
    if (q && !(`${game.title} ${(game.tags || []).join(' ')} ${game.creator ? game.creator.display_name : ''}`.toLowerCase().includes(q))) return false;
    if (query.tag && !(game.tags || []).some((tag) => tag.toLowerCase() === query.tag.toLowerCase())) return false;
    if (query.platform === 'web') return Boolean(game.playable_in_browser) || (game.platforms || []).includes('web');
    if (query.platform && !(game.platforms || []).includes(query.platform)) return false;
    return true;
  };
  const catalogKey = (query) => JSON.stringify([query.q || '', query.tag || '', query.platform || '', query.sort || '']);
  stub.handlers = {
    bootstrap: () => world.boot,
    ui_log: (args) => {
      stub.logs.push(args.msg);
      return null;
    },
    api_home: () => world.home,
    api_catalog: (args) => {
      if (args.cached) return stub.catalogCache[catalogKey(args)] || null;
      const all = world.catalog.filter((game) => matches(game, args));
      const size = world.pageSize || 12;
      const page = args.page || 1;
      const answer = { games: all.slice((page - 1) * size, page * size), page, pages: Math.max(1, Math.ceil(all.length / size)), total: all.length };
      if (page === 1) stub.catalogCache[catalogKey(args)] = answer;
      return answer;
    },
    cache_get: () => null,
    api_game: (args) => (world.games[args.slug] ? world.games[args.slug] : Promise.reject(notFound)),
    auth_me: () => (world.boot.user ? world.boot.user : Promise.reject({ code: 'signed_out', message: 'Not signed in', status: 0 })),
    api_library: () => (world.boot.user ? world.library : Promise.reject({ code: 'signed_out', message: 'Sign in to see your library', status: 401 })),
    open_external: () => null,
    auth_device_cancel: () => null,
    cache_info: () => 123456,
    cache_clear: () => null,
  };
  // Commands that change nothing unless a scenario says how they answer.
  for (const name of ['dl_pause', 'dl_resume', 'dl_cancel', 'dl_dismiss', 'play_game', 'play_web', 'update_game', 'open_game_folder',
    'library_set', 'uninstall_game', 'auth_logout']) {
    stub.handlers[name] = () => null;
  }

  document.addEventListener('securitypolicyviolation', (event) => {
    stub.violations.push(`${event.effectiveDirective} ${event.blockedURI}`);
  });
  const fixed = (value) => ({ value, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, '__TOLVANE__', fixed(Object.freeze({ invoke, listen })));
  window.__stub = stub;
}

module.exports = { installStub };
