#include "app/commands/browser_commands.h"

#include <memory>
#include <string>

#include "app/backend/backend_state.h"
#include "app/browser/address_policy.h"
#include "app/browser/browser_views.h"
#include "app/browser/page_script.h"
#include "base/url.h"

namespace rorer_edazuri::browser_commands {

namespace {
constexpr std::string_view kNotLocal = "not a local address";
constexpr std::string_view kUnknownAction = "unknown action";
}  // namespace

std::vector<std::uint16_t> own_ports(host::AppHandle& app) {
  auto backend = app.try_state<BackendProcess>();
  if (!backend) return {};
  auto guard = backend->data.lock();
  if (guard.was_poisoned() || !guard->validated_port) return {};
  return {*guard->validated_port};
}

CommandResult browser_view_grant(CommandContext& context) {
  auto tab_id = context.arg<std::string>("tabId");
  if (!tab_id) return std::move(tab_id).take_error();
  auto url_text = context.arg<std::string>("url");
  if (!url_text) return std::move(url_text).take_error();
  auto views = context.state<BrowserViews>("views");
  if (!views) return std::move(views).take_error();
  const auto ports = own_ports(context.app());
  // The tab need not exist yet: a grant may come before the tab's first view.
  if (auto label = browser_webview::browser_view_label(*tab_id); !label) return std::move(label).take_error();
  auto url = base::Url::parse(*url_text);
  if (!url) return base::err("not a URL");
  auto origin = browser_webview::check_not_own_address(*url, ports);
  if (!origin) return std::move(origin).take_error();
  if (!*origin) return base::err(std::string(kNotLocal));
  std::lock_guard<std::mutex> lock((*views)->mutex);
  (*views)->granted_origins.insert_or_assign(*tab_id, **origin);
  return host::reply(nullptr);
}

CommandResult browser_view_action(CommandContext& context) {
  auto tab_id = context.arg<std::string>("tabId");
  if (!tab_id) return std::move(tab_id).take_error();
  auto action = context.arg<std::string>("action");
  if (!action) return std::move(action).take_error();
  // The tab is looked up first: an unknown action on a missing tab reports the tab.
  auto view = browser_webview::browser_view_by_tab(context.app(), *tab_id);
  if (!view) return std::move(view).take_error();
  auto run_script = [&](const char* script) {
    // In the shell's world, where the page cannot replace history or stop; not waited for.
    (*view)->eval_in_world(script, std::string(browser_webview::kShellWorld), nullptr);
    return base::Status{};
  };
  base::Status done;
  if (*action == "back") {
    done = run_script("history.back()");
  } else if (*action == "forward") {
    done = run_script("history.forward()");
  } else if (*action == "stop") {
    done = run_script("window.stop()");
  } else if (*action == "reload") {
    done = (*view)->reload();
  } else if (*action == "focus") {
    done = (*view)->set_focus();
  } else if (*action == "blur") {
    auto main = context.app().get_webview(context.caller().webview_label);
    if (!main) return base::err("The main webview is gone.");
    done = main->set_focus();
  } else {
    return base::err(std::string(kUnknownAction));
  }
  if (!done) return std::move(done).take_error();
  return host::reply(nullptr);
}

CommandResult browser_view_zoom(CommandContext& context) {
  auto tab_id = context.arg<std::string>("tabId");
  if (!tab_id) return std::move(tab_id).take_error();
  auto zoom = context.arg<double>("zoom");
  if (!zoom) return std::move(zoom).take_error();
  // The range is checked before the tab is looked up, so a bad factor is reported for any tab.
  if (!(*zoom >= kMinZoom && *zoom <= kMaxZoom)) return base::err("zoom out of range");
  auto view = browser_webview::browser_view_by_tab(context.app(), *tab_id);
  if (!view) return std::move(view).take_error();
  if (auto set = (*view)->set_zoom(*zoom); !set) return std::move(set).take_error();
  return host::reply(nullptr);
}

CommandResult browser_view_close(CommandContext& context) {
  auto tab_id = context.arg<std::string>("tabId");
  if (!tab_id) return std::move(tab_id).take_error();
  auto forget_local = context.optional_arg<bool>("forgetLocal");
  if (!forget_local) return std::move(forget_local).take_error();
  auto views = context.state<BrowserViews>("views");
  if (!views) return std::move(views).take_error();
  {
    auto& state = **views;
    std::unique_ptr<browser_webview::LocalPageRecord> record;  // discarded after the mutex is released
    std::lock_guard<std::mutex> lock(state.mutex);
    state.last_urls.erase(*tab_id);
    state.loading_tabs.erase(*tab_id);
    state.download_starts.erase(*tab_id);
    state.view_bounds.erase(*tab_id);
    if (auto it = state.local_pages.find(*tab_id); it != state.local_pages.end()) {
      record = std::move(it->second);
      state.local_pages.erase(it);
    }
    if (forget_local->value_or(true)) state.granted_origins.erase(*tab_id);
    if (state.shown_tab == *tab_id) browser_webview::set_active_browser_view(state, std::nullopt);
  }
  // Closing a tab that has no view (or a malformed id) is not an error.
  auto view = browser_webview::browser_view_by_tab(context.app(), *tab_id);
  if (!view) return host::reply(nullptr);
  if (auto closed = browser_webview::forget_browser_view(context.app(), **view); !closed) {
    return std::move(closed).take_error();
  }
  return host::reply(nullptr);
}

CommandResult browser_view_input(CommandContext& context) {
  auto blocked = context.arg<bool>("blocked");
  if (!blocked) return std::move(blocked).take_error();
  auto exclude = context.arg<std::vector<host::ViewBounds>>("exclude");
  if (!exclude) return std::move(exclude).take_error();
  // Accepted and answered; input to the views is left as it is.
  return host::reply(nullptr);
}

}  // namespace rorer_edazuri::browser_commands
