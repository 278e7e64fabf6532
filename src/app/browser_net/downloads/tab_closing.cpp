#include "app/browser_net/downloads/tab_closing.h"

#include "app/browser_net/downloads/browser_downloads_state.h"

namespace rorer_edazuri::browser_webview {

void close_tab_records(host::AppHandle& app, BrowserViews& views, const std::string& tab_id, bool forget_grant,
                       std::uint64_t arrival) {
  // The erased record is discarded here, after the record's lock: its local page stops a proxy
  // and deletes a folder.
  (void)views.close_tab(tab_id, forget_grant, arrival);
  if (auto downloads = app.try_state<BrowserDownloads>()) downloads->starts.lock()->by_tab.erase(tab_id);
}

}  // namespace rorer_edazuri::browser_webview
