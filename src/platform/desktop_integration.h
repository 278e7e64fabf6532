#pragma once
// What the user's desktop keeps about the application: whether it starts at login, and which
// program opens links of its scheme. On Linux both are desktop entries of the user's:
//   - start at login: the XDG autostart entry $XDG_CONFIG_HOME/autostart/<id>.desktop;
//   - link scheme: $XDG_DATA_HOME/applications/<id>.desktop with "MimeType=x-scheme-handler/<scheme>;",
//     made the default for each scheme in $XDG_CONFIG_HOME/mimeapps.list.
// Every file is written whole, through a temporary file and a rename. mimeapps.list is shared with
// every program of the desktop and may be a link (dotfile managers keep it so): then the file it
// leads to is replaced in its own folder and the link stays.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/desktop_entry.h"

namespace rorer_edazuri::platform {

class LoginStartEntry {
 public:
  // `autostart_dir`: the folder desktops read at login; by default the user's.
  explicit LoginStartEntry(std::string id, std::optional<std::filesystem::path> autostart_dir = std::nullopt);

  // Where the entry lives; an error when no configuration folder is known.
  base::Result<std::filesystem::path> path() const;
  // Writes the entry (only when its content differs from what is there).
  base::Status write(const std::string& name, const LaunchCommand& command) const;
  // Removes it; an entry that is not there is no error.
  base::Status remove() const;
  // The command the entry starts; nothing when there is no entry.
  base::Result<std::optional<LaunchCommand>> read() const;

 private:
  std::string id_;
  std::optional<std::filesystem::path> dir_;
};

struct SchemeHandler {
  std::string id;                    // the entry's file name without ".desktop"
  std::string name;                  // shown by desktops that list handlers
  LaunchCommand command;             // with "%u" where the link goes
  std::vector<std::string> schemes;  // e.g. "vozev"
};

// Whether the user's entry and defaults already make `handler` the program of every scheme.
bool scheme_handler_registered(const SchemeHandler& handler);
// Writes the entry and makes it the default of every scheme, keeping every other line of
// mimeapps.list. A link in the list's place that leads nowhere, to no regular file or to another
// user's file is left alone, and the error says why.
base::Status register_scheme_handler(const SchemeHandler& handler);
// The desktop file name mimeapps.list names as the default for `mime_type`, if any.
base::Result<std::optional<std::string>> default_handler(const std::string& mime_type);

// The path of the running executable.
base::Result<std::filesystem::path> running_executable();

}  // namespace rorer_edazuri::platform
