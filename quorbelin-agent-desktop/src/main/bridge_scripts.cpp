/*
 * Defines the three bridge scripts as JavaScript text. The core bridge tracks each outstanding
 * call in a map from a call number to its promise callbacks: invoke sends {id, cmd, args} as a
 * JSON text on the invoke event, and the reply event settles and forgets that entry. listen first
 * asks the program with "shell.event.listen" and only then keeps the handler locally, and __emit
 * hands events to those handlers. The clipboard and dialog scripts depend on the core bridge
 * running first.
 */
#include "main/bridge_scripts.hpp"

namespace qb::desktop {

// A second run returns at once, so the first bridge object and its pending calls are kept. Call
// numbers start at 1. A reply that is not JSON or names an unknown number is dropped. Arguments
// that JSON.stringify refuses, such as a cyclic object, reject the promise with the error's text
// before anything is recorded or sent. A throwing handler is rethrown from a timer, so the
// handlers after it still run. __emit and window.__QUORBELIN__ are defined without writable or
// configurable, so a page cannot replace them.
const std::string_view kCoreBridgeScript = R"JS((function () {
  "use strict";
  if (window.__QUORBELIN__) return;
  var label = __QB_WINDOW_LABEL__;
  var pending = new Map();
  var handlers = new Map();
  var nextId = 1;
  document.addEventListener("__quorbelin_reply", function (e) {
    var msg;
    try { msg = JSON.parse(e.detail); } catch (_) { return; }
    var p = msg && pending.get(msg.id);
    if (!p) return;
    pending.delete(msg.id);
    if (msg.ok) p.resolve(msg.value); else p.reject(msg.error);
  });
  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      var body;
      try {
        body = JSON.stringify({ id: id, cmd: String(command), args: args === undefined ? {} : args });
      } catch (err) {
        reject(String(err));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      document.dispatchEvent(new CustomEvent("__quorbelin_invoke", { detail: body }));
    });
  }
  function listen(event, handler) {
    event = String(event);
    return invoke("shell.event.listen", { event: event }).then(function () {
      var set = handlers.get(event);
      if (!set) { set = new Set(); handlers.set(event, set); }
      var entry = { handler: handler };
      set.add(entry);
      return function () { set.delete(entry); };
    });
  }
  function emit(event, payload) {
    var set = handlers.get(event);
    if (!set) return;
    set.forEach(function (entry) {
      try { entry.handler(payload); } catch (err) { setTimeout(function () { throw err; }); }
    });
  }
  var bridge = {
    invoke: invoke,
    listen: listen,
    window: Object.freeze({
      label: label,
      close: function () { return invoke("shell.window.close"); },
      minimize: function () { return invoke("shell.window.minimize"); },
      startDragging: function () { return invoke("shell.window.start_dragging"); },
      toggleMaximize: function () { return invoke("shell.window.toggle_maximize"); },
      isMaximized: function () { return invoke("shell.window.is_maximized"); }
    }),
    app: Object.freeze({
      getName: function () { return invoke("shell.app.name"); },
      getVersion: function () { return invoke("shell.app.version"); },
      hasTray: function () { return invoke("shell.app.has_tray"); }
    })
  };
  Object.defineProperty(bridge, "__emit", { value: emit });
  Object.defineProperty(window, "__QUORBELIN__", { value: bridge, enumerable: true });
})();
)JS";

// This attaches only when the core bridge exists and has no clipboard member yet. writeText
// converts its argument with String, so writeText(5) sends "5".
const std::string_view kClipboardBridgeScript = R"JS((function () {
  "use strict";
  var b = window.__QUORBELIN__;
  if (!b || b.clipboard) return;
  Object.defineProperty(b, "clipboard", { enumerable: true, value: Object.freeze({
    readText: function () { return b.invoke("clipboard.read_text"); },
    writeText: function (text) { return b.invoke("clipboard.write_text", { text: String(text) }); }
  }) });
})();
)JS";

// Any falsy options value, undefined included, is sent as an empty object.
const std::string_view kDialogBridgeScript = R"JS((function () {
  "use strict";
  var b = window.__QUORBELIN__;
  if (!b || b.dialog) return;
  Object.defineProperty(b, "dialog", { enumerable: true, value: Object.freeze({
    open: function (options) { return b.invoke("dialog.open", { options: options || {} }); },
    save: function (options) { return b.invoke("dialog.save", { options: options || {} }); }
  }) });
})();
)JS";

}  // namespace qb::desktop
