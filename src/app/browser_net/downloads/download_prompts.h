#pragma once
// A staged download waits for two things: the user's answer (or its expiry after ten minutes) and
// its own end in the engine. Whichever comes second starts the finishing, exactly once: the prompt
// leaves the pending map under its lock before the finishing task starts. The finishing places the
// file (a save dialog, or a free name in the download folder), marks it, records it in the
// download list, removes the staging folder and tells the front end.
//
// A refused or expired download is cancelled in the engine at once, so it never runs on into the
// staging folder. The answer command and the end reports only touch the map; all file work runs
// on the blocking pool.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/browser_net/downloads/browser_downloads_state.h"
#include "base/result.h"
#include "base/time_limit.h"
#include "host/app_handle.h"

namespace rorer_edazuri::browser_downloads {

inline constexpr std::string_view kAlreadyAnswered = "This download was already answered.";
inline constexpr std::string_view kSaveDownloadTitle = "Save download";
// How many free names a placement tries when other programs keep taking them first.
inline constexpr int kPlacementAttempts = 3;
// An unanswered prompt is refused after this long.
inline base::TimeLimit kPromptLifetime{"download prompt lifetime", std::chrono::seconds(600)};

// Adds a staged download's prompt (outcome Running, decision Undecided) and starts its expiry.
void register_prompt(host::AppHandle& app, BrowserDownloads& state, const std::string& id, PendingDownload pending);
// The user's answer: "Unknown download." or "This download was already answered.", else null
// (the finishing, when it can start, runs in the background).
base::Status answer_prompt(host::AppHandle& app, BrowserDownloads& state, const std::string& id, bool allow, bool ask);
// The engine's report that the staged download of prompt `id` ended (Completed or Failed).
void settle_download(host::AppHandle& app, BrowserDownloads& state, const std::string& id, DownloadOutcome outcome);
// Refuses the prompt when it is still unanswered.
void expire_download_prompt(host::AppHandle& app, BrowserDownloads& state, const std::string& id);
// Starts the finishing of `id` when both its answer and its end are known; else nothing.
void decide_download(host::AppHandle& app, BrowserDownloads& state, const std::string& id);

// The finishing of a prompt taken out of the map (blocking pool).
void finish_download(host::AppHandle& app, BrowserDownloads& state, const std::string& id, PendingDownload pending);
// The dialog's branch: renames the staged file over `destination`, or copies it through a
// temporary file beside it that replaces the destination only once complete and flushed.
base::Status move_into_place(const std::filesystem::path& staged, const std::filesystem::path& destination);
// The download folder's branch, under the placement lock: the proposed name or its first free
// "stem (n).ext", linked to the staged file, or (on another file system) copied there through a
// temporary file that never replaces anything.
base::Result<std::filesystem::path> place_in_download_folder(BrowserDownloads& state,
                                                             const std::filesystem::path& folder,
                                                             std::string_view file_name,
                                                             const std::filesystem::path& staged);

}  // namespace rorer_edazuri::browser_downloads
