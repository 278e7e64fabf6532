#pragma once
// The download folder: where downloads and saved page files land when the user is not asked. The
// folder the user chose (browser-download-folder.json in the local data folder, read once a run)
// while it is an existing folder; else the user's download folder, else the home folder itself,
// created when missing.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/browser_net/downloads/browser_downloads_state.h"
#include "base/json.h"
#include "base/result.h"
#include "host/app_handle.h"

namespace rorer_edazuri::browser_downloads {

inline constexpr std::string_view kFolderFileName = "browser-download-folder.json";
inline constexpr std::string_view kPickFolderTitle = "Choose download location";

struct DownloadFolderStatus {
  std::string path;  // as the user reads it
  bool custom = false;
};

// The folder of the file's text ({"path": …}, other keys ignored, or ["…"]); nothing when invalid.
std::optional<std::filesystem::path> parse_folder_file(std::string_view text);

base::Result<std::filesystem::path> folder_file_path(host::AppHandle& app);
// The chosen folder while it exists as a folder (links followed).
std::optional<std::filesystem::path> stored_download_folder(host::AppHandle& app, BrowserDownloads& state);
// The folder downloads go to, created when missing.
base::Result<std::filesystem::path> resolve_download_folder(host::AppHandle& app, BrowserDownloads& state);
// Stores the chosen folder, or forgets it (nothing given). The cache changes only after success.
base::Status save_download_folder(host::AppHandle& app, BrowserDownloads& state,
                                  const std::optional<std::filesystem::path>& folder);
base::Result<DownloadFolderStatus> download_folder_status(host::AppHandle& app, BrowserDownloads& state);
base::Json folder_status_json(const DownloadFolderStatus& status);

// The folder picker: the status of the newly chosen folder, or nothing when the user cancelled.
base::Result<std::optional<DownloadFolderStatus>> pick_download_folder(host::AppHandle& app, BrowserDownloads& state);

}  // namespace rorer_edazuri::browser_downloads
