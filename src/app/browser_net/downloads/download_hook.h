#pragma once
// The download hook of the browser views. A download a tab starts never goes straight to the
// user's folders: it is staged in a folder of its own under the application's cache folder, a
// prompt waits for the user's answer, and the front end hears "downloadPrompt". A tab may have 3
// unanswered prompts, 3 downloads may run at once, and a tab may start 5 in a minute; beyond that
// the download is cancelled and reported as failed. A download of any other webview (the main
// one) is cancelled: nothing lands in the engine's default folder.
//
// The end of a download is paired with its prompt through its own handle: two downloads of one
// address can never be taken for each other.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "base/time_limit.h"
#include "host/app_handle.h"
#include "host/download.h"

namespace rorer_edazuri::browser_webview {

inline constexpr std::string_view kStagingFolderName = "browser-download-staging";
inline constexpr std::size_t kMaxWaitingPromptsPerTab = 3;
inline constexpr std::size_t kMaxDownloadsInProgress = 3;
inline constexpr std::size_t kMaxStartsPerTab = 5;
// The window over which a tab's download starts are counted.
inline base::TimeLimit kDownloadStartWindow{"download start window", std::chrono::seconds(60)};

// The application's download handler (main thread).
void handle_download_starting(host::AppHandle& app, const std::shared_ptr<host::Download>& download);

}  // namespace rorer_edazuri::browser_webview
