#include "app/browser/browser_views.h"

namespace rorer_edazuri::browser_webview {

void sync_main_window_visibility(host::AppHandle& app) {
  auto views = app.try_state<BrowserViews>();
  if (!views) return;
  auto window = app.get_window("main");
  if (!window) return;
  bool visible = window->is_visible() && !window->is_minimized();
  {
    std::lock_guard<std::mutex> lock(views->mutex);
    if (views->watch.main_window_visible == visible) return;
    views->watch.main_window_visible = visible;
    ++views->watch.version;
  }
  views->changed.notify_all();
}

}  // namespace rorer_edazuri::browser_webview
