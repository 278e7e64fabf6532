#pragma once
// The bodies of the browser download commands: answering a download prompt, the download folder
// (read, reset, pick), the list of finished downloads (exists, forget, open, reveal) and saving a
// page file as a download. The command table checks the caller and takes the arguments first:
// only the main webview reaches them.

#include "host/command_router.h"

namespace rorer_edazuri::browser_download_commands {

using host::CommandContext;
using host::CommandResult;

CommandResult browser_download_decide(CommandContext& context);
CommandResult browser_download_folder(CommandContext& context);
CommandResult browser_download_folder_reset(CommandContext& context);
CommandResult browser_download_folder_pick(CommandContext& context);
CommandResult browser_download_exists(CommandContext& context);
CommandResult browser_download_forget(CommandContext& context);
CommandResult browser_download_open(CommandContext& context);
CommandResult browser_download_reveal(CommandContext& context);
CommandResult browser_download_save(CommandContext& context);

}  // namespace rorer_edazuri::browser_download_commands
