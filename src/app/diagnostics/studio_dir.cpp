/*
 * Looks up the studio folder without writing anything: a recorded custom home wins only while it
 * is a directory.
 */
#include "app/diagnostics/studio_dir.h"

#include "app/studio_home/studio_home.h"
#include "platform/known_folders.h"

namespace rorer_edazuri::diagnostics {

std::filesystem::path studio_dir() {
  auto profile = platform::profile_dir().value_or(std::filesystem::path("."));
  if (auto custom = studio_home::read_custom_studio_home(profile)) {
    // With an error_code a failed check does not throw; it falls through to the profile's folder.
    std::error_code ec;
    if (std::filesystem::is_directory(*custom, ec)) return *custom;
  }
  return studio_home::profile_studio_home(profile);
}

}  // namespace rorer_edazuri::diagnostics
