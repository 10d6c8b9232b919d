// The page's one way to the launcher, injected at document start into window "main" only.
//   window.__TOLVANE__.invoke(cmd, args) -> Promise of the command's answer; rejects with the
//     error object {code, message, status}, or with a text from the bridge itself.
//   window.__TOLVANE__.listen(event, handler) -> Promise of a function that stops listening;
//     handler receives {event, payload}.
(() => {
  'use strict';
  const handler = window.webkit.messageHandlers.tolvane;
  const post = handler.postMessage.bind(handler);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const listeners = new Map();

  const invoke = (cmd, args) =>
    post(stringify({ cmd: String(cmd), args: args === undefined ? {} : args })).then((text) => {
      const reply = parse(text);
      if (reply.ok) return reply.value;
      throw reply.error;
    });

  const listen = (event, callback) => {
    const name = String(event);
    if (typeof callback !== 'function') return Promise.reject('listen needs a function');
    let set = listeners.get(name);
    if (!set) {
      set = new Set();
      listeners.set(name, set);
    }
    const entry = (message) => callback(message);
    set.add(entry);
    return Promise.resolve(() => {
      set.delete(entry);
    });
  };

  // Called by the launcher with the event's name and its payload as JSON text.
  const deliver = (event, payloadText) => {
    const set = listeners.get(event);
    if (!set) return;
    const payload = parse(payloadText);
    for (const entry of Array.from(set)) {
      try {
        entry({ event, payload });
      } catch (error) {
        console.error(error);
      }
    }
  };

  // Called by the launcher with the pointer's place when the mouse's back button is released,
  // which the engine itself never hands the page: the page sees the DOM's back button (3).
  const backButton = (x, y) => {
    const target = document.elementFromPoint(x, y) || document;
    target.dispatchEvent(new MouseEvent('mouseup', { button: 3, bubbles: true, cancelable: true, composed: true, clientX: x, clientY: y }));
  };

  const fixed = (value) => ({ value, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, '__TOLVANE__', fixed(Object.freeze({ invoke, listen })));
  Object.defineProperty(window, '__tolvaneDeliver', fixed(deliver));
  Object.defineProperty(window, '__tolvaneBackButton', fixed(backButton));
})();
