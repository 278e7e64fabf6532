/*
 * Decides which folder downloads land in and keeps the user's choice in a small JSON file. Lookups
 * go through the cache in BrowserDownloads: the first one reads the file under the cache's lock,
 * and later ones only check that the folder still exists before falling back to the platform's
 * folders. Saving changes the file first and the cache second, so a failed write leaves the old
 * choice in force. The picker ties these together: it starts at the resolved folder, saves the
 * pick, then reports the status read back through the cache.
 */
#include "app/browser_net/downloads/download_folder.h"

#include <system_error>

#include <fmt/format.h>

#include "app/native/native_file_dialogs.h"
#include "base/fs.h"
#include "base/text.h"
#include "platform/known_folders.h"

namespace rorer_edazuri::browser_downloads {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoDataFolder = "Could not find the app data folder.";
constexpr std::string_view kNoDownloadsFolder = "Could not find a Downloads folder.";

std::string save_failure(std::string_view error) {
  return fmt::format("Failed to save the download location: {}", error);
}

// The error code overload keeps this from throwing: a missing or unreadable path simply counts as
// no folder.
bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

std::optional<fs::path> parse_folder_file(std::string_view text) {
  auto document = base::parse_json_strict(text);
  if (!document) return std::nullopt;
  const base::Json* path = nullptr;
  if (document->is_object()) {
    auto found = document->find("path");
    if (found == document->end()) return std::nullopt;
    path = &*found;
  } else if (document->is_array() && document->size() == 1) {
    // The array form must hold exactly one element: ["/data/in"] gives /data/in, while [] and
    // ["/a", "/b"] give nothing.
    path = &(*document)[0];
  } else {
    return std::nullopt;
  }
  if (!path->is_string()) return std::nullopt;
  return fs::path(path->get<std::string>());
}

base::Result<fs::path> folder_file_path(host::AppHandle& app) {
  auto dir = app.paths().app_local_data_dir();
  if (!dir) return std::move(dir).take_error();
  return *dir / std::string(kFolderFileName);
}

std::optional<fs::path> stored_download_folder(host::AppHandle& app, BrowserDownloads& state) {
  auto cache = state.download_folder.lock();
  if (!cache->read) {
    // Set before the read, so a missing or invalid file is also remembered and the disk is not
    // read again on every lookup.
    cache->read = true;
    if (auto path = folder_file_path(app)) {
      auto text = base::read_small_file(*path, {.limit = base::kPointerFileLimit});
      if (text && text->has_value()) cache->folder = parse_folder_file(**text);
    }
  }
  // The cache stays: a stored folder that comes back is used again.
  if (cache->folder && is_folder(*cache->folder)) return cache->folder;
  return std::nullopt;
}

base::Result<fs::path> resolve_download_folder(host::AppHandle& app, BrowserDownloads& state) {
  if (auto stored = stored_download_folder(app, state)) return *stored;
  auto folder = platform::downloads_dir();
  if (!folder) folder = platform::profile_dir();
  if (!folder) return base::err(std::string(kNoDownloadsFolder));
  // A folder that already exists is no error here, so this only does work when the fallback folder
  // is missing.
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return base::err(fmt::format("Failed to prepare {}: {}", base::utf8_lossy(folder->native()), ec.message()));
  return *folder;
}

base::Status save_download_folder(host::AppHandle& app, BrowserDownloads& state, const std::optional<fs::path>& folder) {
  auto path = folder_file_path(app);
  if (!path) return base::err(std::string(kNoDataFolder));
  if (!folder) {
    std::error_code ec;
    // Removing a file that does not exist sets no error, so going back to the default succeeds
    // even when nothing was stored.
    fs::remove(*path, ec);
    if (ec) return base::err(save_failure(ec.message()));
  } else {
    // JSON strings must be UTF-8, and a path's native bytes need not be, so such a name is refused
    // before the file is touched.
    if (!base::is_valid_utf8(folder->native())) return base::err(save_failure("the folder's name is not text"));
    auto written = base::atomic_write(*path, base::dump_json(base::Json{{"path", folder->native()}}));
    if (!written) return base::err(save_failure(written.error()));
  }
  auto cache = state.download_folder.lock();
  // Marks the file as read even if no lookup came first; otherwise the next lookup would read the
  // file again over this value.
  cache->read = true;
  cache->folder = folder;
  return {};
}

base::Result<DownloadFolderStatus> download_folder_status(host::AppHandle& app, BrowserDownloads& state) {
  auto folder = resolve_download_folder(app, state);
  if (!folder) return std::move(folder).take_error();
  // The flag is true only while the chosen folder exists. If it is gone, the path shown is the
  // fallback and the flag is false, though the choice stays stored.
  return DownloadFolderStatus{native_file_dialogs::display_path(*folder), stored_download_folder(app, state).has_value()};
}

base::Json folder_status_json(const DownloadFolderStatus& status) {
  return base::Json{{"path", status.path}, {"custom", status.custom}};
}

base::Result<std::optional<DownloadFolderStatus>> pick_download_folder(host::AppHandle& app, BrowserDownloads& state) {
  auto start = resolve_download_folder(app, state);
  if (!start) return std::move(start).take_error();
  host::FileDialog dialog;
  dialog.kind = host::FileDialog::Kind::pick_folder;
  dialog.title = std::string(kPickFolderTitle);
  dialog.start_dir = *start;
  host::PickOutcome outcome = app.dialogs().pick(dialog);
  switch (outcome.kind) {
    // Cancelling is a success that carries no status, so callers can tell it from the errors
    // below.
    case host::PickOutcome::Kind::cancelled: return std::optional<DownloadFolderStatus>();
    case host::PickOutcome::Kind::closed: return base::err("Dialog closed");
    case host::PickOutcome::Kind::non_local: return base::err("Only local folders are supported.");
    case host::PickOutcome::Kind::paths: break;
  }
  if (auto saved = save_download_folder(app, state, outcome.paths.front()); !saved) return std::move(saved).take_error();
  auto status = download_folder_status(app, state);
  if (!status) return std::move(status).take_error();
  return std::optional<DownloadFolderStatus>(std::move(*status));
}

}  // namespace rorer_edazuri::browser_downloads
