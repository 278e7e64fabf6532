#pragma once
// The bodies of the browser commands that wait on the engine without holding a thread: printing
// and muting a tab, screenshots, clearing the browsing data and resetting the main webview's
// microphone permission. The command table checks the caller and takes the arguments before them;
// only the main webview reaches them.

#include "host/command_router.h"

namespace rorer_edazuri::browser_media_commands {

using host::CommandContext;
using host::CommandResult;

CommandResult browser_view_print(CommandContext& context);
CommandResult browser_view_mute(CommandContext& context);
CommandResult browser_capture(CommandContext& context);
CommandResult browser_view_clear_data(CommandContext& context);
CommandResult reset_microphone_permission(CommandContext& context);

}  // namespace rorer_edazuri::browser_media_commands
