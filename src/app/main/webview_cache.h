#pragma once
// The one-time clean-up of the main webview's caches after an update: on the first start of each
// new version the web engine's caches are deleted, so pages of the old front end cannot be served
// from them. A lock file keeps two processes of the application from deleting engine data at the
// same time; a process that finds it held skips the clean-up rather than waiting.
//
// WebKitGTK keeps the application's engine data under one base folder, the "webkit" folder in the
// local data folder (start-up hands it to the GTK back end), whose website data manager keeps its
// data in "data" and its caches in "cache" there. The clean-up removes the caches: the HTTP disk
// cache "cache/WebKitCache", the offline application cache "cache/applications", the Cache API
// storage "cache/CacheStorage" and the service-worker registrations "data/serviceworkers".
// Cookies and local storage ("data/storage") are kept.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/sync.h"
#include "base/unique_fd.h"
#include "host/app_handle.h"

namespace rorer_edazuri::main {

inline constexpr std::string_view kWebviewCacheLock = ".webview-cache-lock";
inline constexpr std::string_view kWebviewCacheMarker = ".webview-cache-cleared";
inline constexpr std::string_view kWebkitDataFolder = "webkit";
inline constexpr std::array<std::string_view, 4> kWebviewCacheFolders = {
    "cache/WebKitCache", "cache/applications", "cache/CacheStorage", "data/serviceworkers"};

// The engine's base folder inside the local data folder.
std::filesystem::path webkit_data_dir(const std::filesystem::path& local_data_dir);

// Managed state: the cache lock the setup hook took, held as long as the application lives, so a
// second process started meanwhile leaves the engine data alone.
struct WebviewCacheLock {
  base::Mutex<std::optional<base::UniqueFd>> held;
};

// Clears the caches in `local_data_dir` once per `version` (see above); never fails. Answers the
// lock when this process took it (the caller keeps it for as long as the engine runs), nothing
// when another holder has it or it cannot be opened.
std::optional<base::UniqueFd> clear_webview_cache_once(const std::filesystem::path& local_data_dir,
                                                       std::string_view version);

// The plugin's setup hook: clears for the local data folder and version of the running
// application and keeps the lock in its WebviewCacheLock.
base::Status clear_webview_cache_for_app(host::AppHandle& app);

}  // namespace rorer_edazuri::main
