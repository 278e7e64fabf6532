#include "app/commands/browser_commands.h"

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/backend/backend_state.h"
#include "app/browser/address_policy.h"
#include "app/browser/annotate_command.h"
#include "app/browser/browser_views.h"
#include "app/browser/navigation_target.h"
#include "app/browser/page_commands.h"
#include "app/browser/page_script.h"
#include "app/browser/view_creation.h"
#include "app/browser_net/downloads/tab_closing.h"
#include "base/url.h"

namespace rorer_edazuri::browser_commands {

namespace {
constexpr std::string_view kNotLocal = "not a local address";
constexpr std::string_view kUnknownAction = "unknown action";
constexpr std::string_view kNoPageToPark = "no page to park";
constexpr std::string_view kNoAddressToOpen = "no address to open";
constexpr std::string_view kNoPageBounds = "no page bounds";

base::Result<std::shared_ptr<host::Webview>> main_webview(CommandContext& context) {
  auto main = context.app().get_webview(context.caller().webview_label);
  if (!main) return base::err("The main webview is gone.");
  return main;
}

// The labels of the tabs a running capture has parked on screen: hiding every other tab must
// leave them to the capture.
std::set<std::string> capture_parked_labels(BrowserViews& views) {
  std::set<std::string> labels;
  for (const auto& tab : views.capturing_tabs()) {
    if (auto label = browser_webview::browser_view_label(tab)) labels.insert(*label);
  }
  return labels;
}

// Makes `target` (a tab, or none) the shown tab: its view is shown, every other tab's hidden.
base::Status show_only(host::AppHandle& app, BrowserViews& views, const std::optional<std::string>& target,
                       const std::shared_ptr<host::Webview>& target_view) {
  const bool already_shown = views.shown_tab() == target;
  // The shown tab only moved. A shown tab whose view is hidden (its replacement failed half way,
  // or its view was closed and made again) is shown again instead of staying invisible. The view
  // is asked outside the registry's lock: the answer comes from the main thread, whose page hooks
  // take that lock.
  if (already_shown && (!target_view || target_view->is_visible())) return {};
  if (target_view) {
    if (auto shown = target_view->show(); !shown) return shown;
  }
  const auto parked = capture_parked_labels(views);
  for (const auto& view : browser_webview::list_browser_webviews(app)) {
    if (view == target_view || parked.count(view->label()) > 0) continue;
    (void)view->hide();  // a view that cannot be hidden is left; the others still are
  }
  views.set_shown_tab(target);
  return {};
}

// The bodies; declarations() below attaches them to their names.

struct ShowArgs {
  std::optional<std::string> tab_id;
  std::optional<std::string> url;
  std::optional<host::ViewBounds> bounds;
  std::optional<bool> parked;
  static constexpr auto fields() {
    return std::tuple{host::arg("tabId", &ShowArgs::tab_id), host::arg("url", &ShowArgs::url),
                      host::arg("bounds", &ShowArgs::bounds), host::arg("parked", &ShowArgs::parked)};
  }
};

CommandResult browser_view_show(CommandContext& context, const ShowArgs& args) {
  const auto& tab_id = args.tab_id;
  const auto& url = args.url;
  const auto& bounds = args.bounds;
  const bool parked = args.parked.value_or(false);
  auto views = context.state<BrowserViews>("views");
  if (!views) return std::move(views).take_error();
  auto& app = context.app();
  auto changing = (*views)->hold_view_changes();

  // Without a tab and its rectangle, the target is no tab: every tab is hidden.
  std::optional<std::string> target;
  std::shared_ptr<host::Webview> target_view;
  if (tab_id && bounds) {
    auto label = browser_webview::browser_view_label(*tab_id);
    if (!label) return std::move(label).take_error();
    auto main = main_webview(context);
    if (!main) return std::move(main).take_error();
    target = *tab_id;
    target_view = app.get_webview(*label);
    if (target_view) {
      // An existing tab is only placed: showing never navigates it.
      auto rect = browser_webview::view_rect_in_main_window(**main, *bounds);
      if (parked) rect = browser_webview::parked_rect(rect);
      (*views)->place_tab(*target, rect);
      if (auto placed = browser_webview::set_view_bounds(*target_view, rect); !placed) return std::move(placed).take_error();
    } else {
      if (parked) return base::err(std::string(kNoPageToPark));
      if (!url) return base::err(std::string(kNoAddressToOpen));
      auto approved = browser_webview::check_navigation_target(**views, *target, *url, own_ports(app));
      if (!approved) return std::move(approved).take_error();
      auto created = browser_webview::create_browser_view(app, *approved, **main, *target, *bounds, context.arrival());
      if (!created) return std::move(created).take_error();
      target_view = std::move(*created);
    }
  }
  if (auto shown = show_only(app, **views, target, target_view); !shown) return std::move(shown).take_error();
  return host::reply(nullptr);
}

struct OpenBackgroundArgs {
  std::string tab_id;
  std::string url;
  host::ViewBounds bounds;
  static constexpr auto fields() {
    return std::tuple{host::arg("tabId", &OpenBackgroundArgs::tab_id), host::arg("url", &OpenBackgroundArgs::url),
                      host::arg("bounds", &OpenBackgroundArgs::bounds)};
  }
};

CommandResult browser_view_open_background(CommandContext& context, const OpenBackgroundArgs& args) {
  const auto& tab_id = args.tab_id;
  auto views = context.state<BrowserViews>("views");
  if (!views) return std::move(views).take_error();
  auto& app = context.app();
  auto changing = (*views)->hold_view_changes();

  auto label = browser_webview::browser_view_label(tab_id);
  if (!label) return std::move(label).take_error();
  if (app.get_webview(*label)) return host::reply(nullptr);  // it stays where it is, seen or not
  auto approved = browser_webview::check_navigation_target(**views, tab_id, args.url, own_ports(app));
  if (!approved) return std::move(approved).take_error();
  auto main = main_webview(context);
  if (!main) return std::move(main).take_error();
  // Parked in the front end's own units, before any scaling: it loads off screen until shown.
  host::ViewBounds parked = args.bounds;
  parked.x = -64.0 - parked.width;
  auto created = browser_webview::create_browser_view(app, *approved, **main, tab_id, parked, context.arrival());
  if (!created) return std::move(created).take_error();
  if (auto hidden = (*created)->hide(); !hidden) {
    (void)browser_webview::forget_browser_view(app, **created);
    return std::move(hidden).take_error();
  }
  return host::reply(nullptr);
}

struct TabUrlArgs {
  std::string tab_id;
  std::string url;
  static constexpr auto fields() {
    return std::tuple{host::arg("tabId", &TabUrlArgs::tab_id), host::arg("url", &TabUrlArgs::url)};
  }
};

CommandResult browser_view_navigate(CommandContext& context, const TabUrlArgs& args) {
  const auto& tab_id = args.tab_id;
  auto views = context.state<BrowserViews>("views");
  if (!views) return std::move(views).take_error();
  auto& app = context.app();
  auto& state = **views;
  auto changing = state.hold_view_changes();

  // The check comes first: a public address drops the tab's local grant even when the tab has no view.
  auto approved = browser_webview::check_navigation_target(state, tab_id, args.url, own_ports(app));
  if (!approved) return std::move(approved).take_error();
  auto view = browser_webview::browser_view_by_tab(app, tab_id);
  if (!view) return std::move(view).take_error();
  const auto target_origin = browser_webview::loopback_origin(*approved);
  const std::optional<base::UrlOrigin> view_origin = state.begin_navigation(tab_id);
  if (view_origin == target_origin) {
    if (auto sent = (*view)->navigate(approved->href()); !sent) return std::move(sent).take_error();
    return host::reply(nullptr);
  }

  // Between the public web and a local page, or two local origins: the view is built anew for the
  // new address (its own proxy and profile, or the shared ones) exactly where the old one was.
  const std::optional<host::LogicalRect> rect = state.bounds_of(tab_id);
  if (!rect) return base::err(std::string(kNoPageBounds));
  auto main = main_webview(context);
  if (!main) return std::move(main).take_error();
  // Relative to the main webview at factor 1, the creation's arithmetic gives back the stored
  // rectangle, parked or not.
  const host::LogicalRect main_rect = (*main)->bounds();
  const host::ViewBounds same_place{rect->x - main_rect.x, rect->y - main_rect.y, rect->width, rect->height, main_rect.width};
  // Closing drops the old view's local record too, which stops its own proxy.
  if (auto closed = browser_webview::forget_browser_view(app, **view); !closed) return std::move(closed).take_error();
  auto created = browser_webview::create_browser_view(app, *approved, **main, tab_id, same_place, context.arrival());
  if (!created) return std::move(created).take_error();
  if (state.shown_tab() == tab_id) {
    if (auto visible = (*created)->show(); !visible) return std::move(visible).take_error();
  } else {
    (void)(*created)->hide();
  }
  return host::reply(nullptr);
}

// What a command about one tab works on: the browser's state and the tab's view ("invalid tab id",
// "no such tab").
struct TabTarget {
  std::shared_ptr<BrowserViews> views;
  std::shared_ptr<host::Webview> view;
};
base::Result<TabTarget> tab_target(CommandContext& context, const std::string& tab_id) {
  auto views = context.state<BrowserViews>("views");
  if (!views) return std::move(views).take_error();
  auto view = browser_webview::browser_view_by_tab(context.app(), tab_id);
  if (!view) return std::move(view).take_error();
  return TabTarget{std::move(*views), std::move(*view)};
}

// Runs `script` (or answers its refusal) in the tab's page; the page's value answers later.
CommandResult answer_from_page(CommandContext& context, const TabTarget& tab, base::Result<std::string> script) {
  if (!script) return std::move(script).take_error();
  browser_webview::run_page_script(*tab.views, *tab.view, *script, context.responder());
  return host::deferred();
}

// The page tools' commands: the tab and the tool's record of what to do.
struct AnnotateArgs {
  std::string tab_id;
  browser_webview::AnnotateCommand command;
  static constexpr auto fields() {
    return std::tuple{host::arg("tabId", &AnnotateArgs::tab_id), host::arg("command", &AnnotateArgs::command)};
  }
};
struct AgentArgs {
  std::string tab_id;
  browser_webview::AgentCommand command;
  static constexpr auto fields() {
    return std::tuple{host::arg("tabId", &AgentArgs::tab_id),
                      host::arg("command", &AgentArgs::command, "{ op: Record<string, unknown>; code?: string | null }")};
  }
};

CommandResult browser_view_annotate(CommandContext& context, const AnnotateArgs& args) {
  auto tab = tab_target(context, args.tab_id);
  if (!tab) return std::move(tab).take_error();
  return answer_from_page(context, *tab, browser_webview::annotate_script(args.command));
}

CommandResult browser_view_agent(CommandContext& context, const AgentArgs& args) {
  auto tab = tab_target(context, args.tab_id);
  if (!tab) return std::move(tab).take_error();
  return answer_from_page(context, *tab, browser_webview::agent_script(args.command));
}

struct EvalArgs {
  std::string tab_id, id, doc, code;
  static constexpr auto fields() {
    return std::tuple{host::arg("tabId", &EvalArgs::tab_id), host::arg("id", &EvalArgs::id),
                      host::arg("doc", &EvalArgs::doc), host::arg("code", &EvalArgs::code)};
  }
};

CommandResult browser_view_eval(CommandContext& context, const EvalArgs& args) {
  auto tab = tab_target(context, args.tab_id);
  if (!tab) return std::move(tab).take_error();
  return answer_from_page(context, *tab, browser_webview::eval_script(args.doc, args.id, args.code));
}

struct FindArgs {
  std::string tab_id;
  std::string query;
  bool backwards = false;
  static constexpr auto fields() {
    return std::tuple{host::arg("tabId", &FindArgs::tab_id), host::arg("query", &FindArgs::query),
                      host::arg("backwards", &FindArgs::backwards)};
  }
};

CommandResult browser_view_find(CommandContext& context, const FindArgs& args) {
  // An empty or overlong query finds nothing, whatever the tab: the page is not touched.
  auto script = browser_webview::find_script(args.query, args.backwards);
  if (!script) return host::reply(false);
  auto tab = tab_target(context, args.tab_id);
  if (!tab) return std::move(tab).take_error();
  browser_webview::run_find_script(*tab->views, *tab->view, *script, context.responder());
  return host::deferred();
}

}  // namespace

std::vector<std::uint16_t> own_ports(host::AppHandle& app) {
  auto backend = app.try_state<BackendProcess>();
  if (!backend) return {};
  auto guard = backend->data.lock();
  if (guard.was_poisoned() || !guard->validated_port) return {};
  return {*guard->validated_port};
}

namespace {

CommandResult browser_view_grant(CommandContext& context, const TabUrlArgs& args) {
  const auto& tab_id = args.tab_id;
  auto views = context.state<BrowserViews>("views");
  if (!views) return std::move(views).take_error();
  const auto ports = own_ports(context.app());
  // The tab need not exist yet: a grant may come before the tab's first view.
  if (auto label = browser_webview::browser_view_label(tab_id); !label) return std::move(label).take_error();
  auto url = base::Url::parse(args.url);
  if (!url) return base::err("not a URL");
  auto origin = browser_webview::check_not_own_address(*url, ports);
  if (!origin) return std::move(origin).take_error();
  if (!*origin) return base::err(std::string(kNotLocal));
  (*views)->grant(tab_id, **origin);
  return host::reply(nullptr);
}

struct ActionArgs {
  std::string tab_id;
  std::string action;
  static constexpr auto fields() {
    return std::tuple{host::arg("tabId", &ActionArgs::tab_id),
                      host::arg("action", &ActionArgs::action, R"("back" | "forward" | "stop" | "reload" | "focus" | "blur")")};
  }
};

CommandResult browser_view_action(CommandContext& context, const ActionArgs& args) {
  const auto& action = args.action;
  // The tab is looked up first: an unknown action on a missing tab reports the tab.
  auto view = browser_webview::browser_view_by_tab(context.app(), args.tab_id);
  if (!view) return std::move(view).take_error();
  auto run_script = [&](const char* script) {
    // In the shell's world, where the page cannot replace history or stop; not waited for.
    (*view)->eval_in_world(script, std::string(browser_webview::kShellWorld), nullptr);
    return base::Status{};
  };
  base::Status done;
  if (action == "back") {
    // The blank page a view began on is no page to go back to: a tab on its first page stays.
    if ((*view)->history().can_go_back) done = run_script("history.back()");
  } else if (action == "forward") {
    done = run_script("history.forward()");
  } else if (action == "stop") {
    done = run_script("window.stop()");
  } else if (action == "reload") {
    done = (*view)->reload();
  } else if (action == "focus") {
    done = (*view)->set_focus();
  } else if (action == "blur") {
    auto main = main_webview(context);
    if (!main) return std::move(main).take_error();
    done = (*main)->set_focus();
  } else {
    return base::err(std::string(kUnknownAction));
  }
  if (!done) return std::move(done).take_error();
  return host::reply(nullptr);
}

struct ZoomArgs {
  std::string tab_id;
  double zoom = 1;
  static constexpr auto fields() {
    return std::tuple{host::arg("tabId", &ZoomArgs::tab_id), host::arg("zoom", &ZoomArgs::zoom)};
  }
};

CommandResult browser_view_zoom(CommandContext& context, const ZoomArgs& args) {
  // The range is checked before the tab is looked up, so a bad factor is reported for any tab.
  if (!(args.zoom >= kMinZoom && args.zoom <= kMaxZoom)) return base::err("zoom out of range");
  auto view = browser_webview::browser_view_by_tab(context.app(), args.tab_id);
  if (!view) return std::move(view).take_error();
  if (auto set = (*view)->set_zoom(args.zoom); !set) return std::move(set).take_error();
  return host::reply(nullptr);
}

struct CloseArgs {
  std::string tab_id;
  std::optional<bool> forget_local;
  static constexpr auto fields() {
    return std::tuple{host::arg("tabId", &CloseArgs::tab_id), host::arg("forgetLocal", &CloseArgs::forget_local)};
  }
};

CommandResult browser_view_close(CommandContext& context, const CloseArgs& args) {
  auto views = context.state<BrowserViews>("views");
  if (!views) return std::move(views).take_error();
  browser_webview::close_tab_records(context.app(), **views, args.tab_id, args.forget_local.value_or(true),
                                     context.arrival());
  // Closing a tab that has no view (or a malformed id) is not an error.
  auto view = browser_webview::browser_view_by_tab(context.app(), args.tab_id);
  if (!view) return host::reply(nullptr);
  if (auto closed = browser_webview::forget_browser_view(context.app(), **view); !closed) {
    return std::move(closed).take_error();
  }
  return host::reply(nullptr);
}

struct InputArgs {
  bool blocked = false;
  std::vector<host::ViewBounds> exclude;
  static constexpr auto fields() {
    return std::tuple{host::arg("blocked", &InputArgs::blocked), host::arg("exclude", &InputArgs::exclude)};
  }
};

CommandResult browser_view_input(CommandContext&, const InputArgs&) {
  // Accepted and answered; input to the views is left as it is.
  return host::reply(nullptr);
}

}  // namespace

host::CommandDeclarations declarations() {
  using namespace host::declaring;
  return {
      command("browser_view_grant", kSync, browser_view_grant).answers("null"),
      command("browser_view_action", kSync, browser_view_action).answers("null"),
      command("browser_view_zoom", kSync, browser_view_zoom).answers("null"),
      command("browser_view_show", kAsync, browser_view_show).answers("null"),
      command("browser_view_navigate", kAsync, browser_view_navigate).answers("null"),
      command("browser_view_open_background", kAsync, browser_view_open_background).answers("null"),
      command("browser_view_find", kAsync, browser_view_find).answers("boolean"),
      command("browser_view_annotate", kAsync, browser_view_annotate),
      command("browser_view_agent", kAsync, browser_view_agent).answers("{ installed: boolean; result: unknown }"),
      command("browser_view_eval", kAsync, browser_view_eval),
      command("browser_view_close", kSync, browser_view_close).answers("null"),
      command("browser_view_input", kSync, browser_view_input).answers("null"),
  };
}

}  // namespace rorer_edazuri::browser_commands
