#pragma once
// The browser downloads' state: the list of finished downloads once loaded, the downloads waiting
// for the user's answer, the downloads in progress and each tab's recent starts, the download
// folder the user chose, the lock every placement holds while it picks a free name, and whether
// this run has emptied the staging folder yet. Registered empty at start-up; each field has a lock
// of its own and no code holds two of them at once, nor one of them with the browser's record.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/delayed_tasks.h"
#include "base/sync.h"
#include "base/url.h"
#include "host/download.h"

namespace rorer_edazuri {

namespace browser_downloads {

// One remembered download: its id and where its file was put.
struct Entry {
  std::string id;
  std::filesystem::path path;
  bool operator==(const Entry&) const = default;
};

// Whether the staged download still runs.
enum class DownloadOutcome : std::uint8_t { Failed = 0, Completed = 1, Running = 2 };
// The user's answer so far.
enum class DownloadDecision : std::uint8_t { SaveToFolder = 0, SaveWithDialog = 1, Discard = 2, Undecided = 3 };

// One download prompt: a download staged in a folder of its own, waiting for the user's answer
// and for its own end.
struct PendingDownload {
  std::string tab_id;
  base::Url source;
  std::string file_name;  // the proposed name, already safe
  std::filesystem::path staged_path;
  DownloadOutcome outcome = DownloadOutcome::Running;
  DownloadDecision decision = DownloadDecision::Undecided;
  // The engine's download, so that a refused one stops rather than fill the disk.
  std::shared_ptr<host::Download> download;
};

// What the download hook's limits count: the staged file of every download in progress, by its
// address, and when each tab started its recent downloads. A tab's starts go with the tab.
struct DownloadStarts {
  std::map<std::string, std::vector<std::filesystem::path>> in_progress;
  std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> by_tab;
};

// The folder file's content for the run: not read yet, read and naming no folder, or a folder.
struct FolderCache {
  bool read = false;
  std::optional<std::filesystem::path> folder;
};

}  // namespace browser_downloads

struct BrowserDownloads {
  base::Mutex<std::optional<std::vector<browser_downloads::Entry>>> entries;
  base::Mutex<std::map<std::string, browser_downloads::PendingDownload>> pending;
  base::Mutex<browser_downloads::DownloadStarts> starts;
  base::Mutex<browser_downloads::FolderCache> download_folder;
  std::mutex placement_lock;
  std::atomic<bool> staging_cleaned{false};
  // The prompts' expiry timer.
  base::DelayedTasks expiry{"download-expiry"};
};

}  // namespace rorer_edazuri
