#pragma once
// The page guard of the in-app browser's tabs. The dialog, notification and opener plugins put
// their own alert, confirm, Notification and link-click handling into every page; a tab page
// should get the browser's own once the in-app browser has settled it. The guard runs first at
// document start, notes the page's own alert, confirm, Notification and addEventListener, records
// every listener added through window.addEventListener (the opener's link-click listener among
// them), and defines window.__vozevPageGuard(), which puts all of that back and removes the
// recorded listeners. Pages of any webview whose label does not start with "vozev-browser-" (the
// main webview among them) are left alone. The webview's label comes from the
// window.__BRIX_WEBVIEW__ record the host's page bridge defines in each view.

#include <string_view>

namespace rorer_edazuri::main {

inline constexpr std::string_view kPageGuardPluginName = "vozev-page-guard";

std::string_view page_guard_script();

}  // namespace rorer_edazuri::main
