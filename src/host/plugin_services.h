#pragma once
// The framework's service plugins as pages call them: events, process exit and restart, the opener
// (inside its URL scope), the clipboard, notifications and the current window. Each answers its
// "plugin:<name>|<command>" calls once the permission table admitted them.

#include "host/plugin.h"

namespace rorer_edazuri::host {

Plugin make_event_plugin();
Plugin make_process_plugin();
Plugin make_opener_plugin();
Plugin make_clipboard_plugin();
Plugin make_notification_plugin();
// The window service: every operation on the window named by the call's "label" (the caller's own
// window when absent). Defined in plugin_window.cpp.
Plugin make_window_plugin();

// The opener's scope rule: refused by a matching deny entry, else admitted by a matching allow
// entry's "url" glob over the whole URL.
bool url_in_scope(const std::vector<const CommandScope*>& scopes, const std::string& url);

}  // namespace rorer_edazuri::host
