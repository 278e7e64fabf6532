#include "host/plugin_core.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>

#include "host/app_handle.h"
#include "host/plugin_call.h"

namespace rorer_edazuri::host {

using base::Json;

Plugin make_app_plugin() {
  Plugin plugin;
  plugin.name = "app";
  auto& c = plugin.commands;
  c["version"] = [](PluginCall& call) { call.call.responder.resolve(call.app.version()); };
  c["name"] = [](PluginCall& call) { call.call.responder.resolve(call.app.name()); };
  c["identifier"] = [](PluginCall& call) { call.call.responder.resolve(call.app.identifier()); };
  c["framework_version"] = [](PluginCall& call) { call.call.responder.resolve(kHostFrameworkVersion); };
  c["supports_multiple_windows"] = [](PluginCall& call) { call.call.responder.resolve(true); };
  // How the running copy was packaged, where that can be told: an AppImage announces itself; any
  // other installation answers null rather than a guess.
  c["bundle_type"] = [](PluginCall& call) {
    call.call.responder.resolve(std::getenv("APPIMAGE") ? Json("appimage") : Json(nullptr));
  };
  // Application-level events (a mobile back button, for one) never occur on the desktop; a
  // listener is still registered so pages written for every platform work unchanged.
  auto next_id = std::make_shared<std::atomic<std::uint64_t>>(1);
  c["register_listener"] = [next_id](PluginCall& call) {
    if (!take<std::string>(call, "event")) return;
    call.call.responder.resolve(next_id->fetch_add(1));
  };
  c["remove_listener"] = [](PluginCall& call) {
    if (!take<std::string>(call, "event") || !take<std::uint64_t>(call, "id")) return;
    call.call.responder.resolve(nullptr);
  };
  for (const auto& [name, command] : plugin.commands) plugin.manifest.commands.push_back(name);
  plugin.manifest.default_set = plugin.manifest.commands;
  return plugin;
}

namespace {

// The webview a call is about: "label", else the caller's own.
std::shared_ptr<Webview> target_webview(PluginCall& call) {
  auto label = take_optional<std::string>(call, "label");
  if (!label) return nullptr;
  std::string wanted = label->value_or(call.call.caller.webview_label);
  auto webview = call.app.get_webview(wanted);
  if (!webview) call.call.responder.reject(fmt::format("There is no webview labelled {}.", wanted));
  return webview;
}

}  // namespace

Plugin make_webview_plugin() {
  Plugin plugin;
  plugin.name = "webview";
  auto& c = plugin.commands;
  c["get_all_webviews"] = [](PluginCall& call) {
    Json list = Json::array();
    for (const auto& label : call.app.webview_labels()) {
      if (auto webview = call.app.get_webview(label)) {
        list.push_back(Json{{"label", label}, {"windowLabel", webview->window_label()}});
      }
    }
    call.call.responder.resolve(std::move(list));
  };
  c["webview_position"] = [](PluginCall& call) {
    if (auto webview = target_webview(call)) {
      auto b = webview->bounds();
      call.call.responder.resolve(Json{{"x", b.x}, {"y", b.y}});
    }
  };
  c["webview_size"] = [](PluginCall& call) {
    if (auto webview = target_webview(call)) {
      auto b = webview->bounds();
      call.call.responder.resolve(Json{{"width", b.width}, {"height", b.height}});
    }
  };
  c["set_webview_zoom"] = [](PluginCall& call) {
    auto webview = target_webview(call);
    if (!webview) return;
    auto value = take<double>(call, "value");
    if (!value) return;
    // Beyond these the page is unreadable or a single glyph; browsers keep to the same range.
    if (*value < 0.25 || *value > 5.0) {
      return (void)call.call.responder.reject(
          invalid_args(call.call.name, "value", invalid_value(Json(*value), "a zoom factor from 0.25 to 5")));
    }
    answer_status(call, webview->set_zoom(*value));
  };
  c["internal_toggle_devtools"] = [](PluginCall& call) {
    if (auto webview = target_webview(call)) answer_status(call, webview->toggle_devtools());
  };
  for (const auto& [name, command] : plugin.commands) plugin.manifest.commands.push_back(name);
  plugin.manifest.default_set = {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"};
  return plugin;
}

}  // namespace rorer_edazuri::host
