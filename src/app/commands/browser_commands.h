#pragma once
// The bodies of the browser view commands: showing, parking, opening in the background and
// navigating tabs; the page tools (annotation, agent, bounded evaluation, find), which answer
// when the page does; and, on the main thread, granting a tab a local origin, the tab actions
// (back, forward, stop, reload, focus, blur), zoom, closing a tab and the input block. The door
// checks the caller and reads the arguments before them; only the main webview reaches them.

#include <cstdint>
#include <vector>

#include "host/app_handle.h"
#include "host/command_declaration.h"

namespace rorer_edazuri::browser_commands {

using host::CommandContext;
using host::CommandResult;

inline constexpr double kMinZoom = 0.25;
inline constexpr double kMaxZoom = 5.0;

// The local ports that are the application's own: the running backend's validated port, if any.
std::vector<std::uint16_t> own_ports(host::AppHandle& app);

// The commands, declared with their bodies.
host::CommandDeclarations declarations();

}  // namespace rorer_edazuri::browser_commands
