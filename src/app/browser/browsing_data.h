#pragma once
// Clearing what the in-app browser stored. Every grant of a local origin goes, with the tabs that
// show granted local pages (their private profiles go with their records); on request every tab
// closes too. Then the shared browser profile's website data and favicons are cleared through the
// host, directly on the profile: no view is made for it. The main webview's own data is another
// profile and stays.

#include <memory>
#include <string_view>

#include "app/browser/browser_views.h"
#include "base/time_limit.h"
#include "host/app_handle.h"
#include "host/ipc.h"

namespace rorer_edazuri::browser_webview {

inline base::TimeLimit kClearDataLimit{"browsing data clearing", std::chrono::seconds(30)};
inline constexpr std::string_view kClearDidNotFinish = "Clearing browsing data didn't finish";

// Closes what must close, then clears the shared profile and answers `responder`: null, the
// engine's error text, or "Clearing browsing data didn't finish" after the limit. Nothing waits.
void clear_browsing_data(host::AppHandle& app, const std::shared_ptr<BrowserViews>& views, bool close_views,
                         host::Responder responder);

}  // namespace rorer_edazuri::browser_webview
