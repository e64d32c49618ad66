// The page side of the desktop application's command bridge. The shell injects it at document
// start into the main frame of its own pages only, with the token that marks a call as coming
// from there; frames and pages of any other origin never see it.
//
//   const status = await invoke("check_service_status");      // rejects with the error text
//   const stop = window.__TOVIRA__.listen("service:ready", ({ event, payload }) => ...);
//   stop();
(() => {
  "use strict";
  const handler = window.webkit?.messageHandlers?.tovira;
  if (!handler || window !== window.top) return;
  const token = __TOVIRA_BRIDGE_TOKEN__;
  // Bound now, before any page script runs, so a page cannot reroute the calls later.
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const listeners = new Map();

  function invoke(cmd, args) {
    let message;
    try {
      message = stringify({ token, cmd: String(cmd), args: args ?? {} });
    } catch (error) {
      return Promise.reject(`Invalid arguments for ${cmd}: ${error}`);
    }
    return post(message).then((text) => {
      const reply = parse(text);
      if (Object.prototype.hasOwnProperty.call(reply, "error")) throw reply.error;
      return reply.ok;
    });
  }

  function listen(event, callback) {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    set.add(callback);
    return () => set.delete(callback);
  }

  // Called by the shell with the event's name and its payload as JSON text.
  function dispatch(event, payloadText) {
    const set = listeners.get(event);
    if (!set) return;
    let payload;
    try {
      payload = parse(payloadText);
    } catch {
      payload = payloadText;
    }
    for (const callback of [...set]) {
      try {
        callback({ event, payload });
      } catch (error) {
        console.error(`Listener of ${event} failed:`, error);
      }
    }
  }

  const fixed = { writable: false, configurable: false, enumerable: false };
  Object.defineProperty(window, "__TOVIRA__", { value: Object.freeze({ invoke, listen }), ...fixed });
  Object.defineProperty(window, "__TOVIRA_DISPATCH__", { value: dispatch, ...fixed });
  Object.defineProperty(window, "invoke", { value: invoke, ...fixed });
})();
