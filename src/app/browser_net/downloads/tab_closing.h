#pragma once
// Closing a tab's records. A tab is known in two places: the browser's record of its tabs and
// the downloads' count of the tab's recent starts. This is the one operation that forgets a
// closed tab in both, so that neither keeps a tab the front end has closed.

#include <cstdint>
#include <string>

#include "app/browser/browser_views.h"
#include "host/app_handle.h"

namespace rorer_edazuri::browser_webview {

// Forgets the tab, for a close command that arrived at `arrival`: its record in `views` (see
// BrowserViews::close_tab; `forget_grant` also ends its local grant) and its download starts. The two locks are taken one after the other, never
// together. The tab's view, if any, is left to the caller.
void close_tab_records(host::AppHandle& app, BrowserViews& views, const std::string& tab_id, bool forget_grant,
                       std::uint64_t arrival);

}  // namespace rorer_edazuri::browser_webview
