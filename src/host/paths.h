#pragma once
// The application's folders: the roaming configuration folder, the local data folder and the cache
// folder, each the known folder joined with the application's identifier, the resource folder, the profile and the
// download folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/known_folders.h"

namespace rorer_edazuri::host {

// A known folder, or a sentence naming it (as `what`) and the variable to set when it cannot be
// determined.
base::Result<std::filesystem::path> required_folder(platform::KnownFolder folder, std::string_view what);

class PathResolver {
 public:
  PathResolver(std::string identifier, std::filesystem::path resource_dir)
      : identifier_(std::move(identifier)), resource_dir_(std::move(resource_dir)) {}

  base::Result<std::filesystem::path> app_config_dir() const;      // roaming
  base::Result<std::filesystem::path> app_local_data_dir() const;  // local
  base::Result<std::filesystem::path> app_cache_dir() const;       // what may be thrown away
  base::Result<std::filesystem::path> home_dir() const;            // the profile
  base::Result<std::filesystem::path> download_dir() const;
  const std::filesystem::path& resource_dir() const { return resource_dir_; }
  const std::string& identifier() const { return identifier_; }

 private:
  std::string identifier_;
  std::filesystem::path resource_dir_;
};

}  // namespace rorer_edazuri::host
