#pragma once
// The shell's boolean preferences: marker files in the application's configuration folder holding
// "true\n" or "false\n". A missing file is "unset" without a word; an unreadable file or any
// other content is "unset" with a warning that names the file and the preference.

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace rorer_edazuri::main {

inline constexpr std::string_view kCloseToTrayMarker = "close-to-tray-v1";
inline constexpr std::string_view kLaunchAtLoginMarker = "launch-at-login-v1";

// `what` names the preference in warnings ("close-to-tray", "launch-at-login").
std::optional<bool> read_preference_marker(const std::filesystem::path& folder, std::string_view file_name,
                                           std::string_view what);

// Creates the folder and writes the marker whole, in place. Errors:
// "Failed to create app configuration directory <dir>: <error>" and
// "Failed to save <what> preference <path>: <error>".
base::Status write_preference_marker(const std::filesystem::path& folder, std::string_view file_name,
                                     std::string_view what, bool value);

}  // namespace rorer_edazuri::main
