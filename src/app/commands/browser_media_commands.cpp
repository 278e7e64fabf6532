/*
 * Starts browser work whose outcome is known later. Most bodies look up the shared view state,
 * hand the call's responder to the function that does the work and return a deferred result, so
 * the answer comes through the responder. Muting differs: it stores the choice, applies it to a
 * view if there is one and replies at once. An error found before the responder is handed over is
 * returned directly.
 */
#include "app/commands/browser_media_commands.h"

#include <memory>
#include <string>

#include "app/browser/browser_capture.h"
#include "app/browser/browser_views.h"
#include "app/browser/browsing_data.h"
#include "app/browser/view_creation.h"
#include "app/browser/webview_permissions.h"

namespace rorer_edazuri::browser_media_commands {

namespace {

// The bodies; declarations() below attaches them to their names.

struct TabArgs {
  std::string tab_id;
  static constexpr auto fields() { return std::tuple{host::arg("tabId", &TabArgs::tab_id)}; }
};

CommandResult browser_view_print(CommandContext& context, const TabArgs& args) {
  auto views = context.state<BrowserViews>("views");
  if (!views) return std::move(views).take_error();
  auto view = browser_webview::browser_view_by_tab(context.app(), args.tab_id);
  if (!view) return std::move(view).take_error();
  // The responder travels with the print job and brings the answer later. That is why the body
  // returns deferred and not a reply; the checks above must come first, while an error can still
  // be returned directly.
  browser_capture::print(**views, **view, context.responder());
  return host::deferred();
}

struct MuteArgs {
  std::string tab_id;
  bool muted = false;
  static constexpr auto fields() {
    return std::tuple{host::arg("tabId", &MuteArgs::tab_id), host::arg("muted", &MuteArgs::muted)};
  }
};

CommandResult browser_view_mute(CommandContext& context, const MuteArgs& args) {
  auto views = context.state<BrowserViews>("views");
  if (!views) return std::move(views).take_error();
  // The label itself is not used. The call turns away a tab id that yields no label before the
  // choice is stored under that id.
  if (auto label = browser_webview::browser_view_label(args.tab_id); !label) return std::move(label).take_error();
  (*views)->set_muted(args.tab_id, args.muted);
  // A tab without a view keeps the choice for the view it gets later.
  auto view = browser_webview::browser_view_by_tab(context.app(), args.tab_id);
  // Unlike in printing, a failed lookup is a success here, because the choice was already stored
  // above. Moving the store below this line would lose it for tabs without a view.
  if (!view) return host::reply(nullptr);
  if (auto set = browser_webview::set_view_muted(**view, args.muted); !set) return std::move(set).take_error();
  return host::reply(nullptr);
}

// Both arguments may be left out; choose_target settles what to capture from them together with
// the label of the calling webview.
struct CaptureArgs {
  std::optional<std::string> tab_id;
  std::optional<host::ViewBounds> bounds;
  static constexpr auto fields() {
    return std::tuple{host::arg("tabId", &CaptureArgs::tab_id), host::arg("bounds", &CaptureArgs::bounds)};
  }
};

CommandResult browser_capture(CommandContext& context, const CaptureArgs& args) {
  auto views = context.state<BrowserViews>("views");
  if (!views) return std::move(views).take_error();
  auto target = browser_capture::choose_target(context.app(), context.caller().webview_label, args.tab_id, args.bounds);
  if (!target) return std::move(target).take_error();
  // The target is moved into the capture, so it must not be read after this line.
  browser_capture::capture(context.app(), *views, std::move(*target), context.responder());
  return host::deferred();
}

struct ClearDataArgs {
  std::optional<bool> close_views;
  static constexpr auto fields() { return std::tuple{host::arg("closeViews", &ClearDataArgs::close_views)}; }
};

CommandResult browser_view_clear_data(CommandContext& context, const ClearDataArgs& args) {
  auto views = context.state<BrowserViews>("views");
  if (!views) return std::move(views).take_error();
  // A closeViews that is left out counts as false, so just an explicit true is passed on as true.
  browser_webview::clear_browsing_data(context.app(), *views, args.close_views.value_or(false), context.responder());
  return host::deferred();
}

CommandResult reset_microphone_permission(CommandContext& context) {
  auto views = context.state<BrowserViews>("views");
  if (!views) return std::move(views).take_error();
  // Both states are looked up before the reset begins, so a missing one ends the call with nothing
  // changed.
  auto decisions = context.state<webview_permissions::MicrophoneDecisions>("decisions");
  if (!decisions) return std::move(decisions).take_error();
  webview_permissions::reset_microphone(context.app(), **views, *decisions, context.caller().webview_label,
                                        context.responder());
  return host::deferred();
}

}  // namespace

host::CommandDeclarations declarations() {
  using namespace host::declaring;
  return {
      command("browser_view_mute", kAsync, browser_view_mute).answers("null"),
      command("browser_view_clear_data", kAsync, browser_view_clear_data).answers("null"),
      command("browser_view_print", kAsync, browser_view_print).answers("null"),
      command("browser_capture", kAsync, browser_capture).answers("ArrayBuffer | Uint8Array"),
      command("reset_microphone_permission", kAsync, reset_microphone_permission),
  };
}

}  // namespace rorer_edazuri::browser_media_commands
