#pragma once
// Where the studio lives on disk: the default folder in the user's profile, or a custom folder
// the user chose, recorded in a pointer file beside the default.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace rorer_edazuri::studio_home {

// <profile>/.vozev-ai
std::filesystem::path vozev_dir(const std::filesystem::path& profile);
// <profile>/.vozev-ai/studio
std::filesystem::path default_studio_home(const std::filesystem::path& profile);

// The custom studio home named by <profile>/.vozev-ai/desktop_studio_home: the trimmed text when it
// is non-empty, absolute and not the default studio home. Whether it exists is not checked.
std::optional<std::filesystem::path> read_custom_studio_home(const std::filesystem::path& profile);

// The studio home in use: the custom one when recorded, else the default one. Creates nothing.
std::filesystem::path effective_studio_home(const std::filesystem::path& profile);

// The custom studio home recorded for the current user's profile folder, if any.
std::optional<std::filesystem::path> custom_studio_home_for_profile();

// The comparison form of a path: separators as "\", no trailing separator, letter case folded.
std::string comparable_path(std::string_view path);

}  // namespace rorer_edazuri::studio_home
