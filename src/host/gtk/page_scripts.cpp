#include "host/gtk/page_scripts.h"

#include <fmt/format.h>

namespace rorer_edazuri::host::gtk {

namespace {

// The bridge. Every request body leaves as an ArrayBuffer: WebKit's custom-scheme handler crashes
// the UI process on Blob, File and FormData bodies, so nothing else ever reaches fetch(). Errors
// come back as an HTTP error status with the text as the body, which becomes the rejection.
constexpr std::string_view kBridgeTemplate = R"JS((function () {
  "use strict";
  if (window.__BRIX_HOST__ || window.location.origin !== __ORIGIN__) return;
  var FRAME = __FRAME__;
  var encoder = new TextEncoder();
  var listeners = new Map();

  function body(args) {
    if (args instanceof ArrayBuffer) return { bytes: args, type: "application/octet-stream" };
    if (ArrayBuffer.isView(args)) {
      var whole = args.byteOffset === 0 && args.byteLength === args.buffer.byteLength &&
                  args.buffer instanceof ArrayBuffer;
      var bytes = whole ? args.buffer : args.buffer.slice(args.byteOffset, args.byteOffset + args.byteLength);
      return { bytes: bytes, type: "application/octet-stream" };
    }
    var text = JSON.stringify(args === undefined || args === null ? {} : args);
    return { bytes: encoder.encode(text).buffer, type: "application/json" };
  }

  function reason(error) {
    if (typeof error === "string") return error;
    if (error && typeof error.message === "string") return error.message;
    return String(error);
  }

  function invoke(cmd, args, options) {
    var headers = {};
    try {
      var given = (options && options.headers) || {};
      Object.keys(given).forEach(function (name) { headers[name] = String(given[name]); });
      var payload = body(args);
      headers["Content-Type"] = payload.type;
      headers["X-Brix-Frame"] = FRAME;
      return fetch("ipc://localhost/" + encodeURIComponent(String(cmd)), {
        method: "POST", body: payload.bytes, headers: headers, cache: "no-store"
      }).then(function (response) {
        var type = response.headers.get("Content-Type") || "";
        if (!response.ok) return response.text().then(function (text) { throw text; });
        if (type.indexOf("application/json") === 0) {
          return response.text().then(function (text) { return text === "" ? null : JSON.parse(text); });
        }
        return response.arrayBuffer();
      }).catch(function (error) { throw reason(error); });
    } catch (error) {
      return Promise.reject(reason(error));
    }
  }

  function listen(event, handler) {
    var name = String(event);
    var entry = { handler: handler };
    if (!listeners.has(name)) listeners.set(name, []);
    listeners.get(name).push(entry);
    return Promise.resolve(function () {
      var list = listeners.get(name) || [];
      var at = list.indexOf(entry);
      if (at >= 0) list.splice(at, 1);
    });
  }

  function emit(event, payload) {
    return invoke("plugin:event|emit", { event: String(event), payload: payload === undefined ? null : payload })
      .then(function () {});
  }

  function deliver(event, payload) {
    (listeners.get(event) || []).slice().forEach(function (entry) {
      try { entry.handler({ event: event, payload: payload }); }
      catch (error) { setTimeout(function () { throw error; }); }
    });
  }

  var api = { invoke: invoke, listen: listen, emit: emit };
  Object.defineProperty(api, "__deliver", { value: deliver });
  Object.defineProperty(window, "__BRIX_HOST__", {
    value: Object.freeze(api), writable: false, enumerable: false, configurable: false
  });
})();)JS";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::string js_string(std::string_view text) {
  return base::Json(std::string(text)).dump(-1, ' ', false, base::Json::error_handler_t::replace);
}

std::string webview_identity_script(std::string_view label) {
  return fmt::format(
      "Object.defineProperty(window, \"__BRIX_WEBVIEW__\", {{ value: Object.freeze({{ label: {} }}), "
      "writable: false, enumerable: false, configurable: false }});",
      js_string(label));
}

std::string bridge_script(std::string_view frame_token, std::string_view app_origin) {
  auto script = replace_all(std::string(kBridgeTemplate), "__ORIGIN__", js_string(app_origin));
  return replace_all(std::move(script), "__FRAME__", js_string(frame_token));
}

std::string deliver_event_script(std::string_view event, const base::Json& payload) {
  return fmt::format("window.__BRIX_HOST__ && window.__BRIX_HOST__.__deliver({}, {});", js_string(event),
                     payload.dump(-1, ' ', false, base::Json::error_handler_t::replace));
}

}  // namespace rorer_edazuri::host::gtk
