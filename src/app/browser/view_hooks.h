#pragma once
// The hooks every browser view is created with. They keep a tab inside the address policy after
// its first page (navigations it may not make are cancelled, no window is ever opened) and report
// what happens in it to the front end as browser events. Each holds only what it captured when the
// view was created: the tab id, the application and the view's local origin (the granted origin
// the view was created for, if any). They run on the main thread.
//
// The engine cannot tell a subframe's navigation from the top document's here, so the navigation
// rules judge every frame, and a frame's refused navigation raises its event too.

#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "app/browser/new_tab_allowance.h"
#include "app/browser/site_answer_wait.h"
#include "base/url.h"
#include "host/app_handle.h"

namespace rorer_edazuri::browser_webview {

// Longest icon address reported, in bytes.
inline constexpr std::size_t kMaxIconUrl = 2048;

// The page script that reads where the page's icon is; it evaluates to JSON text of {icon}, the
// icon null when the page has none the script can name. Whether the page can go back or forward
// comes from the view.
extern const char* const kNavigationStateScript;

// The address of a tab's page as its events report it: a parsed address no longer than a tab
// reports, and none of the about: pages (the blank page a view begins on is no page of its tab).
std::optional<std::string> page_address(const std::string& url_text);

// true lets the navigation go on.
bool on_navigation_starting(host::AppHandle& app, const std::string& tab_id,
                            const std::optional<base::UrlOrigin>& local_origin, const std::string& url_text);
// No window is opened; a web address raises "newTab" (loopback ones only in a view with a local
// origin) when `allowance` lets the request open a tab, else counts towards "newTabsRefused";
// mailto: raises "external".
void on_new_window(host::AppHandle& app, const std::string& tab_id, bool has_local_origin,
                   const std::shared_ptr<NewTabAllowance>& allowance, const host::NewWindowRequest& request);
// A request starts `wait`, at whose end "unanswered" is raised unless the site answered; every
// other step of the load stops the wait and raises "load".
void on_page_load(host::AppHandle& app, const std::string& tab_id, host::Webview& view, const std::string& url_text,
                  host::LoadEvent event, const std::shared_ptr<SiteAnswerWait>& wait);
void on_title_changed(host::AppHandle& app, const std::string& tab_id, host::Webview& view, const std::string& title);
// Runs the navigation-state script in a browser view; its answer raises "history" with the view's
// history flags read at that moment, whatever the script answered, unless the view was gone.
void refresh_history_state(host::AppHandle& app, host::Webview& view);
void on_history_state(host::AppHandle& app, const std::string& tab_id, const base::Result<base::Json>& answer);

// The hooks of a new view of `tab_id`.
host::WebviewHooks browser_view_hooks(host::AppHandle& app, const std::string& tab_id,
                                      std::optional<base::UrlOrigin> local_origin);

}  // namespace rorer_edazuri::browser_webview
