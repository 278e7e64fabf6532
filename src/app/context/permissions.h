#pragma once
// The permissions the main webview holds over the framework's own commands
// ("plugin:<plugin>|<command>"): one grant, bound to the webview labelled "main" (not to its
// window, so the browser tabs inside it hold nothing) and to pages of the application's own
// origin, listing exactly the commands the front end uses. The opener may open only http, https
// and mailto addresses. Everything else is refused for every webview.

#include <string>
#include <vector>

#include "host/acl.h"

namespace rorer_edazuri::context {

// The opener's URL scope id in the table.
inline constexpr std::uint64_t kOpenUrlScope = 1;

// The resolved table handed to the host when the application is built.
host::AclTable main_webview_permissions();

// The granted command keys, in the order of the table above (for listing and tests).
std::vector<std::string> granted_commands();

}  // namespace rorer_edazuri::context
