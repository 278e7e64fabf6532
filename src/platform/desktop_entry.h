#pragma once
// Desktop entries: the ".desktop" files through which Linux desktops start programs, at login
// (XDG autostart) or to open a link of a scheme. This part is their text: the quoting of the Exec
// value, an entry's lines, and reading the values of its [Desktop Entry] group back.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace rorer_edazuri::platform {

// A program and its arguments, as an entry's Exec value names them.
struct LaunchCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  bool operator==(const LaunchCommand&) const = default;
};

// Whether the program is quoted even when its path needs no quotes. Session managers read quoted
// programs; xdg-open's generic mode (no desktop environment) takes the first word as it stands,
// quotes and all, so entries it runs quote the program only when they must.
enum class ProgramQuoting { always, when_needed };

// The Exec value: each word quoted when it holds a space or another reserved character (the
// program also when `quoting` says always), with the escapes the format asks for inside quotes,
// "%" doubled, and the escapes of the file's string values on top. A lone field code argument
// ("%u", "%U", "%f", "%F") stays as it is, for the desktop to fill in.
std::string desktop_exec_value(const LaunchCommand& command, ProgramQuoting quoting = ProgramQuoting::always);

// The words of an Exec value as the desktop reads them (escapes undone, field codes kept); an
// error sentence for an unterminated quote or a value with no program.
base::Result<std::vector<std::string>> parse_desktop_exec_value(std::string_view value);

struct DesktopEntry {
  std::string name;
  std::string exec;                      // an Exec value (desktop_exec_value)
  std::vector<std::string> mime_types;   // e.g. "x-scheme-handler/vozev"
  bool no_display = false;               // kept out of application menus
  // Further keys, written after the ones above in key order (e.g. X-GNOME-Autostart-enabled).
  std::map<std::string, std::string> extra;
};

// The whole file: the [Desktop Entry] group of an application, ending with a line feed.
std::string format_desktop_entry(const DesktopEntry& entry);

// A string value of a key file (desktop entries, and the desktop's configuration files of the same
// form) with its escapes undone: \s, \n, \t, \r and \\; any other backslash stays as written.
std::string unescape_key_file_value(std::string_view text);

// The keys and values of the [Desktop Entry] group (raw values, without localised variants);
// other groups and comments are passed over.
std::map<std::string, std::string> desktop_entry_values(std::string_view text);

}  // namespace rorer_edazuri::platform
