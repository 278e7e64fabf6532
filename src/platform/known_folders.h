#pragma once
// The user's known folders. On Linux: HOME for the profile, the XDG base folders for roaming
// configuration and local data, and the XDG download folder. Every one follows the environment,
// so tests point them at a temporary folder.

#include <filesystem>
#include <optional>

namespace rorer_edazuri::platform {

std::optional<std::filesystem::path> profile_dir();
std::optional<std::filesystem::path> roaming_app_data_dir();
std::optional<std::filesystem::path> local_app_data_dir();
std::optional<std::filesystem::path> downloads_dir();

}  // namespace rorer_edazuri::platform
