#pragma once
// Where the studio lives on disk: the profile studio folder, a custom folder the user chose
// (recorded in a pointer file beside the profile studio folder), and where a new install goes.
//
// Two studio folders are the same when their comparison forms are equal. On Windows the form
// folds letter case and separators; on Linux, where file names are case-sensitive, it only drops
// trailing separators.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace rorer_edazuri::studio_home {

namespace fs = std::filesystem;

// How paths compare: Windows folds case and separators, POSIX compares names as they are.
enum class PathRules { windows, posix };
PathRules native_path_rules();

inline constexpr std::string_view kPointerFileName = "desktop_studio_home";
inline constexpr std::string_view kLogTarget = "rorer_edazuri::studio_home";

// <profile>/.vozev-ai: the studio's configuration folder, which holds the pointer file.
fs::path vozev_dir(const fs::path& profile);
// <profile>/.vozev-ai/studio: the studio home when no pointer is in force.
fs::path profile_studio_home(const fs::path& profile);
// <profile>/.brix-bot/studio: where a new install goes when the profile studio folder holds none.
fs::path new_install_home(const fs::path& profile);
// The default location of a new install: the profile studio folder when it holds any mark of an
// existing install, else the new-install folder.
fs::path default_studio_home(const fs::path& profile);

// The comparison form: Windows rules turn "/" into "\", drop trailing "\" and fold case; POSIX
// rules drop trailing "/" (a lone "/" stays).
std::string comparable_path(std::string_view path, PathRules rules = native_path_rules());
bool same_studio_path(const fs::path& a, const fs::path& b, PathRules rules = native_path_rules());

// <profile>/.vozev-ai/desktop_studio_home
fs::path pointer_file(const fs::path& profile);

// What the pointer file says, read once: the custom studio home in force, if any, and why the file
// cannot be used when that is so: it cannot be read (a folder, a pipe, a link, too large,
// unreadable) or holds something other than an absolute path. A missing or blank file, or one
// naming the profile studio folder, is no problem: none is in force.
struct PointerReading {
  std::optional<fs::path> custom;
  std::optional<std::string> problem;
};
PointerReading read_pointer(const fs::path& profile);

// One reading of the pointer for a chain of lookups, so that every path the chain derives agrees
// on one studio home and the file is read once, not once per path.
class StudioHomeLookup {
 public:
  explicit StudioHomeLookup(fs::path profile);
  const fs::path& profile() const { return profile_; }
  const std::optional<fs::path>& custom() const { return reading_.custom; }
  const std::optional<std::string>& pointer_problem() const { return reading_.problem; }
  // The custom studio home when one is in force, else the profile studio folder.
  fs::path effective() const;

 private:
  fs::path profile_;
  PointerReading reading_;
};

// The custom studio home named by the pointer file: its trimmed text when that is valid UTF-8,
// non-empty, absolute and not the profile studio folder. Whether it exists is not checked.
std::optional<fs::path> read_custom_studio_home(const fs::path& profile);
// The studio home in use: the custom one when in force, else the profile studio folder.
fs::path effective_studio_home(const fs::path& profile);
// The custom studio home recorded for the current user's profile folder, if any.
std::optional<fs::path> custom_studio_home_for_profile();
// The current user's profile folder, or "Could not determine home directory".
base::Result<fs::path> user_home_dir();

// The studio folder proposed for a folder the user picked: <picked>/studio when the picked
// folder is named vozev, brix-bot, .vozev-ai or .brix-bot (any ASCII case), else
// <picked>/BRIX-Bot/studio.
fs::path studio_dir_for_picked_folder(const fs::path& picked);

// Succeeds when `target` cannot be listed, holds nothing but the shell's own files (its logs, its
// capability cache, the signed-out marker), or holds a regular file that marks an own install
// (.vozev-studio-owned, share/studio.conf, vozev_studio/.vozev-studio-owned); otherwise
// "<target> already contains other files. Choose another folder.", with a warning in the log that
// names (at most ten of) the entries that made the difference.
base::Status validate_install_target(const fs::path& target);

// Makes `chosen` the studio home of `profile`: the pointer file is removed when `chosen` is the
// profile studio folder, else written (to a temporary file beside it, then renamed over it).
base::Status record_studio_home(const fs::path& profile, const fs::path& chosen);

}  // namespace rorer_edazuri::studio_home
