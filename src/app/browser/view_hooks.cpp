#include "app/browser/view_hooks.h"

#include <algorithm>

#include "app/browser/address_policy.h"
#include "app/browser/browser_events.h"
#include "app/browser/browser_views.h"
#include "app/browser/page_script.h"
#include "base/log.h"
#include "base/text.h"
#include "host/app_lifetime.h"

namespace rorer_edazuri::browser_webview {

// An address that cannot be a base (data:, blob:) makes the default icon's URL throw: the page
// then has no icon, and its answer is still an object.
const char* const kNavigationStateScript =
    "(function(){var icon=null;try{"
    "var link=document.querySelector(\"link[rel~='icon'][href], link[rel='apple-touch-icon'][href]\");"
    "icon=link?link.href:new URL('/favicon.ico',location.href).href;"
    "}catch(e){}return JSON.stringify({icon:icon});})()";

namespace {

constexpr std::string_view kLog = "rorer_edazuri::browser_webview";

// The address as the hooks judge and report it: parsed, and no longer than a tab reports.
std::optional<base::Url> reportable(const std::string& url_text) {
  auto url = base::Url::parse(url_text);
  if (!url || url->href().size() > kMaxReportedUrl) return std::nullopt;
  return std::move(url).value();
}

bool is_web(const base::Url& url) { return url.scheme() == "http" || url.scheme() == "https"; }

std::optional<std::string> public_icon(const base::Json& icon) {
  if (!icon.is_string()) return std::nullopt;
  auto url = base::Url::parse(icon.get<std::string>());
  if (!url || !is_web(*url) || !opens_without_grant(*url)) return std::nullopt;
  auto text = url->href();
  if (text.size() > kMaxIconUrl) return std::nullopt;
  return text;
}

}  // namespace

bool on_navigation_starting(host::AppHandle& app, const std::string& tab_id,
                            const std::optional<base::UrlOrigin>& local_origin, const std::string& url_text) {
  auto parsed = base::Url::parse(url_text);
  if (!parsed) return false;
  const auto& url = *parsed;
  const std::string text = url.href();
  if (text.size() > kMaxReportedUrl) return false;
  if (!local_origin) {
    if (opens_without_grant(url)) return true;
  } else {
    if (allowed_in_granted_tab(url, *local_origin)) return true;
    if (is_web_target(url, true)) {
      emit_browser_event(app, event::Refused{tab_id, text});
      return false;
    }
  }
  if (url.scheme() == "mailto") emit_browser_event(app, event::External{tab_id, text});
  return false;
}

void on_new_window(host::AppHandle& app, const std::string& tab_id, bool has_local_origin,
                   const std::shared_ptr<NewTabAllowance>& allowance, const host::NewWindowRequest& request) {
  auto url = reportable(request.url);
  if (!url) return;
  if (is_web_target(*url, has_local_origin)) {
    auto answer = allowance->ask(request.user_action);
    if (answer.opens) return emit_browser_event(app, event::NewTab{tab_id, url->href()});
    if (!answer.arm_report) return;
    auto views = app.try_state<BrowserViews>();
    if (!views) return;
    views->deadlines->schedule(kRefusedTabsGathering.get(), [weak_app = host::weak_handle(app), tab_id, allowance] {
      const std::uint64_t refused = allowance->report();
      log::info(kLog, "The page in tab {} asked for {} more new tabs than one per click or key press; they were not opened.",
                tab_id, refused);
      if (auto app = weak_app.lock()) emit_browser_event(*app, event::NewTabsRefused{tab_id, refused});
    });
  } else if (url->scheme() == "mailto") {
    emit_browser_event(app, event::External{tab_id, url->href()});
  }
}

std::optional<std::string> page_address(const std::string& url_text) {
  auto url = reportable(url_text);
  if (!url || url->scheme() == "about") return std::nullopt;
  return url->href();
}

void on_page_load(host::AppHandle& app, const std::string& tab_id, host::Webview& view, const std::string& url_text,
                  host::LoadEvent load, const std::shared_ptr<SiteAnswerWait>& wait) {
  if (load == host::LoadEvent::requested) {
    auto address = page_address(url_text);
    auto views = app.try_state<BrowserViews>();
    if (!address || !views) return wait->stop();
    const auto turn = wait->start();
    const auto limit = kSiteAnswerWait.get();
    // Whole seconds as the front end words them; a test's shortened wait still reads as a second.
    const std::uint64_t seconds = std::max<std::uint64_t>(1, (limit.count() + 500) / 1000);
    views->deadlines->schedule(limit, [weak_app = host::weak_handle(app), tab_id, url = *address, seconds, turn, wait] {
      if (!wait->waiting(turn)) return;
      if (auto app = weak_app.lock()) emit_browser_event(*app, event::Unanswered{tab_id, url, seconds});
    });
    return;
  }
  wait->stop();
  if (load == host::LoadEvent::ended_without_page) {
    // The load the tab waits for is over without a page. Its end names the page the view is back
    // on; the blank page a view begins on tells the front end that the tab has none to show.
    if (auto url = reportable(url_text)) emit_browser_event(app, event::Load{tab_id, url->href(), false});
    return;
  }
  auto address = page_address(url_text);
  if (!address) return;
  const std::string& text = *address;
  const bool started = load == host::LoadEvent::started;
  if (auto views = app.try_state<BrowserViews>()) {
    views->note_page_load(tab_id, text, started);
  }
  emit_browser_event(app, event::Load{tab_id, text, started});
  if (!started) refresh_history_state(app, view);
}

void on_title_changed(host::AppHandle& app, const std::string& tab_id, host::Webview& view, const std::string& title) {
  emit_browser_event(app, event::Title{tab_id, std::string(base::utf8_prefix(title, kMaxTitleChars))});
  refresh_history_state(app, view);
}

void refresh_history_state(host::AppHandle& app, host::Webview& view) {
  auto tab_id = tab_id_of_label(view.label());
  if (!tab_id) return;
  // The engine may hand the answer over after the application has ended (a view closed at exit
  // answers on a later turn of the loop): the callback holds the application weakly.
  view.eval_in_world(kNavigationStateScript, std::string(kShellWorld),
                     [weak_app = host::weak_handle(app), tab_id = *tab_id](base::Result<base::Json> answer) {
                       if (auto app = weak_app.lock()) on_history_state(*app, tab_id, answer);
                     });
}

void on_history_state(host::AppHandle& app, const std::string& tab_id, const base::Result<base::Json>& answer) {
  if (!answer) return;  // the view is closed
  auto view = browser_view_by_tab(app, tab_id);
  if (!view) return;  // the tab went meanwhile
  // The flags go out whatever the page made of the script: what it answered only decides the icon.
  // Back and Forward are what the engine's own history of the view allows; a page's history.length
  // counts the blank page the view began on, and no page script can see what lies forward.
  const host::HistoryFlags flags = (*view)->history();
  event::History history{tab_id, flags.can_go_back, flags.can_go_forward};
  if (auto value = decode_page_value(*answer); value && value->is_object()) {
    if (auto icon = value->find("icon"); icon != value->end()) history.icon = public_icon(*icon);
  }
  emit_browser_event(app, history);
}

host::WebviewHooks browser_view_hooks(host::AppHandle& app, const std::string& tab_id,
                                      std::optional<base::UrlOrigin> local_origin) {
  host::WebviewHooks hooks;
  const bool has_local_origin = local_origin.has_value();
  hooks.navigation = [&app, tab_id, local_origin = std::move(local_origin)](const std::string& url) {
    return on_navigation_starting(app, tab_id, local_origin, url);
  };
  hooks.new_window = [&app, tab_id, has_local_origin,
                      allowance = std::make_shared<NewTabAllowance>()](const host::NewWindowRequest& request) {
    on_new_window(app, tab_id, has_local_origin, allowance, request);
  };
  hooks.load = [&app, tab_id, wait = std::make_shared<SiteAnswerWait>()](host::Webview& view, const std::string& url,
                                                                          host::LoadEvent load) {
    on_page_load(app, tab_id, view, url, load, wait);
  };
  hooks.title = [&app, tab_id](host::Webview& view, const std::string& title) {
    on_title_changed(app, tab_id, view, title);
  };
  hooks.history = [&app](host::Webview& view) { refresh_history_state(app, view); };
  // As the toolbar's Print does; a dialog that does not open is the page's loss alone.
  hooks.print = [](host::Webview& view) { view.print({}); };
  return hooks;
}

}  // namespace rorer_edazuri::browser_webview
