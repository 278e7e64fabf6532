#pragma once
// The bodies of the shell's own commands: the window-layout markers, the relaunch marker and the
// launched-hidden value, launch at login, close to tray, the tray's server item, revealing the
// main window, the front end's activity reports and the GPU-rendering setting. Each is declared
// beside its body; the door checks the caller and reads the arguments before it.

#include "host/command_declaration.h"

namespace rorer_edazuri::shell_commands {

using host::CommandContext;
using host::CommandResult;

// The commands, declared with their bodies.
host::CommandDeclarations declarations();

}  // namespace rorer_edazuri::shell_commands
