/*
 * Builds the JavaScript source that the back end injects into pages; nothing here runs it. Two
 * raw-string templates carry placeholders such as __ORIGIN__, which the functions after them fill
 * through replace_all, with js_string quoting what must arrive as a JavaScript string. In the
 * filled bridge, invoke sends shorter JSON calls over the element in link once a relay has taken
 * it, and other calls through fetch. The waiting table, keyed by a running call number, leads an
 * answer that settle receives back to its promise. Events travel the other way: the text from
 * deliver_event_script calls __deliver, which runs the handlers that listen stored.
 */
#include "host/gtk/page_scripts.h"

#include <fmt/format.h>

#include "host/page_call.h"

namespace rorer_edazuri::host::gtk {

namespace {

// The bridge. Everything it calls is taken when it is injected, before any page script runs, and
// called through the taken references only: a page that later replaces fetch, a prototype method,
// a setter or an iterator on Object.prototype never sees the frame token, and cannot change what a
// call sends. The objects that carry the token have no prototype, so nothing inherited is looked up
// on them.
//
// JSON calls whose arguments are not large travel as script messages when the shell's relay takes
// the element the bridge offers at start (page_messages.h); everything else is a request to the IPC
// scheme. Over the element, a call is "<id>\n<frame token>\n<command>\n<headers>\n<arguments>"
// and an answer "<id>\n" followed by "j" and JSON text, "b" and Base64 bytes, or "e" and an error.
// The event options and the records of waiting calls have no prototype either: a getter a page
// put on Object.prototype would otherwise see the call, token and all.
//
// Every request body leaves as an ArrayBuffer, recognised by the engine's own brand checks (not by
// instanceof, which a page can redefine): WebKit's custom-scheme handler crashes the UI process on
// Blob, File and FormData bodies, so nothing else ever reaches fetch(). Errors come back as an HTTP
// error status with the text as the body, which becomes the rejection.
constexpr std::string_view kBridgeTemplate = R"JS((function () {
  "use strict";
  if (window.__BRIX_HOST__ || window.location.origin !== __ORIGIN__) return;
  var FRAME = __FRAME__;
  var MESSAGES = __MESSAGES__;

  var apply = Reflect.apply;
  var create = Object.create;
  var keys = Object.keys;
  var freeze = Object.freeze;
  var defineProperty = Object.defineProperty;
  var getPrototypeOf = Object.getPrototypeOf;
  var ObjectProto = Object.prototype;
  var isArray = Array.isArray;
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
  var codeAt = String.prototype.charCodeAt;
  var fromBase64 = window.atob;
  var nativeFromBase64 = typeof Uint8Array.fromBase64 === "function" ? Uint8Array.fromBase64 : null;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var initEvent = CustomEvent.prototype.initCustomEvent;
  var listenTo = EventTarget.prototype.addEventListener;
  var unlisten = EventTarget.prototype.removeEventListener;
  var stopEvent = Event.prototype.stopImmediatePropagation;
  var makeElement = Document.prototype.createElement;
  var CallEvent = CustomEvent;
  var OfferEvent = MouseEvent;
  var detailOf = getter(CustomEvent.prototype, "detail");
  var textIndex = String.prototype.indexOf;
  var wasTaken = getter(Event.prototype, "defaultPrevented");
  var listeners = create(null);
  var waiting = create(null);
  var calls = 0;

  // The path every call takes (send, settle) applies its methods with the arguments written out:
  // call() first copies its arguments into a new list, which there costs more than the work itself.
  function call(fn, self) { return apply(fn, self, apply(slice, arguments, [2])); }
  function isArrayBuffer(value) {
    try { call(bufferLength, value); return true; } catch (e) { return false; }
  }

  // The bytes of an ArrayBuffer or a view of one (only the viewed bytes), or nothing. Plain
  // records and lists are answered before the brand checks, which throw (and a thrown error costs
  // more than the rest of a call): a buffer whose prototype a page replaced by Object's is only
  // sent as the JSON it then stringifies to, never as a body of another kind.
  function bytesOf(value) {
    if (value === null || typeof value !== "object") return null;
    var proto = getPrototypeOf(value);
    if (proto === ObjectProto || proto === null || isArray(value)) return null;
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

  function jsonText(args) {
    var text = stringify(args === undefined || args === null ? {} : args);
    return text === undefined ? "{}" : text;
  }

  function body(bytes, text) {
    if (bytes !== null) return { bytes: bytes, type: "application/octet-stream" };
    return { bytes: call(typedBuffer, call(encode, encoder, text)), type: "application/json" };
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

  // Offers the element to the relay in the shell's world; it becomes the link once taken. WebKit
  // runs the start scripts of different worlds in no set order, so a relay that starts after the
  // bridge announces itself, and the bridge offers again then. Both run before any page script.
  function offerLink() {
    if (!MESSAGES) return;
    var element = call(makeElement, document, "div");
    function offer() {
      var init = create(null);
      init.cancelable = true;
      init.relatedTarget = element;
      var event = new OfferEvent("brix-ipc-link", init);
      call(dispatch, document, event);
      if (!call(wasTaken, event)) return false;
      call(listenTo, element, "brix-answer", settle);
      link = element;
      return true;
    }
    function relayStarted(event) {
      call(unlisten, document, "brix-ipc-relay", relayStarted, true);
      call(stopEvent, event);
      offer();
    }
    try {
      if (!offer()) call(listenTo, document, "brix-ipc-relay", relayStarted, true);
    } catch (error) {
      link = null;
    }
  }

  // Bytes answered to a JSON call (an image, a chunk of a file) come as Base64: the engine's own
  // decoder where it has one, which is several times faster on a chunk of megabytes.
  function bytesFromBase64(text) {
    if (nativeFromBase64 !== null) return call(typedBuffer, call(nativeFromBase64, Uint8Array, text));
    var binary = call(fromBase64, window, text);
    var bytes = new Bytes(binary.length);
    for (var i = 0; i < binary.length; i++) bytes[i] = call(codeAt, binary, i);
    return call(typedBuffer, bytes);
  }

  function settle(event) {
    var detail = apply(detailOf, event, []);
    if (typeof detail !== "string") return;
    var at = apply(textIndex, detail, ["\n"]);
    var id = apply(substring, detail, [0, at]);
    var entry = waiting[id];
    if (!entry) return;
    delete waiting[id];
    var kind = apply(substring, detail, [at + 1, at + 2]);
    var text = apply(substring, detail, [at + 2]);
    try {
      if (kind === "j") entry.resolve(text === "" ? null : parse(text));
      else if (kind === "b") entry.resolve(bytesFromBase64(text));
      else entry.reject(text);
    } catch (error) {
      entry.reject(reason(error));
    }
  }

  // The record of a call: the promise's executor fills it and the caller files it, so a call makes
  // no function of its own.
  var made = null;
  function record(resolve, reject) {
    made = create(null);
    made.resolve = resolve;
    made.reject = reject;
  }

  // One event carries every call to the relay, filled anew each time; a call made while it is
  // still on its way (nothing of ours does that, but a fresh one costs only time) gets its own.
  var callEvent = null;
  var sending = false;
  function send(text) {
    if (callEvent === null) callEvent = new CallEvent("brix-call");
    var event = sending ? new CallEvent("brix-call") : callEvent;
    apply(initEvent, event, ["brix-call", false, false, text]);
    var outer = sending;
    sending = true;
    try {
      apply(dispatch, link, [event]);
    } finally {
      sending = outer;
    }
  }

  // The call leaves before its promise is made: the relay answers in a later task at the earliest,
  // and what comes before the message goes out is what a call waits for.
  function viaMessage(cmd, text, headersText) {
    calls += 1;
    var id = toText(calls);
    send(id + "\n" + FRAME + "\n" + encodeComponent(toText(cmd)) + "\n" + headersText + "\n" + text);
    var promise = new PromiseNow(record);
    waiting[id] = made;
    made = null;
    return promise;
  }

  // The headers a call carries besides its content type and the frame token.
  function headersOf(options) {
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
    return headers;
  }

  function invoke(cmd, args, options) {
    try {
      // Most calls name a command and nothing else.
      if (link !== null && (args === undefined || args === null) && (options === undefined || options === null)) {
        return viaMessage(cmd, "{}", "{}");
      }
      var headers = headersOf(options);
      var bytes = bytesOf(args);
      var text = bytes === null ? jsonText(args) : null;
      if (link !== null && text !== null && text.length <= __MESSAGE_LIMIT__) return viaMessage(cmd, text, stringify(headers));
      var payload = body(bytes, text);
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

  var link = null;
  offerLink();
  var api = { invoke: invoke, listen: listen, emit: emit };
  defineProperty(api, "__deliver", { value: deliver });
  defineProperty(window, "__BRIX_HOST__", {
    value: freeze(api), writable: false, enumerable: false, configurable: false
  });
})();)JS";

// The relay, in the shell's own script world: the page cannot reach its globals or the message
// handler, and reads of the document's origin here are the engine's. It takes the first offer
// only, so a page script that offers an element later is never heard; it announces itself for a
// bridge that started first.
constexpr std::string_view kRelayTemplate = R"JS((function () {
  "use strict";
  var origin = window.location.origin;
  if (origin !== __ORIGIN__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers[__HANDLER__];
  if (!handler) return;
  function take(offer) {
    document.removeEventListener("brix-ipc-link", take, true);
    var link = offer.relatedTarget;
    if (!link) return;
    offer.preventDefault();
    offer.stopImmediatePropagation();
    // One event carries every answer, filled anew each time (a fresh one only for an answer given
    // while another is still being delivered).
    var answerEvent = new CustomEvent("brix-answer");
    var answering = false;
    function answer(id, text) {
      var event = answering ? new CustomEvent("brix-answer") : answerEvent;
      event.initCustomEvent("brix-answer", false, false, id + "\n" + text);
      var outer = answering;
      answering = true;
      try {
        link.dispatchEvent(event);
      } finally {
        answering = outer;
      }
    }
    link.addEventListener("brix-call", function (event) {
      var detail = event.detail;
      if (typeof detail !== "string") return;
      var at = detail.indexOf("\n");
      var id = detail.substring(0, at);
      handler.postMessage(origin + "\n" + detail.substring(at + 1)).then(
        function (reply) { answer(id, typeof reply === "string" ? reply : __NO_ANSWER__); },
        function (error) { answer(id, "e" + (error && error.message ? error.message : String(error))); });
    });
  }
  document.addEventListener("brix-ipc-link", take, true);
  document.dispatchEvent(new Event("brix-ipc-relay"));
})();)JS";

// Replaces each occurrence of `from` in one pass from left to right. `from` must not be empty:
// find would then match at every position, the end included, and the loop would never stop. `text`
// is taken by value, so a caller that moves a half-filled script in hands its buffer on instead of
// copying the whole template for each placeholder.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that itself contains `from` is
  // not expanded again. With "X-X", `from` "X" and `to` "aXa", the first match at 0 gives "aXa-X",
  // the search resumes at 3 and finds 4, the result is "aXa-aXa", and the search from 7 finds
  // nothing.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  // Text without a match comes back unchanged and no error is raised. A placeholder renamed in a
  // template but not in the function that fills it would reach the page as it stands: a bare one
  // as an undeclared name that throws when the script runs, a quoted one as an ordinary string.
  return text;
}

}  // namespace

// Lets the JSON serialiser do the quoting and escaping, so the result already has its surrounding
// quotes and a template must not add its own. A text of a"b followed by a line break becomes
// "a\"b\n", and an empty text becomes "". Characters such as < stay as they are, so the literal
// fits script source but not markup.
std::string js_string(std::string_view text) {
  return base::Json(std::string(text)).dump(-1, ' ', false, base::Json::error_handler_t::replace);
}

// Two locks are needed to make the label read-only: writable and configurable set to false hold
// the property on window, while Object.freeze holds the object behind it. Without the freeze a
// page could still assign to its label field. The script can run only once per window object,
// since defining the property again with a new object throws a TypeError.
std::string webview_identity_script(std::string_view label) {
  // Doubled braces are how fmt writes a literal brace; the single {} takes the label, quotes
  // included. A label of main gives Object.freeze({ label: "main" }). Any brace added to this
  // JavaScript has to be doubled too.
  return fmt::format(
      "Object.defineProperty(window, \"__BRIX_WEBVIEW__\", {{ value: Object.freeze({{ label: {} }}), "
      "writable: false, enumerable: false, configurable: false }});",
      js_string(label));
}

// Fills the template one placeholder at a time, and each pass also scans what earlier passes
// inserted. The frame token must be the one the view reports through frame_token(), because
// message_call_of hands that one over to be compared with what the page sends.
std::string bridge_script(std::string_view frame_token, std::string_view app_origin, bool page_messages) {
  // The bridge compares this literal with window.location.origin by strict equality, so it has to
  // be written exactly as the engine writes an origin, without a path or a trailing slash. On a
  // mismatch the script returns before it defines anything.
  auto script = replace_all(std::string(kBridgeTemplate), "__ORIGIN__", js_string(app_origin));
  // Goes in as a bare JavaScript boolean, not a string: a quoted "false" would count as true in
  // offerLink. With false, offerLink returns at once, link stays null and every invoke goes
  // through fetch.
  script = replace_all(std::move(script), "__MESSAGES__", page_messages ? "true" : "false");
  // Inserted without js_string because both places in the template already stand inside quotes, so
  // the name may hold no quote or backslash. headersOf compares it with a lower-cased name, so it
  // must be lower case itself for a caller's own header of that name to be skipped.
  script = replace_all(std::move(script), "__FRAME_HEADER__", kFrameTokenHeader);
  // Inserted as a bare number, 262144, and compared with <=: arguments of exactly 262144 units
  // still travel as a message, and one unit more sends them through fetch.
  script = replace_all(std::move(script), "__MESSAGE_LIMIT__", std::to_string(kMessageArgumentsLimit));
  // The token goes in last, so no later pass can alter it. It must hold no line break, because
  // viaMessage separates its fields with them: the first call, for a command open without
  // arguments and with a token t0k, is sent as "1\nt0k\nopen\n{}\n{}".
  return replace_all(std::move(script), "__FRAME__", js_string(frame_token));
}

// The filled relay keeps the call number to itself and puts the origin in its place. From
// "1\nt0k\nopen\n{}\n{}" it takes the id 1 and posts the origin, a line break and the rest. A
// reply of "jtrue" goes back over the element as "1\njtrue", which settle splits into id 1, kind j
// and the JSON text true.
std::string message_relay_script(std::string_view handler, std::string_view app_origin) {
  // This must be the origin given to bridge_script: both scripts stop at their first check in any
  // other document, so with two different origins they would never meet.
  auto script = replace_all(std::string(kRelayTemplate), "__ORIGIN__", js_string(app_origin));
  // Stands in for a reply that is not a string. It is the same text on_page_message sends when
  // judging a message throws, so the page sees one kind of failure for both, and its waiting
  // promise is still settled.
  script = replace_all(std::move(script), "__NO_ANSWER__", js_string(page_message_refusal(kCouldNotAnswer)));
  // The name is looked up among the message handlers of the relay's own world, so it must be the
  // one registered there; open_page_messages uses one variable for both. If the lookup finds
  // nothing, the relay returns without announcing itself and the bridge stays on the IPC scheme.
  return replace_all(std::move(script), "__HANDLER__", js_string(handler));
}

// `event` is quoted here, but `payload_text` is pasted in as source, so it must already be one
// complete JavaScript expression, such as serialised JSON; a string payload needs its own quotes.
// A malformed payload is a syntax error for the whole script, and then no listener hears the
// event.
std::string deliver_event_script(std::string_view event, std::string_view payload_text) {
  // An event saved with the payload {"id":7} ends in __deliver("saved", {"id":7}). Braces in the
  // payload need no doubling, since fmt reads only the format string for them. The && makes the
  // script a no-op where the bridge did not install itself.
  return fmt::format("window.__BRIX_HOST__ && window.__BRIX_HOST__.__deliver({}, {});", js_string(event), payload_text);
}

}  // namespace rorer_edazuri::host::gtk
