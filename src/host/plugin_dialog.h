#pragma once
// The dialog plugin: native message boxes and file pickers for pages ("plugin:dialog|message",
// "|ask", "|confirm", "|open", "|save"), answered through the back end's DialogService. Dialogs
// wait for the user, so every command runs on the blocking pool and answers from there.
//
//   message  {message, title?, kind?, okLabel?, cancelLabel?}  -> true when the ok button was chosen
//   ask      the same, buttons "Yes" and "No" unless named
//   confirm  the same, buttons "Ok" and "Cancel" unless named
//   open     {options: {title?, defaultPath?, filters?, multiple?, directory?}}
//            -> a path, a list of paths (multiple), or null when cancelled
//   save     {options: {title?, defaultPath?, filters?}} -> a path or null

#include "host/plugin.h"
#include "host/services.h"

namespace rorer_edazuri::host {

// Reads the picker options of "open" and "save"; the error is an "invalid args" sentence.
base::Result<FileDialog> file_dialog_from_options(const base::Json& options, FileDialog::Kind kind,
                                                  std::string_view command);

// Where a dialog starts when its caller names no folder: the folder the application remembers
// for its saves, else the user's Documents, else the home folder (each only while it is a
// folder). Never the process's working directory, which is wherever the shell was started from.
std::optional<std::filesystem::path> dialog_start_folder(const DialogService& dialogs);

// `dialog` with its starting folder filled in when it names none. Every kind starts there: left
// to itself the toolkit opens a save dialog or a folder chooser in the working directory, and a
// file chooser on its recent files, which are empty for a user who never used it.
FileDialog with_start_folder(FileDialog dialog, const DialogService& dialogs);

Plugin make_dialog_plugin();

}  // namespace rorer_edazuri::host
