/*
 * Supplies a script that lets a browser page's changes to its window be undone. In webviews whose
 * label starts with "vozev-browser-" it saves four property descriptors, then wraps
 * addEventListener to record listeners, and defines a one-shot function that restores the
 * properties and removes those listeners. Changes made before the script runs are not undone.
 */
#include "app/main/page_guard.h"

namespace rorer_edazuri::main {

std::string_view page_guard_script() {
  static constexpr std::string_view kScript = R"JS((function () {
  var meta = window.__BRIX_WEBVIEW__;
  var label = meta && typeof meta.label === "string" ? meta.label : "";
  if (label.indexOf("vozev-browser-") !== 0) return;
  var names = ["alert", "confirm", "Notification", "addEventListener"];
  var saved = names.map(function (name) {
    return { name: name, descriptor: Object.getOwnPropertyDescriptor(window, name) };
  });
  var added = [];
  var previousAdd = window.addEventListener;
  window.addEventListener = function (type, listener, options) {
    added.push([type, listener, options]);
    return previousAdd.call(this, type, listener, options);
  };
  Object.defineProperty(window, "__vozevPageGuard", {
    configurable: true,
    enumerable: false,
    writable: false,
    value: function () {
      delete window.__vozevPageGuard;
      saved.forEach(function (entry) {
        if (entry.descriptor) {
          Object.defineProperty(window, entry.name, entry.descriptor);
        } else {
          delete window[entry.name];
        }
      });
      added.forEach(function (args) {
        window.removeEventListener(args[0], args[1], args[2]);
      });
    },
  });
})();
)JS";
  // The view points at static storage, so it stays valid after the return.
  return kScript;
}

}  // namespace rorer_edazuri::main
