#pragma once
// The path module as pages call it ("plugin:path|<command>"): the application's and the user's
// folders by their number, and path arithmetic on this system's paths. Pure text work never
// touches the disk; only "resolve" reads the working folder.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "host/paths.h"
#include "host/plugin.h"

namespace rorer_edazuri::host {

// The folders pages may ask for, by the numbers the page-side API sends.
enum class BaseDirectory : std::uint16_t {
  audio = 1, cache = 2, config = 3, data = 4, local_data = 5, document = 6, download = 7, picture = 8,
  public_dir = 9, video = 10, resource = 11, temp = 12, app_config = 13, app_data = 14, app_local_data = 15,
  app_cache = 16, app_log = 17, desktop = 18, executable = 19, font = 20, home = 21, runtime = 22, template_dir = 23,
};

base::Result<std::filesystem::path> resolve_base_directory(const PathResolver& paths, std::uint64_t directory);

// Path arithmetic, each failing with a sentence where the path has no such part.
base::Result<std::string> path_basename(const std::string& path, const std::string& strip_ext);
base::Result<std::string> path_dirname(const std::string& path);
base::Result<std::string> path_extname(const std::string& path);
std::string path_join(const std::vector<std::string>& parts);
std::string path_normalize(const std::string& path);

Plugin make_path_plugin();

}  // namespace rorer_edazuri::host
