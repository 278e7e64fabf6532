#pragma once
// The bodies of the browser's file commands: making a local copy of a file the front end holds,
// and acting on a copy by its id (its path, showing it in its folder, opening it, the applications
// that could open it). The command table checks the caller and takes the arguments before them;
// only the main webview reaches them.

#include "host/command_router.h"

namespace rorer_edazuri::browser_file_commands {

using host::CommandContext;
using host::CommandResult;

CommandResult browser_file_local_copy(CommandContext& context);
CommandResult browser_file_path(CommandContext& context);
CommandResult browser_file_reveal(CommandContext& context);
CommandResult browser_file_open(CommandContext& context);
CommandResult browser_file_apps(CommandContext& context);

}  // namespace rorer_edazuri::browser_file_commands
