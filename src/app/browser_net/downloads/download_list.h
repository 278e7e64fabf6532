#pragma once
// The list of finished downloads: every browser download kept and every page file saved as one is
// remembered under a random id, in memory once loaded and in browser-downloads.json in the
// application's local data folder. The front end names downloads by these ids from then on.
//
// The file is read all or nothing: one bad entry shape, a repeated key or text after the array
// makes the whole file count as empty (and the next change overwrites it). It is read with a limit
// of its own, well above what 1,000 entries of long paths take, so a full list is never refused.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/browser_net/downloads/browser_downloads_state.h"
#include "base/result.h"
#include "host/app_handle.h"

namespace rorer_edazuri::browser_downloads {

inline constexpr std::string_view kDownloadsFileName = "browser-downloads.json";
inline constexpr std::size_t kMaxRemembered = 1000;
inline constexpr std::size_t kDownloadsFileLimit = 16 * 1024 * 1024;
inline constexpr std::string_view kUnknownDownload = "Unknown download.";

// 32 lower-case hexadecimal digits of 16 random bytes: download ids and prompt ids.
std::string new_download_id();

// The list file's path; an error when the local data folder cannot be resolved (nothing is then
// read or written, and the list lives in memory for the run).
base::Result<std::filesystem::path> downloads_file_path(host::AppHandle& app);
// The entries of the file's text: entries as {"id","path"} objects (other keys ignored) or
// [id, path] pairs; ids that are not 32 hexadecimal digits are dropped one by one; anything else
// wrong empties the whole list.
std::vector<Entry> parse_download_entries_text(std::string_view text);
// The file's entries; a missing, unreadable, oversized or invalid file (or no path) is empty.
std::vector<Entry> parse_download_entries(const std::optional<std::filesystem::path>& path);
// Writes the whole list (flushed, then renamed over the old file). Nothing without a path.
base::Status save_download_entries(const std::optional<std::filesystem::path>& path, const std::vector<Entry>& entries);

// Runs `work` on the loaded list under its lock (loading it first when this run has not yet), and
// saves the list when `work` answers true; a failed save is dropped, the list in memory keeps the
// change.
void with_download_list(host::AppHandle& app, BrowserDownloads& state,
                        const std::function<bool(std::vector<Entry>&)>& work);
// Remembers a file at its final place under a new id (keeping the newest 1,000) and answers the id.
std::string record_finished_download(host::AppHandle& app, BrowserDownloads& state, const std::filesystem::path& path);
// The path of the first entry with `id`, or nothing.
std::optional<std::filesystem::path> download_path(host::AppHandle& app, BrowserDownloads& state, std::string_view id);

}  // namespace rorer_edazuri::browser_downloads
