#pragma once
// The framework's core modules that pages reach as plugins: "app" (the application's identity)
// and "webview" (the calling page's webview: its bounds and zoom, the list of webviews).

#include <string_view>

#include "host/plugin.h"

namespace rorer_edazuri::host {

// The version of this host framework, answered by "plugin:app|framework_version".
inline constexpr std::string_view kHostFrameworkVersion = "1.0.0";

Plugin make_app_plugin();
Plugin make_webview_plugin();

}  // namespace rorer_edazuri::host
