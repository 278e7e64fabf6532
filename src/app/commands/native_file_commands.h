#pragma once
// The front end's commands of native saves and imports: one-shot saves, chunked exports, saving a
// local URL, the log export, chat imports and clipboard files.
//
// They make no window check of their own: the command contract admits only the main app page. Each
// waits on the user, the disk, the network or the clipboard, so each runs on the blocking pool,
// except the cancel of an export, which only drops it.

#include "host/command_router.h"

namespace rorer_edazuri::native_file_commands {

host::CommandResult save_native_file(host::CommandContext& context);
host::CommandResult save_native_file_from_url(host::CommandContext& context);
host::CommandResult download_logs_to_downloads(host::CommandContext& context);
host::CommandResult begin_native_file_save(host::CommandContext& context);
host::CommandResult append_native_file_save_chunk(host::CommandContext& context);
host::CommandResult finish_native_file_save(host::CommandContext& context);
host::CommandResult cancel_native_file_save(host::CommandContext& context);
// The folder of this run's newest save of a file name, in display form, or null; and the file shown
// in its folder. Only files the shell saved for the page are known.
host::CommandResult native_saved_file_folder(host::CommandContext& context);
host::CommandResult reveal_native_saved_file(host::CommandContext& context);
host::CommandResult pick_native_chat_import(host::CommandContext& context);
host::CommandResult read_native_chat_import_chunk(host::CommandContext& context);
host::CommandResult read_native_clipboard_files(host::CommandContext& context);
host::CommandResult read_native_clipboard_png(host::CommandContext& context);

}  // namespace rorer_edazuri::native_file_commands
