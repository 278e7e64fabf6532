/*
 * Carries a staged download from its prompt to its final place. An answer, an expiry or an end
 * report writes its part of the map entry under the pending lock, then calls decide_download,
 * which takes the entry out once decision and outcome are both known and passes it to a blocking
 * task. That task works on the entry it was given, so placing, marking and recording happen
 * without holding the pending lock. register_prompt has to come before the end report, because a
 * report for an id that is not in the map is dropped.
 */
#include "app/browser_net/downloads/download_prompts.h"

#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "app/browser/browser_events.h"
#include "app/browser_net/downloads/download_folder.h"
#include "app/browser_net/downloads/download_list.h"
#include "app/browser_net/downloads/download_marks.h"
#include "app/native/native_file_dialogs.h"
#include "base/fs.h"
#include "base/text.h"
#include "platform/file_facts.h"

namespace rorer_edazuri::browser_downloads {

namespace fs = std::filesystem;
using native_file_dialogs::ExportTempFile;

namespace {

constexpr std::size_t kCopyPiece = 1024 * 1024;

// The state as a shared owner, for tasks that may outlive the call that started them.
std::shared_ptr<BrowserDownloads> shared_state(host::AppHandle& app, BrowserDownloads& state) {
  auto shared = app.try_state<BrowserDownloads>();
  // Ownership is shared only when the application holds this very object; otherwise the task would
  // work on a different state. The fallback pointer owns nothing and keeps nothing alive.
  if (shared.get() == &state) return shared;
  // A state the application does not hold outlives its tasks by contract.
  return std::shared_ptr<BrowserDownloads>(std::shared_ptr<BrowserDownloads>(), &state);
}

// Copies the whole staged file into the temporary file.
base::Status copy_into(ExportTempFile& temp, const fs::path& staged) {
  auto source = platform::OpenedFile::open(staged);
  if (!source) return std::move(source).take_error();
  // The offset advances by what was really read, so a short read loses nothing. With full reads, a
  // 2.5 MiB file gives pieces of 1, 1 and 0.5 MiB, and a fourth, empty piece ends the copy.
  for (std::uint64_t offset = 0;;) {
    auto piece = source->read_at(offset, kCopyPiece);
    if (!piece) return std::move(piece).take_error();
    if (piece->empty()) return {};
    if (auto written = temp.append(*piece); !written) return written;
    offset += piece->size();
  }
}

// Gives an unanswered prompt its decision. A decision that stops a download still running hands
// back the engine's download, to be cancelled once the lock is released.
struct Answered {
  // The default is unknown, so an empty Answered means the id was not in the map.
  enum class Kind { unknown, already, set } kind = Kind::unknown;
  std::shared_ptr<host::Download> to_cancel;
};
// The check and the write share one lock, so when an answer and the expiry race, the first one
// counts and the other gets `already`.
Answered set_decision(BrowserDownloads& state, const std::string& id, DownloadDecision decision) {
  auto pending = state.pending.lock();
  auto found = pending->find(id);
  if (found == pending->end()) return {};
  if (found->second.decision != DownloadDecision::Undecided) return {Answered::Kind::already, nullptr};
  found->second.decision = decision;
  Answered answered{Answered::Kind::set, nullptr};
  // The entry stays in the map with its decision set. settle_download needs the same lock, so a
  // cancel made here that reported the end at once would block on it.
  if (decision == DownloadDecision::Discard && found->second.outcome == DownloadOutcome::Running) {
    answered.to_cancel = found->second.download;
  }
  return answered;
}

// What became of a finishing: a placed file, nothing placed (refused, or the dialog cancelled),
// or a failure.
struct Placed {
  // Failure is the default, so each plain `return {}` in place() reports a failed download.
  enum class Kind { file, nothing, failed } kind = Kind::failed;
  fs::path path;
};

Placed place(host::AppHandle& app, BrowserDownloads& state, const PendingDownload& pending) {
  // Tested before the outcome: a refused download that was cancelled and then ended as Failed
  // counts as nothing placed, not as a failure to report.
  if (pending.decision == DownloadDecision::Discard) return {Placed::Kind::nothing, {}};
  if (pending.outcome != DownloadOutcome::Completed) return {};
  auto folder = resolve_download_folder(app, state);
  if (!folder) return {};
  if (pending.decision == DownloadDecision::SaveWithDialog) {
    host::FileDialog dialog;
    dialog.kind = host::FileDialog::Kind::save_file;
    dialog.title = std::string(kSaveDownloadTitle);
    dialog.start_dir = *folder;
    dialog.file_name = pending.file_name;
    host::PickOutcome outcome = app.dialogs().pick(dialog);
    if (outcome.kind == host::PickOutcome::Kind::cancelled) return {Placed::Kind::nothing, {}};
    // Past this check the outcome holds paths, which front() below relies on.
    if (outcome.kind != host::PickOutcome::Kind::paths) return {};
    if (!move_into_place(pending.staged_path, outcome.paths.front())) return {};
    return {Placed::Kind::file, outcome.paths.front()};
  }
  auto placed = place_in_download_folder(state, *folder, pending.file_name, pending.staged_path);
  if (!placed) return {};
  return {Placed::Kind::file, *placed};
}

}  // namespace

void register_prompt(host::AppHandle& app, BrowserDownloads& state, const std::string& id, PendingDownload pending) {
  // Whatever the caller filled in is overwritten, so a new entry cannot count as ready to finish.
  pending.outcome = DownloadOutcome::Running;
  pending.decision = DownloadDecision::Undecided;
  // Inserted before the timer starts, so the expiry finds the entry. A later firing for a prompt
  // already answered or finished does nothing.
  state.pending.lock()->insert_or_assign(id, std::move(pending));
  // The timer belongs to the state, so the task holds it weakly: the state may end with the run.
  state.expiry.schedule(kPromptLifetime.get(), [&app, owner = std::weak_ptr<BrowserDownloads>(app.try_state<BrowserDownloads>()), id] {
    if (auto held = owner.lock()) expire_download_prompt(app, *held, id);
  });
}

base::Status answer_prompt(host::AppHandle& app, BrowserDownloads& state, const std::string& id, bool allow, bool ask) {
  // `ask` counts only together with `allow`: allow false with ask true is still Discard.
  const DownloadDecision decision = !allow ? DownloadDecision::Discard
                                    : ask  ? DownloadDecision::SaveWithDialog
                                           : DownloadDecision::SaveToFolder;
  Answered answered = set_decision(state, id, decision);
  if (answered.kind == Answered::Kind::unknown) return base::err(std::string(kUnknownDownload));
  if (answered.kind == Answered::Kind::already) return base::err(std::string(kAlreadyAnswered));
  if (answered.to_cancel) answered.to_cancel->cancel();
  // Starts the finishing only if the download has already ended. While it is still Running the
  // entry waits, and settle_download starts the finishing, also after a cancel.
  decide_download(app, state, id);
  return {};
}

void settle_download(host::AppHandle& app, BrowserDownloads& state, const std::string& id, DownloadOutcome outcome) {
  {
    auto pending = state.pending.lock();
    auto found = pending->find(id);
    if (found == pending->end()) return;
    found->second.outcome = outcome;
  }
  decide_download(app, state, id);
}

void expire_download_prompt(host::AppHandle& app, BrowserDownloads& state, const std::string& id) {
  Answered answered = set_decision(state, id, DownloadDecision::Discard);
  if (answered.kind != Answered::Kind::set) return;
  if (answered.to_cancel) answered.to_cancel->cancel();
  // Needed for a download that ended before its prompt expired: no further end report would come,
  // and its staging folder would stay behind.
  decide_download(app, state, id);
}

void decide_download(host::AppHandle& app, BrowserDownloads& state, const std::string& id) {
  std::optional<PendingDownload> taken;
  {
    auto pending = state.pending.lock();
    auto found = pending->find(id);
    if (found == pending->end()) return;
    // A download allowed while Running returns here; when settle_download later sets Completed,
    // the same test passes. Taking and erasing under this one lock means a second caller finds no
    // entry.
    if (found->second.decision == DownloadDecision::Undecided || found->second.outcome == DownloadOutcome::Running) {
      return;
    }
    taken = std::move(found->second);
    pending->erase(found);
  }
  // The task holds the state through `owner`, but `app` only by reference, so the application
  // handle must outlive it.
  app.spawn_blocking([&app, owner = shared_state(app, state), id, prompt = std::move(*taken)] {
    finish_download(app, *owner, id, prompt);
  });
}

void finish_download(host::AppHandle& app, BrowserDownloads& state, const std::string& id, PendingDownload pending) {
  // The whole parent folder is deleted below, so each staged file needs a folder of its own.
  const fs::path staging_folder = pending.staged_path.parent_path();
  Placed placed = place(app, state, pending);
  // Stays unset unless a file was placed; false then means that no mark was written, and the
  // download still counts as successful.
  std::optional<bool> marked;
  std::string download_id;
  if (placed.kind == Placed::Kind::file) {
    marked = browser_webview::mark_downloaded_file(placed.path, pending.source);
    download_id = record_finished_download(app, state, placed.path);
  }
  // Runs after placing, which still reads the staged file, and for refused and failed downloads
  // too. A deletion error is ignored so that the event below is still sent.
  if (!staging_folder.empty()) {
    std::error_code ec;
    fs::remove_all(staging_folder, ec);
  }
  pending.download.reset();
  const std::string url = pending.source.href();
  switch (placed.kind) {
    case Placed::Kind::file: {
      browser_webview::event::Download done;
      done.tab_id = pending.tab_id;
      done.url = url;
      // Taken from the final path, since a proposed "report.pdf" may have been placed as "report
      // (1).pdf".
      done.name = base::utf8_lossy(placed.path.filename().native());
      std::error_code ec;
      auto size = fs::file_size(placed.path, ec);
      // If the size cannot be read, it is left out and the event still reports success.
      if (!ec) done.size = size;
      done.done = true;
      done.success = true;
      done.download_id = download_id;
      done.marked = marked;
      done.prompt_id = id;
      browser_webview::emit_browser_event(app, done);
      break;
    }
    case Placed::Kind::failed:
      browser_webview::emit_download_finished(app, pending.tab_id, url, pending.file_name, id);
      break;
    case Placed::Kind::nothing:
      // A refused or expired download ends silently; a cancelled dialog is reported.
      if (pending.decision != DownloadDecision::Discard) {
        browser_webview::emit_browser_event(app, browser_webview::event::DownloadCancelled{pending.tab_id, url, id});
      }
      break;
  }
}

base::Status move_into_place(const fs::path& staged, const fs::path& destination) {
  std::error_code ec;
  fs::rename(staged, destination, ec);
  // Any rename error, not only a move across file systems, leads to the copy below. The copy
  // leaves the staged file where it is, and finish_download removes it with its folder.
  if (!ec) return {};
  // Another file system: the copy replaces the destination only once it is complete.
  auto temp = ExportTempFile::create(destination);
  if (!temp) return std::move(temp).take_error();
  if (auto copied = copy_into(*temp, staged); !copied) return copied;
  return temp->commit();
}

base::Result<fs::path> place_in_download_folder(BrowserDownloads& state, const fs::path& folder,
                                                std::string_view file_name, const fs::path& staged) {
  // Held from choosing a name to taking it, so two placements in this program cannot settle on the
  // same free name.
  std::lock_guard<std::mutex> placing(state.placement_lock);
  for (int attempt = 0; attempt < kPlacementAttempts; ++attempt) {
    auto candidate = native_file_dialogs::unique_destination_path(folder, file_name);
    if (!candidate) return std::move(candidate).take_error();
    auto linked = base::link_without_replacing(staged, *candidate);
    // Three results are possible: true means the name is ours, false means it was taken and
    // another is tried, and an error leads to the copy.
    if (linked && *linked) {
      std::error_code ec;
      // The link is a second name for the same data, so removing the staged name leaves the placed
      // file whole.
      fs::remove(staged, ec);
      return *candidate;
    }
    if (linked) continue;  // taken by another program between the look and the link
    // No link across file systems: a complete, flushed copy takes the name, never replacing.
    auto temp = ExportTempFile::create(*candidate);
    if (!temp) return std::move(temp).take_error();
    if (auto copied = copy_into(*temp, staged); !copied) return std::move(copied).take_error();
    // Tells a lost race from a real failure: when set, the loop looks for another name; otherwise
    // the error ends the placement.
    bool taken = false;
    if (auto committed = temp->commit_without_replacing(&taken); committed) return *candidate;
    else if (!taken) return std::move(committed).take_error();
  }
  return base::err("Every free name for " + std::string(file_name) + " was taken meanwhile.");
}

}  // namespace rorer_edazuri::browser_downloads
