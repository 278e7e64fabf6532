/*
 * Builds the application's folders by looking up a known folder on each call and, for
 * configuration, data and cache, appending the identifier. A failed lookup comes back as an error
 * sentence fit to show the user, and nothing here creates a folder.
 */
#include "host/paths.h"

#include <fmt/format.h>

namespace rorer_edazuri::host {

namespace fs = std::filesystem;

base::Result<fs::path> required_folder(platform::KnownFolder folder, std::string_view what) {
  auto found = platform::known_folder(folder);
  if (!found) {
    // The runtime folder is the one case that asks for XDG_RUNTIME_DIR; a missing cache folder,
    // for instance, asks for HOME.
    const char* remedy = folder == platform::KnownFolder::runtime ? "XDG_RUNTIME_DIR" : "HOME";
    return base::err(fmt::format("The {} folder could not be determined. Set {} and try again.", what, remedy));
  }
  return *found;
}

base::Result<fs::path> PathResolver::app_config_dir() const {
  auto base = required_folder(platform::KnownFolder::config, "configuration");
  if (!base) return base;
  return *base / identifier_;
}

base::Result<fs::path> PathResolver::app_local_data_dir() const {
  auto base = required_folder(platform::KnownFolder::data, "local data");
  if (!base) return base;
  return *base / identifier_;
}

base::Result<fs::path> PathResolver::app_cache_dir() const {
  auto base = required_folder(platform::KnownFolder::cache, "cache");
  if (!base) return base;
  return *base / identifier_;
}

base::Result<fs::path> PathResolver::home_dir() const { return required_folder(platform::KnownFolder::home, "home"); }

base::Result<fs::path> PathResolver::download_dir() const { return required_folder(platform::KnownFolder::downloads, "download"); }

}  // namespace rorer_edazuri::host
