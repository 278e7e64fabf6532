#pragma once
// Changing where the studio lives: the refusals while an installer runs or an install is in place,
// saving a choice under the installer's lock, the report of the location in force, and the checks
// a folder the user picked must pass.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/studio/install.h"
#include "base/json.h"
#include "base/result.h"

namespace rorer_edazuri::studio_home {

struct StudioInstallLocation {
  std::string path;  // the studio home in force, or where a new install would go
  bool is_default = false;
  bool can_change = true;
  bool operator==(const StudioInstallLocation&) const = default;
};

// {"path", "is_default", "can_change"} in that order.
base::OrderedJson to_json(const StudioInstallLocation& location);

inline constexpr std::string_view kAlreadyInstalled = "BRIX Bot is already installed in this location.";
inline constexpr std::string_view kPickerTitle = "Choose where to install BRIX Bot";
inline constexpr std::string_view kNetworkFolder = "Network folders are not supported. Choose a folder on a local drive.";

// "Installation is already running." or "BRIX Bot is already installed in this location.".
base::Status ensure_install_location_changeable(InstallProcess& install);
// The same refusals under the installer's lock, then the choice is recorded.
base::Status save_studio_install_location(InstallProcess& install, const std::filesystem::path& profile,
                                          const std::filesystem::path& chosen);
StudioInstallLocation studio_install_location(const std::filesystem::path& profile);

// A share named by its text (\\server\share, \\?\UNC\...): the Windows rule, pure.
bool is_network_folder_text(std::string_view path);
// A share by its text, or a folder on a network or user-space (FUSE) file system; the file
// system's kind is logged.
bool is_network_folder(const std::filesystem::path& folder);
// Everything a picked folder must pass before its studio home is recorded; the answer is the
// location now in force.
base::Result<StudioInstallLocation> choose_picked_folder(InstallProcess& install, const std::filesystem::path& picked);

}  // namespace rorer_edazuri::studio_home
