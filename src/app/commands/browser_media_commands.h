#pragma once
// The bodies of the browser commands that wait on the engine without holding a thread: printing
// and muting a tab, screenshots, clearing the browsing data and resetting the main webview's
// microphone permission. The door checks the caller and reads the arguments before them; only
// the main webview reaches them.

#include "host/command_declaration.h"

namespace rorer_edazuri::browser_media_commands {

using host::CommandContext;
using host::CommandResult;

// The commands, declared with their bodies.
host::CommandDeclarations declarations();

}  // namespace rorer_edazuri::browser_media_commands
