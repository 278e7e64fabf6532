#include "app/browser_net/downloads/download_hook.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "app/browser/browser_events.h"
#include "app/browser/browser_views.h"
#include "app/browser_net/downloads/browser_downloads_state.h"
#include "app/browser_net/downloads/download_list.h"
#include "app/browser_net/downloads/download_marks.h"
#include "app/browser_net/downloads/download_prompts.h"
#include "app/native/native_file_dialogs.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"

namespace rorer_edazuri::browser_webview {

namespace fs = std::filesystem;
using browser_downloads::DownloadDecision;
using browser_downloads::DownloadOutcome;

namespace {

constexpr std::string_view kLog = "rorer_edazuri::browser_webview";

// Where a download came from, for the log: its origin alone, since a download's path and query
// may carry a signed token or a personal name.
std::string source_for_log(const std::string& url) {
  auto parsed = base::Url::parse(url);
  if (!parsed) return "an address that is not a URL";
  auto origin = parsed->origin().serialize();
  return origin == "null" ? parsed->scheme() + ": address" : origin;
}

std::size_t waiting_prompts(BrowserDownloads& downloads, const std::string& tab_id) {
  auto pending = downloads.pending.lock();
  return static_cast<std::size_t>(std::count_if(pending->begin(), pending->end(), [&](const auto& item) {
    return item.second.tab_id == tab_id && item.second.decision == DownloadDecision::Undecided;
  }));
}

// The staging folder, emptied (links removed, never followed) before the run's first download.
std::optional<fs::path> staging_folder(host::AppHandle& app, BrowserDownloads& downloads) {
  auto cache = app.paths().app_cache_dir();
  if (!cache) return std::nullopt;
  fs::path folder = *cache / std::string(kStagingFolderName);
  if (!downloads.staging_cleaned.exchange(true)) {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  return folder;
}

// Counts the download against the limits and, when it is admitted, records it as in progress.
// Refused: why, for the log.
std::optional<std::string> admit(BrowserDownloads& downloads, const std::string& tab_id, const std::string& url,
                                 const fs::path& staged) {
  auto record = downloads.starts.lock();
  std::size_t in_progress = 0;
  for (const auto& [address, paths] : record->in_progress) in_progress += paths.size();
  auto& starts = record->by_tab[tab_id];
  const auto now = std::chrono::steady_clock::now();
  while (!starts.empty() && now - starts.front() >= kDownloadStartWindow.get()) starts.pop_front();
  if (in_progress >= kMaxDownloadsInProgress) {
    return fmt::format("{} downloads are already in progress", in_progress);
  }
  if (starts.size() >= kMaxStartsPerTab) {
    return fmt::format("the tab started {} downloads in the last {} seconds", starts.size(),
                       std::chrono::duration_cast<std::chrono::seconds>(kDownloadStartWindow.get()).count());
  }
  starts.push_back(now);
  record->in_progress[url].push_back(staged);
  return std::nullopt;
}

void no_longer_in_progress(BrowserDownloads& downloads, const std::string& url, const fs::path& staged) {
  auto record = downloads.starts.lock();
  auto found = record->in_progress.find(url);
  if (found == record->in_progress.end()) return;
  auto& paths = found->second;
  if (auto entry = std::find(paths.begin(), paths.end(), staged); entry != paths.end()) paths.erase(entry);
  if (paths.empty()) record->in_progress.erase(found);
}

// The page the tab shows, when a page load has begun in it since it was last sent somewhere.
std::string download_site(host::AppHandle& app, BrowserViews& views, const std::string& tab_id,
                          const std::string& label) {
  if (!views.is_loading(tab_id)) return "";
  auto view = app.get_webview(label);
  return view ? view->url() : "";
}

std::string staged_name(const std::string& suggested) {
  if (suggested.empty() || !base::is_valid_utf8(suggested)) return "download";
  return native_file_dialogs::sanitize_file_name(suggested);
}

}  // namespace

void handle_download_starting(host::AppHandle& app, const std::shared_ptr<host::Download>& download) {
  const std::string label = download->webview_label();
  auto tab_id = tab_id_of_label(label);
  auto downloads = app.try_state<BrowserDownloads>();
  auto views = app.try_state<BrowserViews>();
  auto source = base::Url::parse(download->url());
  const std::string url = download->url();
  // Every download that does not go on leaves one line saying why: the support report shows it.
  auto cancel = [&](std::string_view why) {
    log::info(kLog, "A download from {} in the webview {} was cancelled: {}.", source_for_log(url), label, why);
    download->cancel();
  };
  if (!tab_id) return cancel("only the browser's tabs download files");
  if (!downloads || !views) return cancel("the browser's download state is not part of this application");
  if (!source) return cancel("its address is not a URL");
  const std::string suggested = download->suggested_name();
  auto refuse = [&](std::string_view why) {
    cancel(why);
    emit_download_finished(app, *tab_id, url, suggested, std::nullopt);
  };
  if (auto waiting = waiting_prompts(*downloads, *tab_id); waiting >= kMaxWaitingPromptsPerTab) {
    return refuse(fmt::format("the tab already has {} unanswered download prompts", waiting));
  }

  auto staging = staging_folder(app, *downloads);
  if (!staging) return cancel("the application's cache folder, where downloads are staged, is unknown");
  const std::string id = browser_downloads::new_download_id();
  const fs::path folder = *staging / id;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return cancel(fmt::format("its staging folder could not be made ({})", ec.message()));
  // The folder is new and empty: the safe name is free in it.
  const std::string name = staged_name(suggested);
  const fs::path staged = folder / name;
  if (auto over = admit(*downloads, *tab_id, url, staged)) {
    fs::remove_all(folder, ec);
    return refuse(*over);
  }

  browser_downloads::register_prompt(app, *downloads, id,
                                     browser_downloads::PendingDownload{.tab_id = *tab_id,
                                                                        .source = *source,
                                                                        .file_name = name,
                                                                        .staged_path = staged,
                                                                        .download = download});
  // The prompt is paired with this download's own end, whatever path the engine reports.
  auto ended = [&app, weak_downloads = std::weak_ptr<BrowserDownloads>(downloads), id, url,
                staged](DownloadOutcome outcome) {
    auto held = weak_downloads.lock();
    if (!held) return;
    no_longer_in_progress(*held, url, staged);
    browser_downloads::settle_download(app, *held, id, outcome);
  };
  download->on_finished([ended](const fs::path&) { ended(DownloadOutcome::Completed); });
  // The engine's own words on a failure are kept in the log: nothing else reports them.
  download->on_failed([ended, id, from = source_for_log(url)](const std::string& error) {
    log::info(kLog, "The download {} from {} failed in the engine: {}", id, from, error);
    ended(DownloadOutcome::Failed);
  });
  if (auto placed = download->set_destination(staged); !placed) {
    // Refused like an unanswered prompt: cancelled, and finished silently once it reports its end.
    log::info(kLog, "The download {} from {} was cancelled: the engine would not save it in its staging folder: {}",
              id, source_for_log(url), placed.error());
    browser_downloads::expire_download_prompt(app, *downloads, id);
    return;
  }

  event::DownloadPrompt prompt;
  prompt.tab_id = *tab_id;
  prompt.url = url;
  prompt.site = download_site(app, *views, *tab_id, label);
  prompt.name = name;
  prompt.id = id;
  prompt.size = download->expected_size();
  emit_browser_event(app, prompt);
}

}  // namespace rorer_edazuri::browser_webview
