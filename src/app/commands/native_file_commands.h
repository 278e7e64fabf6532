#pragma once
// The front end's commands of native saves and imports: one-shot saves, chunked exports, saving a
// local URL, the log export, chat imports and clipboard files.
//
// They make no window check of their own: the command contract admits only the main app page. Each
// waits on the user, the disk, the network or the clipboard, so each runs on the blocking pool,
// except the cancel of an export, which only drops it.

#include "host/command_declaration.h"

namespace rorer_edazuri::native_file_commands {

// The commands, declared with their bodies.
host::CommandDeclarations declarations();

}  // namespace rorer_edazuri::native_file_commands
