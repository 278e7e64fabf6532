#pragma once
// The rule that the browser never runs code: a downloaded file or a local copy is opened with its
// default application only when nothing about it says "program". Revealing it in its folder is
// always allowed; running it is then the user's own act, outside the browser.
//
// A file counts as a program or script when any of these holds:
//   - its extension is one of the program and script extensions of Windows, macOS and Linux
//     (is_program_or_script), read the way Windows reads names, so "setup.exe. " is setup.exe;
//   - it has an execute bit, for anyone, on a file system that keeps permissions (on FAT, exFAT
//     and NTFS the mount gives every file the same bits, so there they say nothing);
//   - it starts as a program or a script does: an ELF header or "#!";
//   - the shared MIME database, from its name and first bytes, calls it an executable, a script or
//     a desktop entry: the kinds a desktop may run when asked to open them.

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "host/services.h"

namespace rorer_edazuri::browser_downloads {

inline constexpr std::string_view kProgramRefusedText = "Programs and scripts open from their folder.";
// How much of a file's start is read for its signature and content type.
inline constexpr std::size_t kOpenSniffBytes = 4096;

// Whether the file's name ends in a program or script extension: the last name of the path, with
// every trailing "." and " " removed; the text after its last "." (".bashrc" has the extension
// "bashrc"), compared in lower case and in the lower case of its upper case, both with full Unicode
// case mapping, so "x.ſh" counts as sh. A path without a last name, or a name without ".", is none.
bool is_program_or_script(const std::filesystem::path& path);

// Every check above on what is at `path` now (links followed). kProgramRefusedText when one holds;
// the system's words when the file cannot be examined. A folder is judged by its name alone.
base::Status check_safe_to_open(const std::filesystem::path& path);

// Opens `path` with its default application, after check_safe_to_open; the opener's own error
// text when it cannot.
base::Status open_without_running(host::SystemOpener& opener, const std::filesystem::path& path);

}  // namespace rorer_edazuri::browser_downloads
