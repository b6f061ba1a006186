// The page global object: `window.__ORVANTA__`, injected at document start
// into the main frame of our own scheme's pages. Every call travels as one
// JSON text through the script message handler "orvanta" and carries the
// run's secret, so a message composed without the object is refused.
#include <string>

#include "shell/gtk_shell.hpp"

namespace orv::shell {

// Builds the injected script from a fixed template, with `token` set in place of its one
// placeholder. The token lands as is inside a double-quoted JavaScript string, so it must hold no
// quote, backslash or line break.
std::string page_global_script(const std::string& token) {
    // The script gives up outside the top frame of the orvanta: scheme, when the global already
    // exists, or when the message handler is missing. invoke resolves with answer.value when
    // answer.ok and rejects with answer.error otherwise. listen keeps the handler under a local id
    // before asking for the subscription and drops it if that fails; __deliver finds it by id and
    // logs a handler's throw. The object is frozen and defined non-writable and non-configurable.
    std::string script = R"JS((function () {
  "use strict";
  if (window.location.protocol !== "orvanta:" || window !== window.top) return;
  if (Object.prototype.hasOwnProperty.call(window, "__ORVANTA__")) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.orvanta;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var TOKEN = "@TOKEN@";
  var callbacks = new Map();
  var nextCallback = 1;

  function invoke(cmd, args) {
    var message;
    try {
      message = JSON.stringify({ token: TOKEN, cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject("argumentos no serializables: " + e);
    }
    return post(message).then(function (text) {
      var answer = JSON.parse(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }

  function listen(event, handler) {
    if (typeof handler !== "function") return Promise.reject("el manejador no es una función");
    var id = nextCallback++;
    callbacks.set(id, handler);
    return invoke("plugin:event|listen", { event: String(event), target: { kind: "Any" }, handler: id }).then(
      function (eventId) {
        return function unlisten() {
          callbacks.delete(id);
          return invoke("plugin:event|unlisten", { event: String(event), eventId: eventId });
        };
      },
      function (error) {
        callbacks.delete(id);
        throw error;
      });
  }

  function deliver(id, message) {
    var handler = callbacks.get(id);
    if (!handler) return;
    try { handler(message); } catch (e) { console.error(e); }
  }

  var api = {
    core: Object.freeze({ invoke: invoke }),
    event: Object.freeze({
      listen: listen,
      emit: function (event, payload) { return invoke("plugin:event|emit", { event: String(event), payload: payload }); },
      emitTo: function (target, event, payload) {
        return invoke("plugin:event|emit_to", { target: target, event: String(event), payload: payload });
      }
    }),
    __deliver: deliver
  };
  Object.defineProperty(window, "__ORVANTA__", { value: Object.freeze(api), writable: false, configurable: false, enumerable: false });
})();
)JS";
    const std::string mark = "@TOKEN@";
    // find gives the first match, and the template holds the mark once, so one replace sets the
    // token.
    script.replace(script.find(mark), mark.size(), token);
    return script;
}

}  // namespace orv::shell
