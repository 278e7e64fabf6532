#pragma once
// The web address a file was downloaded from, kept with the file where file managers and browsers
// look for it: the extended attribute "user.xdg.origin.url". A file system without user
// attributes (some network and FAT mounts) cannot keep it; the write then fails and the file is
// simply unmarked.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace rorer_edazuri::platform {

inline constexpr std::string_view kOriginUrlAttribute = "user.xdg.origin.url";

// Writes `url` as the file's origin, replacing an earlier one. Errors are the system's words.
base::Status set_file_origin_url(const std::filesystem::path& path, std::string_view url);
// The file's origin, or nothing when it has none (or it cannot be read).
std::optional<std::string> file_origin_url(const std::filesystem::path& path);

}  // namespace rorer_edazuri::platform
