#include "app/browser/view_creation.h"

#include <algorithm>
#include <system_error>

#include "app/browser/address_policy.h"
#include "app/browser/address_watcher.h"
#include "app/browser/browser_network.h"
#include "app/browser/view_hooks.h"
#include "base/log.h"
#include "platform/owned_files.h"

namespace rorer_edazuri::browser_webview {

namespace {

constexpr std::string_view kLog = "rorer_edazuri::browser_webview";

}  // namespace

void configure_browser_profile(host::WebviewConfig& config, host::AppHandle& app, const ViewProfile& profile) {
  // Permission requests keep the engine's default handling, which denies them: no hook is set.
  config.proxy_url = proxy_url_for(profile.proxy_address);
  if (profile.private_dir) {
    config.data_dir = profile.private_dir->string();
    config.private_mode = true;
  } else if (auto folder = app.paths().app_local_data_dir()) {
    config.data_dir = (*folder / kBrowserProfileFolder).string();
    config.private_mode = false;
  } else {
    config.data_dir.clear();
    config.private_mode = true;
  }
}

host::LogicalRect view_rect_in_main_window(host::Webview& main_webview, const ViewBounds& bounds) {
  // The host answers in logical pixels of the window already.
  const host::LogicalRect main = main_webview.bounds();
  const double scale = main.width > 0 && bounds.viewport_width > 0 ? main.width / bounds.viewport_width : 1.0;
  return host::LogicalRect{main.x + bounds.x * scale, main.y + bounds.y * scale, std::max(bounds.width * scale, 1.0),
                           std::max(bounds.height * scale, 1.0)};
}

host::LogicalRect parked_rect(const host::LogicalRect& rect) {
  return host::LogicalRect{-64.0 - rect.width, rect.y, rect.width, rect.height};
}

base::Status set_view_bounds(host::Webview& view, const host::LogicalRect& rect) { return view.set_bounds(rect); }

base::Status set_view_muted(host::Webview& view, bool muted) { return view.set_muted(muted); }

base::Result<std::shared_ptr<host::Webview>> create_browser_view(host::AppHandle& app, const base::Url& target,
                                                                 host::Webview& main_webview, const std::string& tab_id,
                                                                 const ViewBounds& bounds,
                                                                 std::optional<std::uint64_t> asked_at) {
  auto label = browser_view_label(tab_id);
  if (!label) return std::move(label).take_error();
  auto views = app.try_state<BrowserViews>();
  if (!views) return base::err("The browser's view registry is not part of this application.");
  const std::uint64_t asked = asked_at.value_or(views->last_close_of(tab_id));

  // Public pages share one proxy listener, as they share one network session (one profile, so
  // one log-in and one storage). A granted local page gets a listener of its own, the only one
  // that lets its origin through, and a private profile folder, both owned by its record.
  auto network = app.try_state<BrowserNetwork>();
  if (!network) return base::err("The browser's proxy is not part of this application, so no page can open.");
  std::optional<base::UrlOrigin> local_origin = loopback_origin(target);
  std::unique_ptr<LocalPageRecord> record;
  ViewProfile profile;
  if (local_origin) {
    auto listener = network->start_view_proxy(app, *local_origin);
    if (!listener) return std::move(listener).take_error();
    auto folder = platform::create_private_dir(std::filesystem::temp_directory_path(), kPrivateProfilePrefix);
    if (!folder) return std::move(folder).take_error();  // dropping the listener stops it
    profile = ViewProfile{(*listener)->address(), *folder};
    record = std::make_unique<LocalPageRecord>(*local_origin, std::move(*listener), std::move(*folder));
  } else {
    auto shared = network->shared_proxy_address(app);
    if (!shared) return std::move(shared).take_error();
    profile = ViewProfile{std::move(*shared), std::nullopt};
  }

  host::WebviewConfig config;
  config.label = *label;
  config.url = "about:blank";
  // The release restores the page's own alert, confirm, Notification and addEventListener: it
  // must run where the page's globals are, in its own world.
  config.init_scripts.push_back(host::UserScript{std::string(kPageGuardRelease), {}});
  config.hooks = browser_view_hooks(app, tab_id, local_origin);
  configure_browser_profile(config, app, profile);
  const host::LogicalRect rect = view_rect_in_main_window(main_webview, bounds);
  config.bounds = rect;

  auto view = app.create_webview(main_webview.window_label(), std::move(config));
  if (!view) return std::move(view).take_error();  // the record goes, and with it listener and folder

  // The tab may have been closed while its view was made: since the call asking for it arrived,
  // before the view existed (the close found nothing to close), or since (it closed the view, but
  // the record and bounds would be stored after it). Either way nothing of it may stay. Documents of other origins in a granted
  // tab are cancelled by its navigation hook before any request leaves; its own proxy stays the
  // barrier for everything else.
  auto arrival = views->view_arrived(tab_id, asked, rect, std::move(record));
  if (arrival.closed_meanwhile) {
    log::info(kLog, "The tab {} was closed while its page was being made; its new view is closed too.", tab_id);
    (void)forget_browser_view(app, **view);  // the new record, not stored, goes after its view
    return base::err(std::string(kClosedWhileMade));
  }
  arrival.discarded.reset();  // the record this one replaced
  if (arrival.muted) (void)set_view_muted(**view, true);  // a view that cannot be muted still opens

  (void)(*view)->navigate(target.href());  // a view that cannot be sent still exists
  start_address_watcher(app);
  return view;
}

}  // namespace rorer_edazuri::browser_webview
