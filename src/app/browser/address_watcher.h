#pragma once
// A page can change its address without loading a document (history.pushState, fragments, single
// page applications). One watcher per run follows the shown tab's address while the main window
// can be seen, and reports each change as "url", then the tab's history state. Otherwise it
// sleeps until the view state changes.

#include <chrono>

#include "app/browser/browser_views.h"
#include "base/time_limit.h"
#include "host/app_handle.h"

namespace rorer_edazuri::browser_webview {

inline base::TimeLimit kAddressPollInterval{"address watcher poll", std::chrono::milliseconds(800)};

// The watcher's body: returns when the view state closes.
void watch_active_address(host::AppHandle& app, BrowserViews& views);
// Starts the watcher the first time it is called in a run (on the first view created); later
// calls do nothing. Refreshes the main window's visibility first.
void start_address_watcher(host::AppHandle& app);

}  // namespace rorer_edazuri::browser_webview
