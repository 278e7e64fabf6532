#include "app/main/webview_cache.h"

#include <mutex>
#include <optional>

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace rorer_edazuri::main {

namespace fs = std::filesystem;

namespace {

// The held lock, kept until the process ends.
std::mutex g_lock_mutex;
std::optional<base::UniqueFd> WEBVIEW_CACHE_LOCK;

}  // namespace

fs::path webkit_data_dir(const fs::path& local_data_dir) { return local_data_dir / kWebkitDataFolder; }

bool clear_webview_cache_once(const fs::path& local_data_dir, std::string_view version) {
  std::error_code ec;
  fs::create_directories(local_data_dir, ec);
  const fs::path lock_path = local_data_dir / kWebviewCacheLock;
  auto lock = base::open_lock_file(lock_path, log::kRootTarget);
  if (!lock) {
    log::warn(log::kRootTarget, "could not open the WebView cache lock: {}", lock.error());
    return false;
  }
  if (!base::try_lock_exclusive(*lock)) return false;

  const fs::path marker = local_data_dir / kWebviewCacheMarker;
  auto cleared_for = base::read_small_file(marker, {base::kMarkerFileLimit});
  bool already_cleared = cleared_for && cleared_for->has_value() && base::trim(**cleared_for) == version;
  if (!already_cleared) {
    bool complete = true;
    const fs::path base_dir = webkit_data_dir(local_data_dir);
    for (auto name : kWebviewCacheFolders) {
      const fs::path folder = base_dir / name;
      std::error_code remove_error;
      fs::remove_all(folder, remove_error);
      if (remove_error && remove_error != std::errc::no_such_file_or_directory) {
        log::warn(log::kRootTarget, "could not clear WebView cache {}: {}", folder.string(), remove_error.message());
        complete = false;
      }
    }
    // A marker that could not be read is kept aside rather than overwritten.
    if (complete && !cleared_for) complete = base::set_aside_damaged(marker, cleared_for.error(), log::kRootTarget).ok();
    if (complete) {
      if (auto written = base::atomic_write(marker, version); !written) {
        log::warn(log::kRootTarget, "could not record the WebView cache clean-up: {}", written.error());
      }
    }
  }

  std::lock_guard<std::mutex> guard(g_lock_mutex);
  if (!WEBVIEW_CACHE_LOCK) WEBVIEW_CACHE_LOCK.emplace(std::move(*lock));
  return true;
}

base::Status clear_webview_cache_for_app(host::AppHandle& app) {
  auto local = app.paths().app_local_data_dir();
  if (!local) return {};
  (void)clear_webview_cache_once(*local, app.version());
  return {};
}

}  // namespace rorer_edazuri::main
