#pragma once
// File helpers: whole-file reads, the atomic replace of a file, and the shell's marker files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace rorer_edazuri::base {

namespace fs = std::filesystem;

Result<std::string> read_file(const fs::path& path);
// Like read_file, but a missing file is an empty optional rather than an error.
Result<std::optional<std::string>> read_file_if_exists(const fs::path& path);

// Writes `contents` to a temporary file beside `path`, flushes it to disk and renames it over
// `path`, so readers see either the old or the new file, never a half-written one. Creates the
// parent folder when missing. The temporary file is removed on any failure.
Status atomic_write(const fs::path& path, std::string_view contents);

// Boolean marker files hold "true\n" or "false\n". Reading trims white space and compares case-
// sensitively. A missing file gives the default silently; an unreadable file or other content
// gives the default with a warning that names the file (logged to `log_target`).
bool read_bool_marker(const fs::path& path, bool default_value, std::string_view log_target);
Status write_bool_marker(const fs::path& path, bool value);

}  // namespace rorer_edazuri::base
