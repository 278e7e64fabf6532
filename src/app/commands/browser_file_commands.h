#pragma once
// The bodies of the browser's file commands: making a local copy of a file the front end holds,
// and acting on a copy by its id (its path, showing it in its folder, opening it, the applications
// that could open it). The door checks the caller and reads the arguments before them; only
// the main webview reaches them.

#include "host/command_declaration.h"

namespace rorer_edazuri::browser_file_commands {

using host::CommandContext;
using host::CommandResult;

// The commands, declared with their bodies.
host::CommandDeclarations declarations();

}  // namespace rorer_edazuri::browser_file_commands
