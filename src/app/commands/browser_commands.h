#pragma once
// The bodies of the browser view commands: showing, parking, opening in the background and
// navigating tabs; the page tools (annotation, agent, bounded evaluation, find), which answer
// when the page does; and, on the main thread, granting a tab a local origin, the tab actions
// (back, forward, stop, reload, focus, blur), zoom, closing a tab and the input block. The
// command table checks the caller and takes the arguments before them; only the main webview
// reaches them.

#include <cstdint>
#include <vector>

#include "host/app_handle.h"
#include "host/command_router.h"

namespace rorer_edazuri::browser_commands {

using host::CommandContext;
using host::CommandResult;

inline constexpr double kMinZoom = 0.25;
inline constexpr double kMaxZoom = 5.0;

// The local ports that are the application's own: the running backend's validated port, if any.
std::vector<std::uint16_t> own_ports(host::AppHandle& app);

CommandResult browser_view_show(CommandContext& context);
CommandResult browser_view_open_background(CommandContext& context);
CommandResult browser_view_navigate(CommandContext& context);
CommandResult browser_view_annotate(CommandContext& context);
CommandResult browser_view_agent(CommandContext& context);
CommandResult browser_view_eval(CommandContext& context);
CommandResult browser_view_find(CommandContext& context);
CommandResult browser_view_grant(CommandContext& context);
CommandResult browser_view_action(CommandContext& context);
CommandResult browser_view_zoom(CommandContext& context);
CommandResult browser_view_close(CommandContext& context);
CommandResult browser_view_input(CommandContext& context);

}  // namespace rorer_edazuri::browser_commands
