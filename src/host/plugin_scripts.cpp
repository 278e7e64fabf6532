/*
 * Keeps the JavaScript that connects pages to the host's plugins and hands it out as string views.
 * Three scripts take over browser behaviour, namely link clicks, notifications and message boxes,
 * and turn it into plugin commands. The others build the page's global object: the core script
 * creates it, then each plugin script adds one frozen interface, so core has to run first. Plugin
 * scripts are put together from a shared head, a body from the table and a shared tail, once, on
 * the first request. Every script does nothing when the object it depends on is absent.
 */
#include "host/plugin_scripts.h"

#include <map>
#include <string>

namespace rorer_edazuri::host {

namespace {

// Links that leave the application for the system's browser or mail program. A tel: link is
// handed over as well; the opener's URL scope is what refuses it.
constexpr std::string_view kOpenerScript = R"JS((function () {
  "use strict";
  var host = window.__BRIX_HOST__;
  if (!host || typeof host.invoke !== "function") return;
  var invoke = host.invoke;
  var OPENED = ["http:", "https:", "mailto:", "tel:"];
  var SAME_VIEW = ["", "_self", "_parent", "_top"];

  function linkOf(node) {
    for (; node && node !== document; node = node.parentNode) {
      if (node.nodeType === 1 && (node.localName === "a" || node.localName === "area") &&
          typeof node.href === "string" && node.href !== "") return node;
    }
    return null;
  }

  window.addEventListener("click", function (event) {
    if (event.defaultPrevented || event.button !== 0) return;
    var link = linkOf(event.target);
    if (!link) return;
    var target = (link.getAttribute("target") || "").toLowerCase();
    if (SAME_VIEW.indexOf(target) >= 0 && !event.ctrlKey && !event.shiftKey) return;
    var url;
    try { url = new URL(link.href); } catch (error) { return; }
    if (OPENED.indexOf(url.protocol) < 0) return;
    event.preventDefault();
    invoke("plugin:opener|open_url", { url: url.href }).catch(function () {});
  });
})();)JS";

// Replaces the page's Notification class. The permission starts as "default" and becomes "granted"
// only when the host's reply arrives, so a page that reads it very early still sees "default".
// Constructing an object sends the notification at once; onshow or onerror runs when that call
// settles, which leaves the page time to assign handlers after the constructor returns. An answer
// from requestPermission other than "granted" or "denied" is stored as "default", and the page
// gets it through both the callback and the promise.
constexpr std::string_view kNotificationScript = R"JS((function () {
  "use strict";
  var host = window.__BRIX_HOST__;
  if (!host || typeof host.invoke !== "function") return;
  var invoke = host.invoke;
  var permission = "default";
  invoke("plugin:notification|is_permission_granted").then(function (granted) {
    if (granted === true) permission = "granted";
  }, function () {});

  function text(value) { return value === undefined || value === null ? "" : String(value); }

  function Notification(title, options) {
    if (!(this instanceof Notification)) {
      throw new TypeError("Failed to construct 'Notification': Please use the 'new' operator.");
    }
    var given = options || {};
    var self = this;
    Object.defineProperty(this, "title", { value: text(title), enumerable: true });
    Object.defineProperty(this, "body", { value: text(given.body), enumerable: true });
    Object.defineProperty(this, "tag", { value: text(given.tag), enumerable: true });
    this.onclick = null;
    this.onshow = null;
    this.onerror = null;
    this.onclose = null;
    invoke("plugin:notification|notify", { options: { title: self.title, body: self.body } }).then(
      function () { if (typeof self.onshow === "function") self.onshow({ type: "show", target: self }); },
      function () { if (typeof self.onerror === "function") self.onerror({ type: "error", target: self }); });
  }
  Notification.prototype.close = function () {};
  Object.defineProperty(Notification, "permission", { get: function () { return permission; }, enumerable: true });
  Notification.requestPermission = function (callback) {
    return invoke("plugin:notification|request_permission").then(function (answer) {
      permission = answer === "granted" || answer === "denied" ? answer : "default";
      if (typeof callback === "function") callback(permission);
      return permission;
    });
  };
  Object.defineProperty(window, "Notification", {
    value: Notification, writable: true, enumerable: false, configurable: true
  });
})();)JS";

// A page's confirm() needs its answer at once, which a native box shown through the shell cannot
// give; it answers false, the choice that changes nothing, rather than a pending answer that
// would read as true. Pages that need the user's choice ask window.__BRIX__.dialog.confirm().
constexpr std::string_view kDialogScript = R"JS((function () {
  "use strict";
  var host = window.__BRIX_HOST__;
  if (!host || typeof host.invoke !== "function") return;
  var invoke = host.invoke;
  function text(value) { return value === undefined ? "" : String(value); }
  window.alert = function alert(message) {
    invoke("plugin:dialog|message", { message: text(message) }).catch(function () {});
  };
  window.confirm = function confirm(message) {
    invoke("plugin:dialog|confirm", { message: text(message) }).catch(function () {});
    return false;
  };
})();)JS";

// Creates the global object and returns early if it exists, so a second run keeps the interfaces
// already added. The property on window cannot be replaced and the core members are frozen, but
// the object itself must stay extensible, because the plugin scripts define their own properties
// on it later.
constexpr std::string_view kCoreApiScript = R"JS((function () {
  "use strict";
  var host = window.__BRIX_HOST__;
  if (!host || typeof host.invoke !== "function" || window.__BRIX__) return;
  var api = {};
  Object.defineProperty(api, "core", {
    value: Object.freeze({ invoke: host.invoke, listen: host.listen, emit: host.emit }), enumerable: true
  });
  Object.defineProperty(window, "__BRIX__", { value: api, writable: false, enumerable: false, configurable: false });
})();)JS";

// Each plugin's interface is its body inside this frame: `invoke` and `listen` are the core's,
// `add` puts the finished interface on the global object under the plugin's name.
constexpr std::string_view kPluginApiHead = R"JS((function () {
  "use strict";
  var api = window.__BRIX__;
  var NAME = __NAME__;
  if (!api || !api.core || Object.prototype.hasOwnProperty.call(api, NAME)) return;
  var invoke = api.core.invoke;
  var listen = api.core.listen;
  function add(members) { Object.defineProperty(api, NAME, { value: Object.freeze(members), enumerable: true }); }
)JS";
// Closes and calls the function that the head opens. Neither piece is valid script alone, so head,
// body and tail must be joined in that order.
constexpr std::string_view kPluginApiTail = "})();";

// The two names differ where the plugin's name has a hyphen: "window-state" is the key for looking
// the script up and the prefix of its commands, while pages reach the interface as windowState.
struct PluginApi {
  std::string_view name;        // the plugin's name
  std::string_view global_name; // its property on the global object
  // Runs inside the head's function, so it can use invoke, listen and add directly, and its own
  // helpers stay hidden from the page. It has to call add, or the interface never appears.
  std::string_view body;
};

// Optional arguments that a page leaves out are mostly omitted from the call rather than sent as
// undefined; exit sends 0 instead. The updater's check gives null when nothing is found, otherwise
// an object that refers to the host's resource by its rid until close is called. Its step function
// waits until the progress listener is registered before it starts the command, so early progress
// is not missed, and removes the listener on success and on failure alike, passing the value or
// error on. Without a handler it sends the command straight away.
constexpr PluginApi kPluginApis[] = {
    {"autostart", "autostart", R"JS(  add({
    enable: function () { return invoke("plugin:autostart|enable"); },
    disable: function () { return invoke("plugin:autostart|disable"); },
    isEnabled: function () { return invoke("plugin:autostart|is_enabled"); }
  });
)JS"},
    {"clipboard-manager", "clipboardManager", R"JS(  add({
    writeText: function (text) { return invoke("plugin:clipboard-manager|write_text", { text: String(text) }); },
    readText: function () { return invoke("plugin:clipboard-manager|read_text"); },
    readImage: function () { return invoke("plugin:clipboard-manager|read_image"); }
  });
)JS"},
    {"deep-link", "deepLink", R"JS(  add({
    getCurrent: function () { return invoke("plugin:deep-link|get_current"); },
    onOpenUrl: function (handler) {
      return listen("deep-link://new-url", function (event) { handler(event.payload); });
    }
  });
)JS"},
    {"dialog", "dialog", R"JS(  function box(command, message, options) {
    var given = typeof options === "string" ? { title: options } : (options || {});
    var args = { message: String(message) };
    ["title", "kind", "okLabel", "cancelLabel"].forEach(function (key) {
      if (given[key] !== undefined) args[key] = given[key];
    });
    return invoke("plugin:dialog|" + command, args);
  }
  add({
    message: function (message, options) { return box("message", message, options); },
    ask: function (message, options) { return box("ask", message, options); },
    confirm: function (message, options) { return box("confirm", message, options); },
    open: function (options) { return invoke("plugin:dialog|open", { options: options || {} }); },
    save: function (options) { return invoke("plugin:dialog|save", { options: options || {} }); }
  });
)JS"},
    {"notification", "notification", R"JS(  add({
    isPermissionGranted: function () { return invoke("plugin:notification|is_permission_granted"); },
    requestPermission: function () { return invoke("plugin:notification|request_permission"); },
    sendNotification: function (options) {
      var given = typeof options === "string" ? { title: options } : (options || {});
      return invoke("plugin:notification|notify", { options: given });
    }
  });
)JS"},
    {"opener", "opener", R"JS(  function withProgram(args, program) {
    if (program !== undefined) args["with"] = program;
    return args;
  }
  add({
    openUrl: function (url, program) {
      return invoke("plugin:opener|open_url", withProgram({ url: String(url) }, program));
    },
    openPath: function (path, program) {
      return invoke("plugin:opener|open_path", withProgram({ path: String(path) }, program));
    },
    revealItemInDir: function (path) { return invoke("plugin:opener|reveal_item_in_dir", { path: String(path) }); }
  });
)JS"},
    {"process", "process", R"JS(  add({
    exit: function (code) { return invoke("plugin:process|exit", { code: code === undefined ? 0 : code }); },
    relaunch: function () { return invoke("plugin:process|restart"); }
  });
)JS"},
    {"updater", "updater", R"JS(  function Update(found) {
    var rid = found.rid;
    this.available = true;
    this.currentVersion = found.currentVersion;
    this.version = found.version;
    this.date = found.date;
    this.body = found.body;
    this.rawJson = found.rawJson;
    function step(command, onEvent) {
      if (typeof onEvent !== "function") return invoke(command, { rid: rid });
      return listen("updater://download", function (event) { onEvent(event.payload); }).then(function (unlisten) {
        return invoke(command, { rid: rid }).then(
          function (value) { unlisten(); return value; },
          function (error) { unlisten(); throw error; });
      });
    }
    this.download = function (onEvent) { return step("plugin:updater|download", onEvent); };
    this.install = function () { return invoke("plugin:updater|install", { rid: rid }); };
    this.downloadAndInstall = function (onEvent) { return step("plugin:updater|download_and_install", onEvent); };
    this.close = function () { return invoke("plugin:resources|close", { rid: rid }); };
  }
  add({
    check: function () {
      return invoke("plugin:updater|check").then(function (found) { return found ? new Update(found) : null; });
    }
  });
)JS"},
    {"window-state", "windowState", R"JS(  function withFlags(args, flags) {
    if (flags !== undefined) args.flags = flags;
    return args;
  }
  add({
    saveWindowState: function (flags) { return invoke("plugin:window-state|save_window_state", withFlags({}, flags)); },
    restoreState: function (label, flags) {
      return invoke("plugin:window-state|restore_state", withFlags({ label: String(label) }, flags));
    },
    filename: function () { return invoke("plugin:window-state|filename"); }
  });
)JS"},
};

// Returns the text with its quotes, since the marker in the head stands bare where a string
// literal is needed. A name containing a quote or a backslash would break the script, so such a
// name could not be added to the table without escaping here.
std::string js_quoted(std::string_view text) {
  // The names above are plain identifiers and plugin names: no character needs escaping.
  return "\"" + std::string(text) + "\"";
}

// The transparent comparison std::less<> lets a string_view be looked up without first copying it
// into a string.
const std::map<std::string, std::string, std::less<>>& global_scripts() {
  // Built by the first caller; the language makes other threads wait until that is done. Nothing
  // changes the map afterwards, so it can be read without a lock.
  static const std::map<std::string, std::string, std::less<>> scripts = [] {
    std::map<std::string, std::string, std::less<>> built;
    // Emplace keeps the first entry for a key, so a table row named "core" would be dropped
    // without notice.
    built.emplace("core", std::string(kCoreApiScript));
    for (const auto& api : kPluginApis) {
      std::string head(kPluginApiHead);
      // The 8 is the length of the marker and must change with it. For the dialog row the line
      // becomes var NAME = "dialog"; if the marker were missing from the head, replace would throw
      // std::out_of_range.
      head.replace(head.find("__NAME__"), 8, js_quoted(api.global_name));
      // The key is the plugin's name, not the global one: "deep-link" finds this script and
      // "deepLink" does not.
      built.emplace(std::string(api.name), head + std::string(api.body) + std::string(kPluginApiTail));
    }
    return built;
  }();
  return scripts;
}

}  // namespace

// The click listener sits on window, so page handlers further down run first and can keep a click
// by calling preventDefault. It climbs from the clicked node to the nearest link, which makes an
// image inside a link count. A plain click that stays in the same view is left alone; a target
// such as "_blank", or Ctrl or Shift held down, sends a link with a listed scheme to the opener.
std::string_view opener_page_script() { return kOpenerScript; }
std::string_view notification_page_script() { return kNotificationScript; }
// The replaced alert does not block: the page's code runs on while the box is being shown, and a
// failed call is ignored. An undefined message becomes empty text, but null is shown as "null".
std::string_view dialog_page_script() { return kDialogScript; }

// Gives the script for "core" or for one plugin, and nullopt for a name that has none, which
// callers must check.
std::optional<std::string_view> global_api_script(std::string_view name) {
  const auto& scripts = global_scripts();
  auto it = scripts.find(name);
  if (it == scripts.end()) return std::nullopt;
  // Points into the string held by the static map, so no copy is made and the view stays valid
  // until the program's statics are destroyed.
  return std::string_view(it->second);
}

}  // namespace rorer_edazuri::host
