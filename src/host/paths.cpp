#include "host/paths.h"

#include "platform/known_folders.h"

namespace rorer_edazuri::host {

namespace fs = std::filesystem;

namespace {
base::Result<fs::path> known(std::optional<fs::path> folder, const char* what) {
  if (!folder) return base::err(std::string("The ") + what + " folder could not be determined. Set HOME and try again.");
  return *folder;
}
}  // namespace

base::Result<fs::path> PathResolver::app_config_dir() const {
  auto base = known(platform::roaming_app_data_dir(), "configuration");
  if (!base) return base;
  return *base / identifier_;
}

base::Result<fs::path> PathResolver::app_local_data_dir() const {
  auto base = known(platform::local_app_data_dir(), "local data");
  if (!base) return base;
  return *base / identifier_;
}

base::Result<fs::path> PathResolver::home_dir() const { return known(platform::profile_dir(), "home"); }

base::Result<fs::path> PathResolver::download_dir() const { return known(platform::downloads_dir(), "download"); }

}  // namespace rorer_edazuri::host
