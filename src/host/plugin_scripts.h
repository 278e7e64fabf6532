#pragma once
// The page scripts that come with the framework's plugins, and the global script interface.
//
// Plugin page scripts (each plugin's init script, in the order the plugins are registered):
//   - opener: a click on a link to an http, https, mailto or tel address that targets a new
//     window, or is made with Ctrl or Shift held, goes to the system opener
//     ("plugin:opener|open_url" with the link's whole, resolved URL) instead of nowhere;
//   - notification: the page's Notification interface shows desktop notifications;
//   - dialog: alert() and confirm() show native message boxes.
//
// Global script interface: the core script makes `window.__BRIX__` (with `core`: invoke, listen
// and emit), and each plugin's script adds itself to it under its camelCase name (`autostart`,
// `clipboardManager`, `deepLink`, `dialog`, `notification`, `opener`, `process`, `updater`,
// `windowState`). Whether a call is allowed is still the permission table's decision.
//
// Every script works through the page bridge `window.__BRIX_HOST__`, taken once when the script
// runs; in a page without the bridge (a browser tab, a foreign page) it does nothing at all.

#include <optional>
#include <string_view>

namespace rorer_edazuri::host {

std::string_view opener_page_script();
std::string_view notification_page_script();
std::string_view dialog_page_script();

// The global interface script of `name` ("core" or a plugin's name as in "clipboard-manager");
// nothing for a name the host has no script for.
std::optional<std::string_view> global_api_script(std::string_view name);

}  // namespace rorer_edazuri::host
