#pragma once
// The bodies of the browser download commands: answering a download prompt, the download folder
// (read, reset, pick), the list of finished downloads (exists, forget, open, reveal) and saving a
// page file as a download. The door checks the caller and reads the arguments first: only the
// main webview reaches them.

#include "host/command_declaration.h"

namespace rorer_edazuri::browser_download_commands {

using host::CommandContext;
using host::CommandResult;

// The commands, declared with their bodies.
host::CommandDeclarations declarations();

}  // namespace rorer_edazuri::browser_download_commands
