/*
 * Claims a download's path by creating an empty file there, failing if one already exists.
 */
#include "host/download.h"

#include <fmt/format.h>

#include "platform/owned_files.h"

namespace rorer_edazuri::host {

base::Status claim_download_destination(const std::filesystem::path& path) {
  // Tells an occupied path from other failures, so that each gets its own text.
  bool taken = false;
  auto claimed = platform::NewFile::create_exclusive(path, 0644, &taken);
  if (!claimed) {
    return base::err(taken ? fmt::format("The download was not placed at {}: a file is already there.", path.string())
                           : fmt::format("The download could not be placed at {}: {}.", path.string(), claimed.error()));
  }
  return claimed->close();
}

}  // namespace rorer_edazuri::host
