/*
 * Keeps each yes/no preference in a small text file and reads it back as true, false or unset. The
 * reader folds its failures into "unset", so a caller needs only a default, while the writer hands
 * its failures back as a status.
 */
#include "app/main/preference_markers.h"

#include <fmt/format.h>

#include <system_error>

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"

namespace rorer_edazuri::main {

namespace fs = std::filesystem;

std::optional<bool> read_preference_marker(const fs::path& folder, std::string_view file_name,
                                           std::string_view what) {
  const fs::path path = folder / file_name;
  auto text = base::read_small_file(path, {base::kMarkerFileLimit});
  if (!text) {
    log::warn(log::kRootTarget, "Could not read {} preference {}: {}", what, path.string(), text.error());
    return std::nullopt;
  }
  // The outer result carries read errors; an empty inner value is the ordinary case of no file, so
  // nothing is logged.
  if (!*text) return std::nullopt;
  if (!base::is_valid_utf8(**text)) {
    log::warn(log::kRootTarget, "Could not read {} preference {}: stream did not contain valid UTF-8", what,
              path.string());
    return std::nullopt;
  }
  // Trimming drops the newline the writer adds: "true\n" becomes "true". The match is exact, so
  // "True", "1" and an empty file are all invalid.
  auto trimmed = base::trim(**text);
  if (trimmed == "true") return true;
  if (trimmed == "false") return false;
  log::warn(log::kRootTarget, "Ignoring invalid {} preference {}: provided string was not `true` or `false`", what,
            path.string());
  return std::nullopt;
}

base::Status write_preference_marker(const fs::path& folder, std::string_view file_name, std::string_view what,
                                     bool value) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return base::err(fmt::format("Failed to create app configuration directory {}: {}", folder.string(), ec.message()));
  const fs::path path = folder / file_name;
  if (auto written = base::atomic_write(path, value ? "true\n" : "false\n"); !written) {
    return base::err(fmt::format("Failed to save {} preference {}: {}", what, path.string(), written.error()));
  }
  return {};
}

}  // namespace rorer_edazuri::main
