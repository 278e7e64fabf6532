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

// <profile>/.vozev-ai/desktop_studio_home
std::filesystem::path pointer_file(const std::filesystem::path& profile);

// What the pointer file says, read once: the custom studio home in force, if any, and why the file
// itself could not be read (a folder, a pipe, a link, too large, unreadable) when that is so. A
// missing file, or content that is not in force (blank, relative, the default), is no problem.
struct PointerReading {
  std::optional<std::filesystem::path> custom;
  std::optional<std::string> problem;
};
PointerReading read_pointer(const std::filesystem::path& profile);

// One reading of the pointer for a chain of lookups, so that every path the chain derives agrees
// on one studio home and the file is read once, not once per path.
class StudioHomeLookup {
 public:
  explicit StudioHomeLookup(std::filesystem::path profile);
  const std::filesystem::path& profile() const { return profile_; }
  const std::optional<std::filesystem::path>& custom() const { return reading_.custom; }
  const std::optional<std::string>& pointer_problem() const { return reading_.problem; }
  // The custom studio home when one is in force, else the default.
  std::filesystem::path effective() const;

 private:
  std::filesystem::path profile_;
  PointerReading reading_;
};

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
