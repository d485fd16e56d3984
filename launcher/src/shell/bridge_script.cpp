/*
 * Builds the page-side half of the bridge: a template script whose scheme, host and channel
 * expression are filled in from a transport, plus a fixed dialog add-on. The core script defines
 * invoke and listen and the resolve and event entry points that the shell's resolve_script and
 * event_script call. The dialog script only extends the object the core script defined, so it has
 * effect only when run after it. is_own_page and start_address give the origin check and start
 * address for the same transport.
 */
#include "shell/bridge_script.hpp"

namespace vh::shell {
namespace {

// The script keeps its own references to the message channel and to the resolve table, so page
// code that later replaces globals cannot intercept answers. Every document numbers its calls from 1
// and makes a random token of its own at its start, sent with every call: the shell answers by
// evaluating window.__VARNHOLD_IPC__.resolve(token, id, ok, value), which settles nothing in any other
// document, since an answer can reach the page after the engine has put a new document in its place.
// Events come with .event(name, payload). @SCHEME@, @HOST@ and @CHANNEL@ are filled in from the transport.
constexpr std::string_view kCoreTemplate = R"JS((function () {
  'use strict';
  if (window.__VARNHOLD__ || location.protocol !== '@SCHEME@:' || location.host !== '@HOST@') return;
  const channel = @CHANNEL@;
  if (!channel || typeof channel.postMessage !== 'function') return;
  const post = channel.postMessage.bind(channel);
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  const token = (function () {
    const bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    return Array.from(bytes, function (b) { return (b + 256).toString(16).slice(1); }).join('');
  })();

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      const id = nextId++;
      let message;
      try {
        message = token + ':' + id + ':' + JSON.stringify({ cmd: String(cmd), args: args === undefined ? null : args });
      } catch (e) {
        reject(String(e));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      post(message);
    });
  }

  function listen(event, handler) {
    const id = nextId++;
    listeners.set(id, { event: String(event), handler: handler });
    return invoke('plugin:event|listen', { event: String(event), handler: id }).then(
      function () {
        return function unlisten() {
          if (!listeners.delete(id)) return Promise.resolve();
          return invoke('plugin:event|unlisten', { event: String(event), eventId: id });
        };
      },
      function (error) {
        listeners.delete(id);
        throw error;
      });
  }

  function windowCommand(name) {
    return function () { return invoke('plugin:window|' + name); };
  }
  const current = Object.freeze({
    label: 'main',
    minimize: windowCommand('minimize'),
    close: windowCommand('close'),
    startDragging: windowCommand('start_dragging'),
    toggleMaximize: windowCommand('internal_toggle_maximize'),
  });

  Object.defineProperty(window, '__VARNHOLD_IPC__', {
    value: Object.freeze({
      resolve: function (to, id, ok, value) {
        if (to !== token) return;
        const call = pending.get(id);
        if (!call) return;
        pending.delete(id);
        (ok ? call.resolve : call.reject)(value);
      },
      event: function (name, payload) {
        listeners.forEach(function (entry, id) {
          if (entry.event !== name) return;
          try {
            entry.handler({ event: name, id: id, payload: payload });
          } catch (e) {
            setTimeout(function () { throw e; });
          }
        });
      },
    }),
  });

  Object.defineProperty(window, '__VARNHOLD__', {
    value: {
      invoke: invoke,
      listen: listen,
      window: Object.freeze({ getCurrent: function () { return current; } }),
    },
  });

  // The marked element itself, not its children, moves the window; a double press asks to
  // maximise, which the shell ignores for a fixed-size window.
  document.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || !(e.target instanceof Element) || !e.target.hasAttribute('data-drag-region')) return;
    e.preventDefault();
    if (e.detail === 2) current.toggleMaximize().catch(function () {});
    else current.startDragging().catch(function () {});
  }, true);
})();
)JS";

// The search resumes after the inserted value, so a value that itself contains the token is not
// replaced again. Example: "@HOST@" in "x@HOST@y" with "app" gives "xappy", and the next search
// starts after "app".
void replace_all(std::string& text, std::string_view token, std::string_view value) {
    for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size())) {
        text.replace(at, token.size(), value);
    }
}

}  // namespace

bool is_own_page(std::string_view uri, std::string_view origin) {
    return uri.size() > origin.size() && uri.starts_with(origin) && uri[origin.size()] == '/';
}

std::string start_address(const PageTransport& transport, std::string_view start_page) {
    return std::string(transport.origin) + "/" + std::string(start_page);
}

// The scheme and host land inside single-quoted string literals in the template, while the channel
// lands as a bare expression that the page evaluates when the script runs.
std::string core_bridge_script(const PageTransport& transport) {
    std::string script(kCoreTemplate);
    replace_all(script, "@SCHEME@", transport.scheme);
    replace_all(script, "@HOST@", transport.host);
    replace_all(script, "@CHANNEL@", transport.channel);
    return script;
}

// The function-local static is built once, on the first call, and the returned view stays valid
// for the rest of the program.
std::string_view core_bridge_script() {
    static const std::string script = core_bridge_script(kPageTransport);
    return script;
}

// A string literal is returned, so the view never dangles. The script does nothing when the core
// object is missing or already has a dialog member, and message accepts a title string in place of
// an options object.
std::string_view dialog_bridge_script() {
    return R"JS((function () {
  'use strict';
  const bridge = window.__VARNHOLD__;
  if (!bridge || bridge.dialog) return;
  bridge.dialog = Object.freeze({
    open: function (options) { return bridge.invoke('plugin:dialog|open', { options: options || {} }); },
    save: function (options) { return bridge.invoke('plugin:dialog|save', { options: options || {} }); },
    message: function (text, options) {
      const o = typeof options === 'string' ? { title: options } : (options || {});
      return bridge.invoke('plugin:dialog|message', { message: String(text), title: o.title, kind: o.kind });
    },
  });
})();
)JS";
}

}  // namespace vh::shell
