#include "app/browser/address_watcher.h"

#include "app/browser/browser_events.h"
#include "app/browser/view_hooks.h"
#include "base/log.h"

namespace rorer_edazuri::browser_webview {

namespace {

constexpr std::string_view kLog = "rorer_edazuri::browser_webview";

void poll_shown_tab(host::AppHandle& app, BrowserViews& views) {
  const std::optional<std::string> tab = views.shown_tab();
  if (!tab) return;
  auto view = browser_view_by_tab(app, *tab);
  if (!view) return;
  // Asked without any lock held: the view answers on the main thread.
  // Until its first page commits, a new tab's view is on the blank page it began on: that is no
  // address of the tab's, as its load events skip it too.
  const auto url = page_address((*view)->url());
  if (!url) return;
  if (!views.note_shown_address(*tab, *url)) return;  // no longer shown, or nothing new
  emit_browser_event(app, event::Url{*tab, *url});
  refresh_history_state(app, **view);
}

}  // namespace

void watch_active_address(host::AppHandle& app, BrowserViews& views) {
  for (;;) {
    auto seen = views.view_state.read();
    if (seen.closed) return;
    if (!seen.state.tab_shown || !seen.state.main_window_visible) {
      if (views.view_state.wait_past(seen.version, std::nullopt) == ViewStateWatch::Wait::closed) return;
      continue;
    }
    poll_shown_tab(app, views);
    if (views.view_state.wait_past(seen.version, kAddressPollInterval.get()) == ViewStateWatch::Wait::closed) return;
  }
}

void start_address_watcher(host::AppHandle& app) {
  auto views = app.try_state<BrowserViews>();
  if (!views) return;
  if (!views->claim_watcher()) return;
  sync_main_window_visibility(app);
  // The thread holds no share of the state: the state's end waits for the thread instead.
  BrowserViews* watched = views.get();
  auto thread = base::NamedThread::spawn("browser-address-watcher", [&app, watched] { watch_active_address(app, *watched); });
  if (!thread) {
    log::error(kLog, "The browser's address watcher could not start: {}", thread.error());
    return;
  }
  views->adopt_watcher(std::move(*thread));
}

}  // namespace rorer_edazuri::browser_webview
