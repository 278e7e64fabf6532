#include "app/browser/browsing_data.h"

#include <string>
#include <utility>
#include <vector>

#include "app/browser/deliverer.h"
#include "app/browser/view_creation.h"

namespace rorer_edazuri::browser_webview {

namespace {

// Closes each tab's view; a tab that was the shown one is shown no more, so that a view made for
// it later is not taken for one already on screen.
void close_tabs(host::AppHandle& app, BrowserViews& views, const std::vector<std::string>& tab_ids) {
  for (const auto& tab_id : tab_ids) {
    auto view = browser_view_by_tab(app, tab_id);
    if (!view) continue;
    (void)forget_browser_view(app, **view);
    views.stop_showing(tab_id);
  }
}

}  // namespace

void clear_browsing_data(host::AppHandle& app, const std::shared_ptr<BrowserViews>& views, bool close_views,
                         host::Responder responder) {
  std::vector<std::string> local_tabs;
  auto records = views->revoke_local_pages();
  for (const auto& [tab_id, record] : records) local_tabs.push_back(tab_id);
  records.clear();  // each record stops its tab's proxy and deletes its private profile
  close_tabs(app, *views, local_tabs);

  if (close_views) {
    views->forget_addresses();
    for (const auto& view : list_browser_webviews(app)) (void)forget_browser_view(app, *view);
  }

  // The tabs' shared profile; without a local data folder the tabs keep nothing on disk.
  auto local_data = app.paths().app_local_data_dir();
  if (!local_data) return (void)responder.resolve(nullptr);
  auto delivery = Deliverer::make(*views, std::move(responder));
  app.clear_profile_data((*local_data / kBrowserProfileFolder).string(),
                         delivery->completion<base::Status>(
                             host::reply_status,
                             base::err(std::string(kClearDidNotFinish))));
  delivery->arm_deadline(kClearDataLimit, base::err(std::string(kClearDidNotFinish)));
}

}  // namespace rorer_edazuri::browser_webview
