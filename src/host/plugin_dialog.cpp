/*
 * Turns page calls for message boxes and file pickers into requests to the application's
 * DialogService and answers with the user's choice. Two factories build the command bodies: each
 * checks the arguments first, rejects a bad one at once, and leaves the wait for the user to the
 * blocking pool. The pool work owns copies of the responder and the dialog but only refers to the
 * application, which must outlive it. Picker options are read by file_dialog_from_options; the
 * start-folder helpers serve dialogs that name no folder.
 */
#include "host/plugin_dialog.h"

#include <fmt/format.h>

#include "host/app_handle.h"
#include "host/plugin_call.h"
#include "host/plugin_scripts.h"
#include "platform/known_folders.h"

namespace rorer_edazuri::host {

namespace fs = std::filesystem;
using base::Json;

namespace {

// An absent kind counts as "info". The match is exact, so "Warning" is an error rather than a
// fallback.
base::Result<MessageDialog::Level> level_from(const std::optional<std::string>& kind, std::string_view command) {
  if (!kind || *kind == "info") return MessageDialog::Level::info;
  if (*kind == "warning") return MessageDialog::Level::warning;
  if (*kind == "error") return MessageDialog::Level::error;
  return base::err(invalid_args(command, "kind", invalid_value(Json(*kind), "\"info\", \"warning\" or \"error\"")));
}

// One command of the message family; `ok` and `cancel` are the captions when the page names none
// (no cancel caption: a single button).
PluginCommand message_command(std::string ok, std::optional<std::string> cancel) {
  return [ok, cancel](PluginCall& call) {
    auto text = take<std::string>(call, "message");
    if (!text) return;
    CommandArgs args(call.call);
    auto title = args.optional<std::string>("title");
    auto kind = args.optional<std::string>("kind");
    auto ok_label = args.optional<std::string>("okLabel");
    auto cancel_label = args.optional<std::string>("cancelLabel");
    // The first failed read in this order is answered and ends the call, so it gets one answer.
    // The dereferences below rely on all four having succeeded.
    for (const auto* failed : {&title, &kind, &ok_label, &cancel_label}) {
      if (!*failed) return (void)call.call.responder.reject(failed->error());
    }
    auto level = level_from(*kind, call.call.name);
    if (!level) return (void)call.call.responder.reject(level.error());
    MessageDialog dialog;
    dialog.title = title->value_or("");
    dialog.message = *text;
    dialog.level = *level;
    dialog.ok_label = ok_label->value_or(ok);
    // A caption from the page wins over the default. "message" has no default, so it shows a
    // single button until the page sends cancelLabel.
    dialog.cancel_label = cancel_label->has_value() ? *cancel_label : cancel;
    call.app.spawn_blocking([&app = call.app, responder = call.call.responder, dialog] {
      responder.resolve(app.dialogs().message(dialog));
    });
  };
}

PluginCommand picker_command(bool save) {
  return [save](PluginCall& call) {
    auto options = CommandArgs(call.call).optional<Json>("options");
    if (!options) return (void)call.call.responder.reject(options.error());
    Json given = options->value_or(Json::object());
    // A value that is not an object is only passed over here; file_dialog_from_options rejects it
    // below.
    bool directory = given.is_object() && given.value("directory", false) == true;
    bool multiple = given.is_object() && given.value("multiple", false) == true;
    // Saving outranks directory, and directory outranks multiple: {directory: true, multiple:
    // true} opens a folder picker.
    auto kind = save ? FileDialog::Kind::save_file
                     : directory ? FileDialog::Kind::pick_folder
                                 : multiple ? FileDialog::Kind::open_files : FileDialog::Kind::open_file;
    auto dialog = file_dialog_from_options(given, kind, call.call.name);
    if (!dialog) return (void)call.call.responder.reject(dialog.error());
    // `multiple` travels along because the shape of the answer depends on it, not just on the
    // dialog's kind.
    call.app.spawn_blocking([&app = call.app, responder = call.call.responder, dialog = *dialog, multiple] {
      auto chosen = app.dialogs().pick(dialog);
      // A choice without a local path is answered as its URI, as the page's dialog API allows.
      std::vector<std::string> picked;
      if (chosen.kind == PickOutcome::Kind::non_local) picked.push_back(chosen.uri);
      for (const auto& path : chosen.paths) picked.push_back(path.string());
      // Must come before front(), which needs at least one element; a cancelled dialog ends here
      // as null.
      if (picked.empty()) return (void)responder.resolve(nullptr);
      // The list form follows the page's request, not the number of picks: one file chosen with
      // multiple set is still answered as a list of one.
      if (multiple && dialog.kind != FileDialog::Kind::save_file) return (void)responder.resolve(Json(picked));
      responder.resolve(picked.front());
    });
  };
}

}  // namespace

// Goes through title, defaultPath and filters in turn and stops at the first bad one. A null value
// counts as absent, and keys not read here are ignored.
base::Result<FileDialog> file_dialog_from_options(const Json& options, FileDialog::Kind kind, std::string_view command) {
  if (!options.is_object()) return base::err(invalid_args(command, "options", invalid_type(options, "an object")));
  FileDialog dialog;
  dialog.kind = kind;
  auto bad = [&](std::string_view what) { return base::err(invalid_args(command, "options", what)); };
  if (auto title = options.find("title"); title != options.end() && !title->is_null()) {
    if (!title->is_string()) return bad("the title must be a string");
    dialog.title = title->get<std::string>();
  }
  if (auto start = options.find("defaultPath"); start != options.end() && !start->is_null()) {
    if (!start->is_string()) return bad("the default path must be a string");
    fs::path path(start->get<std::string>());
    // A default path names a folder to start in, or (for saving) a proposed file in one.
    std::error_code ec;
    // The error_code overload keeps a missing or unreadable path from throwing; such a path just
    // counts as no folder.
    if (fs::is_directory(path, ec)) {
      dialog.start_dir = path;
    } else {
      // With no folder at "/home/u/a.txt", saving starts in "/home/u" and proposes "a.txt", while
      // opening keeps only the folder. A bare "a.txt" has no parent, so start_dir stays empty.
      if (path.has_parent_path()) dialog.start_dir = path.parent_path();
      if (kind == FileDialog::Kind::save_file && path.has_filename()) dialog.file_name = path.filename().string();
    }
  }
  if (auto filters = options.find("filters"); filters != options.end() && !filters->is_null()) {
    if (!filters->is_array()) return bad("the filters must be a list");
    for (const auto& filter : *filters) {
      // The contains() checks must come first: operator[] on a constant object requires the key to
      // exist.
      if (!filter.is_object() || !filter.contains("name") || !filter["name"].is_string() ||
          !filter.contains("extensions") || !filter["extensions"].is_array()) {
        return bad("each filter needs a name and a list of extensions");
      }
      FileFilter out{filter["name"].get<std::string>(), {}};
      for (const auto& ext : filter["extensions"]) {
        if (!ext.is_string()) return bad("each extension must be a string");
        auto text = ext.get<std::string>();
        // Pages may write ".png" or "png"; both become "png". One leading dot is removed, and the
        // empty() test guards front().
        if (!text.empty() && text.front() == '.') text.erase(text.begin());
        out.extensions.push_back(text);
      }
      dialog.filters.push_back(std::move(out));
    }
  }
  return dialog;
}

std::optional<fs::path> dialog_start_folder(const DialogService& dialogs) {
  auto is_folder = [](const std::optional<fs::path>& path) {
    std::error_code ec;
    // A relative path is refused because it would be resolved against the working directory.
    return path && path->is_absolute() && fs::is_directory(*path, ec);
  };
  for (auto candidate : {dialogs.remembered_folder(), platform::known_folder(platform::KnownFolder::documents),
                         platform::known_folder(platform::KnownFolder::home)}) {
    if (is_folder(candidate)) return candidate;
  }
  return std::nullopt;
}

FileDialog with_start_folder(FileDialog dialog, const DialogService& dialogs) {
  // A folder the caller chose is kept. The field can still be empty afterwards, when none of the
  // candidates is a folder.
  if (!dialog.start_dir) dialog.start_dir = dialog_start_folder(dialogs);
  return dialog;
}

Plugin make_dialog_plugin() {
  Plugin plugin;
  plugin.name = "dialog";
  plugin.init_scripts.emplace_back(dialog_page_script());
  plugin.commands["message"] = message_command("OK", std::nullopt);
  plugin.commands["ask"] = message_command("Yes", "No");
  plugin.commands["confirm"] = message_command("Ok", "Cancel");
  plugin.commands["open"] = picker_command(false);
  plugin.commands["save"] = picker_command(true);
  // Runs after the last command is registered, since the manifest is copied from the map.
  for (const auto& [name, command] : plugin.commands) plugin.manifest.commands.push_back(name);
  plugin.manifest.default_set = plugin.manifest.commands;
  return plugin;
}

}  // namespace rorer_edazuri::host
