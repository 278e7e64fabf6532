/*
 * Deletes the web engine's caches once per version and keeps a lock on them afterwards.
 * clear_webview_cache_once takes the lock first, then compares the marker with the version,
 * deletes the folders and writes the marker last, so an interrupted run is repeated at the next
 * start. clear_webview_cache_for_app moves the lock into the managed state and answers success in
 * each case, so trouble here does not fail the setup.
 */
#include "app/main/webview_cache.h"

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"

namespace rorer_edazuri::main {

namespace fs = std::filesystem;

fs::path webkit_data_dir(const fs::path& local_data_dir) { return local_data_dir / kWebkitDataFolder; }

std::optional<base::UniqueFd> clear_webview_cache_once(const fs::path& local_data_dir, std::string_view version) {
  std::error_code ec;
  fs::create_directories(local_data_dir, ec);
  const fs::path lock_path = local_data_dir / kWebviewCacheLock;
  auto lock = base::open_lock_file(lock_path, log::kRootTarget);
  if (!lock) {
    log::warn(log::kRootTarget, "could not open the WebView cache lock: {}", lock.error());
    return std::nullopt;
  }
  if (!base::try_lock_exclusive(*lock)) return std::nullopt;

  const fs::path marker = local_data_dir / kWebviewCacheMarker;
  auto cleared_for = base::read_small_file(marker, {base::kMarkerFileLimit});
  // A missing, unreadable or different marker counts as not cleared. Surrounding white space is
  // ignored, so "1.2.0" with a line break after it matches version 1.2.0.
  bool already_cleared = cleared_for && cleared_for->has_value() && base::trim(**cleared_for) == version;
  if (!already_cleared) {
    bool complete = true;
    const fs::path base_dir = webkit_data_dir(local_data_dir);
    for (auto name : kWebviewCacheFolders) {
      const fs::path folder = base_dir / name;
      std::error_code remove_error;
      fs::remove_all(folder, remove_error);
      // One failed folder does not stop the loop, but it leaves the marker unwritten, so the next
      // start tries all four again.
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

  // Handed out even when a folder could not be cleared: the caller needs the lock to guard the
  // engine's data either way.
  return std::move(*lock);
}

base::Status clear_webview_cache_for_app(host::AppHandle& app) {
  auto local = app.paths().app_local_data_dir();
  if (!local) return {};
  auto lock = clear_webview_cache_once(*local, app.version());
  if (!lock) return {};
  auto state = app.try_state<WebviewCacheLock>();
  if (!state) {
    // Without the state the lock would go at once; the clean-up itself is done.
    log::warn(log::kRootTarget, "the WebView cache lock has no state to live in; it is released now");
    return {};
  }
  auto held = state->held.lock();
  // A lock that is already held stays; the new one then goes out of scope at the return.
  if (!held.was_poisoned() && !*held) *held = std::move(*lock);
  return {};
}

}  // namespace rorer_edazuri::main
