#include "app/commands/browser_media_commands.h"

#include <memory>
#include <string>

#include "app/browser/browser_capture.h"
#include "app/browser/browser_views.h"
#include "app/browser/browsing_data.h"
#include "app/browser/view_creation.h"
#include "app/browser/webview_permissions.h"

namespace rorer_edazuri::browser_media_commands {

CommandResult browser_view_print(CommandContext& context) {
  auto tab_id = context.arg<std::string>("tabId");
  if (!tab_id) return std::move(tab_id).take_error();
  auto views = context.state<BrowserViews>("views");
  if (!views) return std::move(views).take_error();
  auto view = browser_webview::browser_view_by_tab(context.app(), *tab_id);
  if (!view) return std::move(view).take_error();
  browser_capture::print(**views, **view, context.responder());
  return host::deferred();
}

CommandResult browser_view_mute(CommandContext& context) {
  auto tab_id = context.arg<std::string>("tabId");
  if (!tab_id) return std::move(tab_id).take_error();
  auto muted = context.arg<bool>("muted");
  if (!muted) return std::move(muted).take_error();
  auto views = context.state<BrowserViews>("views");
  if (!views) return std::move(views).take_error();
  if (auto label = browser_webview::browser_view_label(*tab_id); !label) return std::move(label).take_error();
  (*views)->set_muted(*tab_id, *muted);
  // A tab without a view keeps the choice for the view it gets later.
  auto view = browser_webview::browser_view_by_tab(context.app(), *tab_id);
  if (!view) return host::reply(nullptr);
  if (auto set = browser_webview::set_view_muted(**view, *muted); !set) return std::move(set).take_error();
  return host::reply(nullptr);
}

CommandResult browser_capture(CommandContext& context) {
  auto tab_id = context.optional_arg<std::string>("tabId");
  if (!tab_id) return std::move(tab_id).take_error();
  auto bounds = context.optional_arg<host::ViewBounds>("bounds");
  if (!bounds) return std::move(bounds).take_error();
  auto views = context.state<BrowserViews>("views");
  if (!views) return std::move(views).take_error();
  auto target = browser_capture::choose_target(context.app(), context.caller().webview_label, *tab_id, *bounds);
  if (!target) return std::move(target).take_error();
  browser_capture::capture(context.app(), *views, std::move(*target), context.responder());
  return host::deferred();
}

CommandResult browser_view_clear_data(CommandContext& context) {
  auto close_views = context.optional_arg<bool>("closeViews");
  if (!close_views) return std::move(close_views).take_error();
  auto views = context.state<BrowserViews>("views");
  if (!views) return std::move(views).take_error();
  browser_webview::clear_browsing_data(context.app(), *views, close_views->value_or(false), context.responder());
  return host::deferred();
}

CommandResult reset_microphone_permission(CommandContext& context) {
  auto views = context.state<BrowserViews>("views");
  if (!views) return std::move(views).take_error();
  auto decisions = context.state<webview_permissions::MicrophoneDecisions>("decisions");
  if (!decisions) return std::move(decisions).take_error();
  webview_permissions::reset_microphone(context.app(), **views, *decisions, context.caller().webview_label,
                                        context.responder());
  return host::deferred();
}

}  // namespace rorer_edazuri::browser_media_commands
