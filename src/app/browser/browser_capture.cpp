#include "app/browser/browser_capture.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "app/browser/deliverer.h"
#include "app/browser/view_creation.h"
#include "host/app_lifetime.h"

namespace rorer_edazuri::browser_capture {

namespace {

using browser_webview::Deliverer;

// Parks a hidden tab for a capture. False, and nothing moved, when the tab is the shown one, when
// another capture parked it already, or when its view cannot be shown.
bool park(host::AppHandle& app, BrowserViews& views, const std::string& tab_id, host::Webview& view) {
  std::optional<host::LogicalRect> last_bounds;
  if (!views.begin_capture(tab_id, last_bounds)) return false;
  (void)browser_webview::set_view_bounds(view, capture_parking(app, view, last_bounds));
  if (view.show()) return true;
  (void)views.end_capture(tab_id);
  return false;
}

// Puts a parked tab back: at its last bounds when the front end showed it meanwhile, hidden
// otherwise. It runs on the main thread, where views are shown and hidden, so no show of the view
// can slip between the check and the hide; the hide runs after the record's lock is let go, as
// every call on a view does.
void restore(host::AppHandle& app, std::shared_ptr<BrowserViews> views, std::string tab_id,
             std::shared_ptr<host::Webview> view) {
  app.run_on_main_thread([views = std::move(views), tab_id = std::move(tab_id), view = std::move(view)] {
    const auto end = views->end_capture(tab_id);
    if (!end.shown) {
      (void)view->hide();
      return;
    }
    if (end.bounds) (void)browser_webview::set_view_bounds(*view, *end.bounds);
  });
}

}  // namespace

base::Result<CaptureTarget> choose_target(host::AppHandle& app, const std::string& caller_label,
                                          const std::optional<std::string>& tab_id,
                                          const std::optional<host::ViewBounds>& bounds) {
  if (tab_id) {
    auto view = browser_webview::browser_view_by_tab(app, *tab_id);
    if (!view) return std::move(view).take_error();
    return CaptureTarget{std::move(*view), *tab_id, std::nullopt};
  }
  if (!bounds || !(bounds->width >= 1 && bounds->height >= 1 && bounds->viewport_width >= 1)) {
    return base::err(std::string(kNothingToCapture));
  }
  auto caller = app.get_webview(caller_label);
  if (!caller) return base::err(fmt::format("The webview {} is gone.", caller_label));
  return CaptureTarget{std::move(caller), std::nullopt,
                       host::LogicalRect{std::max(bounds->x, 0.0), std::max(bounds->y, 0.0), bounds->width, bounds->height}};
}

host::LogicalRect capture_parking(host::AppHandle& app, host::Webview& view,
                                  const std::optional<host::LogicalRect>& last_bounds) {
  host::LogicalRect size = kFallbackSize;
  if (last_bounds) {
    size = *last_bounds;
  } else if (auto current = view.bounds(); current.width > 0 && current.height > 0) {
    size = current;
  }
  // Both sizes are in logical pixels already; a view whose window is gone gets the fallback, as
  // its pixel density cannot be read.
  if (!app.get_window(view.window_label())) size = kFallbackSize;
  return host::LogicalRect{-64.0 - size.width, 0, size.width, size.height};
}

host::CommandResult judge_picture(base::Result<std::string> picture) {
  if (!picture) return std::move(picture).take_error();
  if (picture->empty() || picture->size() > kMaxImageBytes) return base::err(std::string(kCameBackEmpty));
  return host::reply_bytes(std::move(*picture));
}

void capture(host::AppHandle& app, const std::shared_ptr<BrowserViews>& views, CaptureTarget target,
             host::Responder responder) {
  const bool parked = target.tab_id && park(app, *views, *target.tab_id, *target.view);
  std::function<void()> after_answer;
  if (parked) {
    // The answer may come after the application has ended (from a view that let go of the
    // capture late): the view goes back only while the application is there.
    after_answer = [weak_app = host::weak_handle(app), views, tab_id = *target.tab_id, view = target.view] {
      if (auto app = weak_app.lock()) restore(*app, views, tab_id, view);
    };
  }
  auto delivery = Deliverer::make(*views, std::move(responder), std::move(after_answer));
  auto take = [delivery, view = target.view, clip = target.clip] {
    view->snapshot(clip, delivery->completion<base::Result<std::string>>(judge_picture,
                                                                         base::err(std::string(kDidNotFinish))));
    delivery->arm_deadline(kCaptureLimit, base::err(std::string(kDidNotFinish)));
  };
  if (!parked) return take();
  // A parked view needs a moment to render; the browser's timer gives it without holding a thread.
  views->deadlines->schedule(kParkedRenderWait.get(), std::move(take));
}

void print(BrowserViews& views, host::Webview& view, host::Responder responder) {
  auto delivery = Deliverer::make(views, std::move(responder));
  view.print(delivery->completion<base::Status>(
      host::reply_status,
      base::err(std::string(kPrintDidNotOpen))));
  delivery->arm_deadline(kPrintDialogLimit, base::err(std::string(kPrintDidNotOpen)));
}

}  // namespace rorer_edazuri::browser_capture
