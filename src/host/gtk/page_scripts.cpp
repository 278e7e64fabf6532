#include "host/gtk/page_scripts.h"

#include <fmt/format.h>

namespace rorer_edazuri::host::gtk {

namespace {

// The bridge. Everything it calls is taken when it is injected, before any page script runs, and
// called through the taken references only: a page that later replaces fetch, a prototype method,
// a setter or an iterator on Object.prototype never sees the frame token, and cannot change what a
// call sends. The objects that carry the token have no prototype, so nothing inherited is looked up
// on them.
//
// Every request body leaves as an ArrayBuffer, recognised by the engine's own brand checks (not by
// instanceof, which a page can redefine): WebKit's custom-scheme handler crashes the UI process on
// Blob, File and FormData bodies, so nothing else ever reaches fetch(). Errors come back as an HTTP
// error status with the text as the body, which becomes the rejection.
constexpr std::string_view kBridgeTemplate = R"JS((function () {
  "use strict";
  if (window.__BRIX_HOST__ || window.location.origin !== __ORIGIN__) return;
  var FRAME = __FRAME__;

  var apply = Reflect.apply;
  var create = Object.create;
  var keys = Object.keys;
  var freeze = Object.freeze;
  var defineProperty = Object.defineProperty;
  var getPrototypeOf = Object.getPrototypeOf;
  var describe = Object.getOwnPropertyDescriptor;
  var toText = String;
  var encodeComponent = encodeURIComponent;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var lower = String.prototype.toLowerCase;
  var substring = String.prototype.substring;
  var fetchNow = window.fetch;
  var later = window.setTimeout;
  var PromiseNow = Promise;
  var then = Promise.prototype.then;
  var resolveWith = Promise.resolve;
  var rejectWith = Promise.reject;
  var Bytes = Uint8Array;
  var getter = function (proto, name) { return describe(proto, name).get; };
  var bufferLength = getter(ArrayBuffer.prototype, "byteLength");
  var bufferSlice = ArrayBuffer.prototype.slice;
  var typedArray = getPrototypeOf(Uint8Array.prototype);
  var typedBuffer = getter(typedArray, "buffer");
  var typedOffset = getter(typedArray, "byteOffset");
  var typedLength = getter(typedArray, "byteLength");
  var typedSet = typedArray.set;
  var dataBuffer = getter(DataView.prototype, "buffer");
  var dataOffset = getter(DataView.prototype, "byteOffset");
  var dataLength = getter(DataView.prototype, "byteLength");
  var encoder = new TextEncoder();
  var encode = TextEncoder.prototype.encode;
  var responseOk = getter(Response.prototype, "ok");
  var responseHeaders = getter(Response.prototype, "headers");
  var responseText = Response.prototype.text;
  var responseBytes = Response.prototype.arrayBuffer;
  var headerOf = Headers.prototype.get;
  var push = Array.prototype.push;
  var indexOf = Array.prototype.indexOf;
  var splice = Array.prototype.splice;
  var slice = Array.prototype.slice;
  var listeners = create(null);

  function call(fn, self) { return apply(fn, self, apply(slice, arguments, [2])); }
  function isArrayBuffer(value) {
    try { call(bufferLength, value); return true; } catch (e) { return false; }
  }

  // The bytes of an ArrayBuffer or a view of one (only the viewed bytes), or nothing.
  function bytesOf(value) {
    if (isArrayBuffer(value)) return value;
    var buffer, offset, length;
    try {
      buffer = call(typedBuffer, value); offset = call(typedOffset, value); length = call(typedLength, value);
    } catch (e) {
      try {
        buffer = call(dataBuffer, value); offset = call(dataOffset, value); length = call(dataLength, value);
      } catch (e2) { return null; }
    }
    if (!isArrayBuffer(buffer)) {
      // Shared memory: copied into a buffer of its own.
      var copy = new Bytes(length);
      call(typedSet, copy, new Bytes(buffer, offset, length));
      return call(typedBuffer, copy);
    }
    if (offset === 0 && length === call(bufferLength, buffer)) return buffer;
    return call(bufferSlice, buffer, offset, offset + length);
  }

  function body(args) {
    var bytes = bytesOf(args);
    if (bytes !== null) return { bytes: bytes, type: "application/octet-stream" };
    var text = stringify(args === undefined || args === null ? {} : args);
    return { bytes: call(typedBuffer, call(encode, encoder, text === undefined ? "{}" : text)), type: "application/json" };
  }

  function reason(error) {
    if (typeof error === "string") return error;
    if (error && typeof error.message === "string") return error.message;
    return toText(error);
  }

  function answer(response) {
    var type = call(headerOf, call(responseHeaders, response), "Content-Type") || "";
    if (!call(responseOk, response)) {
      return call(then, call(responseText, response), function (text) { throw text; });
    }
    if (call(substring, type, 0, 16) === "application/json") {
      return call(then, call(responseText, response), function (text) { return text === "" ? null : parse(text); });
    }
    return call(responseBytes, response);
  }

  function invoke(cmd, args, options) {
    try {
      var headers = create(null);
      var given = (options && options.headers) || {};
      var names = keys(given);
      for (var i = 0; i < names.length; i++) {
        var name = toText(names[i]);
        var folded = call(lower, name);
        // The content type follows the arguments, and the frame token is the bridge's alone.
        if (folded === "content-type" || folded === "__FRAME_HEADER__") continue;
        headers[name] = toText(given[names[i]]);
      }
      var payload = body(args);
      headers["Content-Type"] = payload.type;
      headers["__FRAME_HEADER__"] = FRAME;
      var init = create(null);
      init.method = "POST";
      init.body = payload.bytes;
      init.headers = headers;
      init.cache = "no-store";
      var sent = call(fetchNow, window, "ipc://localhost/" + encodeComponent(toText(cmd)), init);
      return call(then, call(then, sent, answer), undefined, function (error) { throw reason(error); });
    } catch (error) {
      return call(rejectWith, PromiseNow, reason(error));
    }
  }

  function listen(event, handler) {
    var name = toText(event);
    var entry = { handler: handler };
    if (!listeners[name]) listeners[name] = [];
    call(push, listeners[name], entry);
    return call(resolveWith, PromiseNow, function () {
      var list = listeners[name] || [];
      var at = call(indexOf, list, entry);
      if (at >= 0) call(splice, list, at, 1);
    });
  }

  function emit(event, payload) {
    return call(then, invoke("plugin:event|emit", { event: toText(event), payload: payload === undefined ? null : payload }),
                function () {});
  }

  function deliver(event, payload) {
    var list = call(slice, listeners[event] || []);
    for (var i = 0; i < list.length; i++) {
      try { list[i].handler({ event: event, payload: payload }); }
      catch (error) { call(later, window, function () { throw error; }); }
    }
  }

  var api = { invoke: invoke, listen: listen, emit: emit };
  defineProperty(api, "__deliver", { value: deliver });
  defineProperty(window, "__BRIX_HOST__", {
    value: freeze(api), writable: false, enumerable: false, configurable: false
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
  script = replace_all(std::move(script), "__FRAME_HEADER__", kFrameTokenHeader);
  return replace_all(std::move(script), "__FRAME__", js_string(frame_token));
}

std::string deliver_event_script(std::string_view event, std::string_view payload_text) {
  return fmt::format("window.__BRIX_HOST__ && window.__BRIX_HOST__.__deliver({}, {});", js_string(event), payload_text);
}

}  // namespace rorer_edazuri::host::gtk
