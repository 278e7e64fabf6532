#pragma once
// Local copies: a file the front end holds (its name and bytes) written to the disk, so that a
// desktop application can open it. Copies live in "open-with" under the application's cache folder,
// one folder per copy named by its id, and are named afterwards by that id for the rest of the
// run. The id hashes the safe name and the content, so the same file handed over twice is one copy.
//
// The registry is the run's memory of its copies: it starts empty in every process, so an id from
// an earlier run is unknown, and the first copy of a run removes the copies of earlier runs.

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"

namespace rorer_edazuri {

struct LocalCopyRegistry {
  base::Mutex<std::map<std::string, std::filesystem::path>> copies;
  // Passed by the first copy of the run, which empties the open-with folder.
  std::once_flag open_with_cleaned;
};

namespace browser_open_with {

inline constexpr std::string_view kOpenWithFolder = "open-with";
inline constexpr std::string_view kChoosingAppText = "Choosing an app isn't supported here.";

struct LocalCopy {
  std::string id;
  std::filesystem::path path;
};

// The first 16 bytes of SHA-256 over the safe name's UTF-8 bytes, one zero byte and the content,
// as 32 lower-case hexadecimal digits.
std::string copy_id(std::string_view safe_name, std::string_view content);

// The name a copy is written under: the last part of the requested name (which may arrive as a
// path, in Windows or POSIX form), made safe for every file system.
std::string safe_copy_name(std::string_view requested_name);

// Writes `content` as a copy named `requested_name` under `cache_dir`/open-with and registers it.
// A copy that exists already is neither written nor changed again. The system's words when a
// folder cannot be made or the file cannot be written.
base::Result<LocalCopy> make_local_copy(LocalCopyRegistry& registry, const std::filesystem::path& cache_dir,
                                        std::string_view requested_name, std::string_view content);

// {id, path}
base::OrderedJson local_copy_record(const LocalCopy& copy);

}  // namespace browser_open_with

namespace browser_downloads {

inline constexpr std::string_view kNoLongerThereText = "The file is no longer there.";

// The registered path of copy `id` while something (a file or a folder) is there;
// kNoLongerThereText for an unknown id, an id of an earlier run, or a copy removed since.
base::Result<std::filesystem::path> resolve_existing_file(LocalCopyRegistry& registry, std::string_view id);

}  // namespace browser_downloads

}  // namespace rorer_edazuri
