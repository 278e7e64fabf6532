// The window service as pages call it: "plugin:window|<command>" with the target window's "label"
// (the calling page's own window when absent). Sizes and positions are logical pixels.

#include <fmt/format.h>

#include <algorithm>

#include "host/app_handle.h"
#include "host/plugin_call.h"
#include "host/plugin_services.h"

namespace rorer_edazuri::host {

namespace {

using base::Json;

// The window a call is about; answers the call when there is none.
std::shared_ptr<Window> target_window(PluginCall& call) {
  // There are two levels of optional here. An empty outer one ends the lookup with no answer sent
  // from this function, so take_optional has to have sent it; an empty inner one means no label
  // was given, and the caller's own window is taken.
  auto label = take_optional<std::string>(call, "label");
  if (!label) return nullptr;
  std::string wanted = label->value_or(call.call.caller.window_label);
  auto window = call.app.get_window(wanted);
  if (!window) call.call.responder.reject(fmt::format("There is no window labelled {}.", wanted));
  return window;
}

using Operation = std::function<base::Status(PluginCall&, Window&)>;
using Query = std::function<Json(Window&)>;

// The window lookup and the answer live here, so op only returns a status and must not answer the
// call itself, or the page would be answered twice. When no window is found, op does not run.
PluginCommand operation(Operation op) {
  return [op](PluginCall& call) {
    if (auto window = target_window(call)) {
      auto status = op(call, *window);
      answer_status(call, status);
    }
  };
}

PluginCommand simple(std::function<base::Status(Window&)> op) {
  return operation([op](PluginCall&, Window& w) { return op(w); });
}

// A read has no way to report a failure: whatever it returns is sent as a success. It also gets no
// call, so a query with arguments, such as monitor_from_point, is written out in full.
PluginCommand query(Query read) {
  return [read](PluginCall& call) {
    if (auto window = target_window(call)) call.call.responder.resolve(read(*window));
  };
}

// The shape pages read: the work area at the top level (what layouts fit into), and the whole
// display with its name beside it.
Json monitor_json(const MonitorInfo& m) {
  // A display of 1920 by 1080 with a 40 pixel bar at the bottom gives a height of 1040 at the top
  // level and in workArea, but 1080 in size.
  return Json{{"name", m.name},
              {"x", m.work_area.x},
              {"y", m.work_area.y},
              {"width", m.work_area.width},
              {"height", m.work_area.height},
              {"scaleFactor", m.scale_factor},
              {"position", {{"x", m.area.x}, {"y", m.area.y}}},
              {"size", {{"width", m.area.width}, {"height", m.area.height}}},
              {"workArea",
               {{"position", {{"x", m.work_area.x}, {"y", m.work_area.y}}},
                {"size", {{"width", m.work_area.width}, {"height", m.work_area.height}}}}}};
}

Json optional_monitor(const std::optional<MonitorInfo>& m) { return m ? monitor_json(*m) : Json(nullptr); }

// Returns the error instead of rejecting, since operation turns the returned status into the
// answer.
base::Status bad_argument(PluginCall& call, std::string_view key, std::string_view what) {
  return base::err(invalid_args(call.call.name, key, what));
}

// {"minWidth", "minHeight", "maxWidth", "maxHeight"}, each optional; null clears both limits.
base::Status apply_constraints(PluginCall& call, Window& window) {
  auto constraints = CommandArgs(call.call).optional<Json>("constraints");
  if (!constraints) return base::err(constraints.error());
  if (!*constraints) return window.set_size_constraints(std::nullopt, std::nullopt);
  if (!(*constraints)->is_object()) return bad_argument(call, "constraints", invalid_type(**constraints, "an object"));
  // A member that is missing or not a number counts as not given and raises no error, so
  // {"minWidth": "400"} sets no minimum.
  auto number = [&](const char* key) -> std::optional<double> {
    auto it = (*constraints)->find(key);
    if (it == (*constraints)->end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  // One given side is enough to make a limit, and the other becomes 0: minWidth 400 alone gives
  // {400, 0}. With neither side the limit is empty, so a call that names only minimums also passes
  // on an empty maximum.
  auto pair = [](std::optional<double> w, std::optional<double> h) -> std::optional<LogicalSize> {
    if (!w && !h) return std::nullopt;
    return LogicalSize{w.value_or(0), h.value_or(0)};
  };
  return window.set_size_constraints(pair(number("minWidth"), number("minHeight")),
                                     pair(number("maxWidth"), number("maxHeight")));
}

}  // namespace

Plugin make_window_plugin() {
  Plugin plugin;
  plugin.name = "window";
  auto& c = plugin.commands;
  c["show"] = simple([](Window& w) { return w.show(); });
  c["hide"] = simple([](Window& w) { return w.hide(); });
  c["close"] = simple([](Window& w) { return w.close(); });
  c["destroy"] = simple([](Window& w) { return w.destroy(); });
  c["center"] = simple([](Window& w) { return w.center(); });
  c["minimize"] = simple([](Window& w) { return w.minimize(); });
  c["unminimize"] = simple([](Window& w) { return w.unminimize(); });
  c["maximize"] = simple([](Window& w) { return w.maximize(); });
  c["unmaximize"] = simple([](Window& w) { return w.unmaximize(); });
  c["toggle_maximize"] = simple([](Window& w) { return w.toggle_maximize(); });
  c["internal_toggle_maximize"] = simple([](Window& w) { return w.toggle_maximize(); });
  c["set_focus"] = simple([](Window& w) { return w.set_focus(); });
  c["start_dragging"] = simple([](Window& w) { return w.start_dragging(); });
  c["request_user_attention"] = simple([](Window& w) { return w.request_user_attention(); });
  c["set_resizable"] = operation([](PluginCall& call, Window& w) -> base::Status {
    auto value = CommandArgs(call.call).required<bool>("value");
    return value ? w.set_resizable(*value) : base::Status(base::err(value.error()));
  });
  c["set_size"] = operation([](PluginCall& call, Window& w) -> base::Status {
    CommandArgs args(call.call);
    auto width = args.required<double>("width");
    if (!width) return base::err(width.error());
    auto height = args.required<double>("height");
    if (!height) return base::err(height.error());
    // Both values are read and checked before the window is touched, so 800 by 0 is refused and
    // the old size stays.
    if (*width <= 0 || *height <= 0) return base::err("A window size must be larger than zero.");
    return w.set_size({*width, *height});
  });
  // Negative coordinates are accepted, unlike in set_size, because a display left of or above the
  // origin has them.
  c["set_position"] = operation([](PluginCall& call, Window& w) -> base::Status {
    CommandArgs args(call.call);
    auto x = args.required<double>("x");
    if (!x) return base::err(x.error());
    auto y = args.required<double>("y");
    if (!y) return base::err(y.error());
    return w.set_position({*x, *y});
  });
  c["set_size_constraints"] = operation(apply_constraints);
  c["set_theme"] = operation([](PluginCall& call, Window& w) -> base::Status {
    auto theme = CommandArgs(call.call).optional<std::string>("value");
    if (!theme) return base::err(theme.error());
    // An absent value skips this check and reaches set_theme as an empty optional. The comparison
    // is exact, so "Light" with a capital is refused.
    if (*theme && **theme != "light" && **theme != "dark") {
      return bad_argument(call, "value", invalid_value(Json(**theme), "\"light\", \"dark\" or null"));
    }
    return w.set_theme(*theme);
  });
  c["start_resize_dragging"] = operation([](PluginCall& call, Window& w) -> base::Status {
    static constexpr std::string_view kDirections[] = {"North",     "South",     "East",      "West",
                                                       "NorthEast", "NorthWest", "SouthEast", "SouthWest"};
    auto direction = CommandArgs(call.call).required<std::string>("value");
    if (!direction) return base::err(direction.error());
    // The match is case-sensitive: "east" is refused here and never reaches the window.
    if (std::find(std::begin(kDirections), std::end(kDirections), *direction) == std::end(kDirections)) {
      return bad_argument(call, "value", invalid_value(Json(*direction), "an edge or corner such as \"East\" or \"NorthWest\""));
    }
    return w.start_resize_dragging(*direction);
  });

  c["is_visible"] = query([](Window& w) { return Json(w.is_visible()); });
  c["is_maximized"] = query([](Window& w) { return Json(w.is_maximized()); });
  c["is_minimized"] = query([](Window& w) { return Json(w.is_minimized()); });
  c["is_focused"] = query([](Window& w) { return Json(w.is_focused()); });
  c["is_resizable"] = query([](Window& w) { return Json(w.is_resizable()); });
  c["is_fullscreen"] = query([](Window& w) { return Json(w.is_fullscreen()); });
  c["is_decorated"] = query([](Window& w) { return Json(w.is_decorated()); });
  // Our windows never give these up: there is no operation that would.
  c["is_closable"] = query([](Window&) { return Json(true); });
  c["is_minimizable"] = query([](Window&) { return Json(true); });
  c["is_enabled"] = query([](Window&) { return Json(true); });
  c["is_always_on_top"] = query([](Window&) { return Json(false); });
  // Answers from the same window property as is_resizable, so a window that cannot be resized also
  // reports that it cannot be maximized.
  c["is_maximizable"] = query([](Window& w) { return Json(w.is_resizable()); });
  c["title"] = query([](Window& w) { return Json(w.title()); });
  c["theme"] = query([](Window& w) { return Json(w.theme()); });
  c["scale_factor"] = query([](Window& w) { return Json(w.scale_factor()); });
  auto size_json = [](Window& w) {
    auto size = w.inner_size();
    return Json{{"width", size.width}, {"height", size.height}};
  };
  auto position_json = [](Window& w) {
    auto position = w.outer_position();
    return Json{{"x", position.x}, {"y", position.y}};
  };
  // The back ends report the content area; frames are the desktop's and not ours to measure.
  c["inner_size"] = query(size_json);
  // The same lambda stands behind the inner and the outer name, so a page that subtracts one size
  // from the other gets a frame of 0.
  c["outer_size"] = query(size_json);
  c["inner_position"] = query(position_json);
  c["outer_position"] = query(position_json);
  c["current_monitor"] = query([](Window& w) { return optional_monitor(w.current_monitor()); });
  // The first display in the list is taken as the primary one. An empty list falls back on the
  // window's current display, and if that is unknown too the answer is null.
  c["primary_monitor"] = query([](Window& w) {
    auto all = w.available_monitors();
    return all.empty() ? optional_monitor(w.current_monitor()) : monitor_json(all.front());
  });
  c["available_monitors"] = query([](Window& w) {
    Json list = Json::array();
    for (const auto& m : w.available_monitors()) list.push_back(monitor_json(m));
    return list;
  });
  c["monitor_from_point"] = [](PluginCall& call) {
    auto window = target_window(call);
    if (!window) return;
    auto x = take<double>(call, "x");
    // y is read only once x was accepted, so a call that lacks both arguments is not rejected
    // twice.
    auto y = x ? take<double>(call, "y") : std::nullopt;
    if (!y) return;
    for (const auto& m : window->available_monitors()) {
      // The left and top edges are inside and the right and bottom edges outside, so neighbours do
      // not both claim a point: with two 1920 wide displays side by side, x 1920 falls on the
      // second. The whole display is tested, not its work area, so a point on a task bar counts
      // too.
      if (*x >= m.area.x && *y >= m.area.y && *x < m.area.x + m.area.width && *y < m.area.y + m.area.height) {
        return (void)call.call.responder.resolve(monitor_json(m));
      }
    }
    // A point on no display is a normal outcome, answered with null instead of an error.
    call.call.responder.resolve(nullptr);
  };
  c["get_all_windows"] = [](PluginCall& call) { call.call.responder.resolve(call.app.window_labels()); };
  // Mobile-only notions: a desktop window has no activity or scene.
  for (const char* name : {"activity_name", "scene_identifier"}) {
    // Capturing the pointer is enough, as it points to a string literal, which lives as long as
    // the program.
    c[name] = [name](PluginCall& call) {
      call.call.responder.reject(fmt::format("The window {} is only known on mobile platforms.", name));
    };
  }
  c["cursor_position"] = [](PluginCall& call) {
    call.call.responder.reject("The cursor position is not available to pages in this build.");
  };
  // Pages follow their window through events: focus changes carry a boolean, moves and resizes
  // the new geometry.
  plugin.on_window_event = [](AppHandle& app, const WindowEvent& event) {
    // This may be null. The cases that read geometry or scale return then, while a focus change is
    // still sent, since its payload comes from the event kind alone.
    auto window = app.get_window(event.window_label);
    std::string name;
    Json payload;
    switch (event.kind) {
      case WindowEvent::Kind::focused:
      case WindowEvent::Kind::unfocused:
        name = "window://focus";
        payload = event.kind == WindowEvent::Kind::focused;
        break;
      case WindowEvent::Kind::moved:
        if (!window) return;
        name = "window://move";
        // The position is read while the event is handled, so during a fast drag it is the
        // window's place now, which may be later than the move that raised the event.
        payload = Json{{"x", window->outer_position().x}, {"y", window->outer_position().y}};
        break;
      case WindowEvent::Kind::resized:
        if (!window) return;
        name = "window://resize";
        payload = Json{{"width", window->inner_size().width}, {"height", window->inner_size().height}};
        break;
      case WindowEvent::Kind::scale_changed:
        if (!window) return;
        name = "window://scale-change";
        payload = Json{{"scaleFactor", window->scale_factor()}};
        break;
      default:
        // Leaves before the loop below, so an event kind without a name here is not sent to pages.
        return;
    }
    // Events are addressed to webviews, not windows, so each webview inside this window gets its
    // own copy and those in other windows get none. The null check covers a webview that went away
    // after the labels were listed.
    for (const auto& label : app.webview_labels()) {
      auto webview = app.get_webview(label);
      if (webview && webview->window_label() == event.window_label) app.emit_to(label, name, payload);
    }
  };
  // Has to come after the registrations above: a command added below this loop would be missing
  // from the manifest.
  for (const auto& [name, command] : plugin.commands) plugin.manifest.commands.push_back(name);
  return plugin;
}

}  // namespace rorer_edazuri::host
