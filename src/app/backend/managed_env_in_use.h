#pragma once
// Whether any running process executes from the managed environment or from the studio's
// launcher: files there cannot be replaced while such a process runs.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace rorer_edazuri::process {

// Success when no process uses the environment; otherwise the in-use text naming the first such
// process, or the reason the question could not be answered.
base::Status find_processes_using_managed_env(const std::filesystem::path& managed_executable);

// The resolved form of a path for matching: links followed, no trailing separator.
base::Result<std::string> normalize_for_process_match(const std::filesystem::path& path);

// Whether `image` is `folder` itself or lies inside it (a separator must follow the folder).
bool path_within(std::string_view image, std::string_view folder);

}  // namespace rorer_edazuri::process
