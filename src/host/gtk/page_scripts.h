#pragma once
// The scripts the back end itself puts into pages, at document start in the main frame:
//   - in every webview, the webview's identity: `window.__BRIX_WEBVIEW__.label`, read-only. Page
//     scripts of plugins that behave differently per view (the browser tabs' page guard) read it;
//   - in the main webview only, the bridge `window.__BRIX_HOST__` through which the front end
//     calls the shell (invoke), follows its events (listen) and sends its own (emit).
// Both run before the plugins' scripts, which may use the bridge.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"

namespace rorer_edazuri::host::gtk {

// The IPC endpoint's scheme and host: pages POST to ipc://localhost/<command>.
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kIpcOrigin = "ipc://localhost";

std::string webview_identity_script(std::string_view label);

// `frame_token`: a fresh random text per webview; `app_origin`: the only origin the bridge
// installs itself in (a foreign page navigated into the main webview gets no bridge).
// `page_messages`: the relay of script-message calls is in the page too (page_messages.h).
std::string bridge_script(std::string_view frame_token, std::string_view app_origin, bool page_messages);
// JSON arguments longer than this (in UTF-16 units, as the page counts) take the IPC scheme even
// where script messages are open: the scheme streams its body, a message is one text.
inline constexpr std::size_t kMessageArgumentsLimit = 256 * 1024;

// The relay of script-message calls, for the shell's own script world (page_messages.h): it takes
// the element the bridge offers and posts each call to the message handler `handler`, with the
// document's origin in front; it does nothing in a page of another origin.
std::string message_relay_script(std::string_view handler, std::string_view app_origin);

// The script that hands one event to the bridge's listeners; it does nothing in a page without
// the bridge.
std::string deliver_event_script(std::string_view event, std::string_view payload_text);

// A JavaScript string literal of `text` (JSON's string form, which is valid JavaScript).
std::string js_string(std::string_view text);

}  // namespace rorer_edazuri::host::gtk
