/*
 * Lets pages create tray icons and change them later. "new" checks the options, creates the tray
 * through the application, wraps it in a TrayResource and puts that in the resource table. Later
 * calls reach it by the resource id, "rid", or by the page's own id through TrayIds, a map guarded
 * by its own mutex. The setters share the take helpers, where an empty outer optional or a null
 * pointer means the call is already answered and the handler must stop.
 */
#include "host/plugin_tray.h"

#include <fmt/format.h>

#include <atomic>

#include "host/app_handle.h"
#include "host/plugin_call.h"
#include "host/plugin_image.h"
#include "host/plugin_menu.h"

namespace rorer_edazuri::host {

using base::Json;

// The Tray is shared, so dropping this pointer alone need not remove the icon; it is hidden
// explicitly. The status is dropped because a destructor has no caller to report to.
TrayResource::~TrayResource() { (void)tray->set_visible(false); }

namespace {

// Goes from page id to resource id to resource, and returns null if either step fails, so an id
// whose resource was closed by another route counts as absent. rid_out is written only on success.
// The caller must hold the TrayIds mutex, since `ids` is read here.
std::shared_ptr<TrayResource> find_tray(ResourceTable& table, const std::map<std::string, ResourceId>& ids,
                                        const std::string& id, ResourceId* rid_out = nullptr) {
  auto it = ids.find(id);
  if (it == ids.end()) return nullptr;
  auto tray = table.get<TrayResource>(it->second, "tray icon");
  if (!tray) return nullptr;
  if (rid_out) *rid_out = it->second;
  return *tray;
}

// The trays of this run by their page id: the table holds them, this finds them by id.
struct TrayIds {
  std::mutex mutex;
  std::map<std::string, ResourceId> by_id;
};

std::shared_ptr<TrayResource> take_tray(PluginCall& call) { return take_resource<TrayResource>(call, "rid", "tray icon"); }

// An image argument: a resource id, or null for none. Empty outer optional: answered with an error.
std::optional<std::optional<RgbaImage>> take_icon(PluginCall& call, std::string_view key) {
  auto rid = take_optional<std::uint64_t>(call, key);
  if (!rid) return std::nullopt;
  // Null is a valid answer: the outer optional is set and the inner one empty, which set_icon
  // receives as no icon.
  if (!*rid) return std::optional<RgbaImage>();
  auto image = resource_table(call.app).get<ImageResource>(static_cast<ResourceId>(**rid), "image");
  if (!image) {
    call.call.responder.reject(image.error());
    return std::nullopt;
  }
  return std::optional<RgbaImage>((*image)->image);
}

// Follows take_icon's two layers: an empty outer optional means the call was rejected, an empty
// inner one that the reference was null. A menu comes back flattened into the list the tray takes.
std::optional<std::optional<std::vector<TrayMenuItem>>> take_menu(PluginCall& call, const Json& ref) {
  if (ref.is_null()) return std::optional<std::vector<TrayMenuItem>>();
  auto menu = menu_entry_from_ref(resource_table(call.app), ref);
  if (!menu) {
    call.call.responder.reject(menu.error());
    return std::nullopt;
  }
  return std::optional<std::vector<TrayMenuItem>>((*menu)->flatten());
}

// Makes the command for a setter with one argument named `key`. An absent value still reaches
// `apply`, as an empty optional, so each `apply` picks its own default.
template <class T, class Apply>
PluginCommand setting(std::string key, Apply apply) {
  return [key, apply](PluginCall& call) {
    auto tray = take_tray(call);
    if (!tray) return;
    auto value = take_optional<T>(call, key);
    if (!value) return;
    answer_status(call, apply(*tray, *value));
  };
}

}  // namespace

Plugin make_tray_plugin() {
  Plugin plugin;
  plugin.name = "tray";
  plugin.setup = ensure_resource_table;
  // Shared by the "new", "get_by_id" and "remove_by_id" commands, so the map lives as long as any
  // of them.
  auto ids = std::make_shared<TrayIds>();
  auto& c = plugin.commands;
  c["new"] = [ids](PluginCall& call) {
    static std::atomic<std::uint64_t> next{1};
    auto given = take_optional<Json>(call, "options");
    if (!given) return;
    Json options = given->value_or(Json::object());
    if (!options.is_object()) return (void)call.call.responder.reject("The tray options must be an object.");
    // The default is built even when the page gives an id, so the counter moves on each time: a
    // first call with the id "main" uses up 1, and a second call without an id gets "tray-2".
    std::string id = options.value("id", fmt::format("tray-{}", next++));
    {
      std::lock_guard<std::mutex> lock(ids->mutex);
      if (find_tray(resource_table(call.app), ids->by_id, id)) {
        return (void)call.call.responder.reject(fmt::format("A tray icon with the id {} exists already.", id));
      }
    }
    // Menu and icon are resolved before create_tray, so a bad reference rejects the call without
    // leaving a tray behind. A missing menu and a null one both give an empty list.
    std::vector<TrayMenuItem> items;
    if (options.contains("menu")) {
      auto menu = take_menu(call, options["menu"]);
      if (!menu) return;
      if (*menu) items = std::move(**menu);
    }
    std::optional<RgbaImage> icon;
    if (auto rid = options.find("icon"); rid != options.end() && rid->is_number_unsigned()) {
      auto image = resource_table(call.app).get<ImageResource>(static_cast<ResourceId>(rid->get<std::uint64_t>()), "image");
      if (!image) return (void)call.call.responder.reject(image.error());
      icon = (*image)->image;
    }
    // The label is copied because the callbacks below run long after this call. It limits the
    // tray's events to the webview that made it.
    std::string owner = call.call.caller.webview_label;
    TrayConfig config;
    config.tooltip = options.value("tooltip", std::string());
    config.items = std::move(items);
    config.on_menu = [&app = call.app, owner](const std::string& item) { app.emit_to(owner, kMenuEvent, Json(item)); };
    config.on_click = [&app = call.app, owner, id] {
      app.emit_to(owner, kTrayEvent, Json{{"id", id}, {"type", "Click"}});
    };
    auto tray = call.app.create_tray(std::move(config));
    if (!tray) return (void)call.call.responder.reject(tray.error());
    // The icon and title are extras: if the back end refuses one, the tray is still created and
    // the call resolves.
    if (icon) (void)(*tray)->set_icon(icon);
    if (auto title = options.find("title"); title != options.end() && title->is_string()) {
      (void)(*tray)->set_title(title->get<std::string>());
    }
    auto resource = std::make_shared<TrayResource>(id, *tray);
    // Set without the mutex, since no one else has the resource until it is added to the table.
    resource->show_menu_on_left_click = options.value("showMenuOnLeftClick", true);
    resource->icon_as_template = options.value("iconAsTemplate", false);
    auto rid = resource_table(call.app).add(resource);
    {
      std::lock_guard<std::mutex> lock(ids->mutex);
      ids->by_id[id] = rid;
    }
    // Both ids are returned, for instance [7, "tray-1"], because the page cannot know a generated
    // id otherwise.
    call.call.responder.resolve(Json::array({rid, id}));
  };
  c["get_by_id"] = [ids](PluginCall& call) {
    auto id = take<std::string>(call, "id");
    if (!id) return;
    std::lock_guard<std::mutex> lock(ids->mutex);
    ResourceId rid = 0;
    auto tray = find_tray(resource_table(call.app), ids->by_id, *id, &rid);
    call.call.responder.resolve(tray ? Json(rid) : Json(nullptr));
  };
  c["remove_by_id"] = [ids](PluginCall& call) {
    auto id = take<std::string>(call, "id");
    if (!id) return;
    // Held across lookup, close and erase, so the other commands that use the map do not see an id
    // halfway through removal.
    std::lock_guard<std::mutex> lock(ids->mutex);
    ResourceId rid = 0;
    if (!find_tray(resource_table(call.app), ids->by_id, *id, &rid)) {
      return (void)call.call.responder.reject(fmt::format("There is no tray icon with the id {}.", *id));
    }
    // The pointer find_tray returned was a temporary and is gone by now, so it does not keep the
    // TrayResource alive past this close.
    resource_table(call.app).close(rid);
    ids->by_id.erase(*id);
    call.call.responder.resolve(nullptr);
  };
  c["set_icon"] = [](PluginCall& call) {
    auto tray = take_tray(call);
    // Each step runs only if the one before succeeded, so a bad call is answered with one error.
    auto icon = tray ? take_icon(call, "icon") : std::nullopt;
    if (icon) answer_status(call, tray->tray->set_icon(*icon));
  };
  c["set_icon_with_as_template"] = [](PluginCall& call) {
    auto tray = take_tray(call);
    auto icon = tray ? take_icon(call, "icon") : std::nullopt;
    auto as_template = icon ? take<bool>(call, "asTemplate") : std::nullopt;
    // All three arguments are checked before anything changes. The flag is then stored ahead of
    // set_icon, so it is current when the new image is drawn.
    if (!as_template) return;
    {
      std::lock_guard<std::mutex> lock(tray->mutex);
      tray->icon_as_template = *as_template;
    }
    answer_status(call, tray->tray->set_icon(*icon));
  };
  c["set_menu"] = [](PluginCall& call) {
    auto tray = take_tray(call);
    auto ref = tray ? take_optional_value(call, "menu") : std::nullopt;
    if (!ref) return;
    // An absent menu is treated like null and ends up as an empty item list, which replaces the
    // old menu.
    auto menu = take_menu(call, ref->value_or(Json(nullptr)));
    if (!menu) return;
    answer_status(call, tray->tray->set_menu(menu->value_or(std::vector<TrayMenuItem>{})));
  };
  c["set_tooltip"] = setting<std::string>("tooltip", [](TrayResource& t, const std::optional<std::string>& v) {
    return t.tray->set_tooltip(v.value_or(""));
  });
  c["set_title"] = setting<std::string>("title", [](TrayResource& t, const std::optional<std::string>& v) {
    // Passed on as an optional, so the back end can tell no title from an empty one; the tooltip
    // above turns both into "".
    return t.tray->set_title(v);
  });
  c["set_visible"] = [](PluginCall& call) {
    auto tray = take_tray(call);
    auto visible = tray ? take<bool>(call, "visible") : std::nullopt;
    if (visible) answer_status(call, tray->tray->set_visible(*visible));
  };
  // This setter and the two after it only store a value under the resource's mutex and report
  // success; they do not call the tray.
  c["set_temp_dir_path"] = setting<std::string>("path", [](TrayResource& t, const std::optional<std::string>& v) {
    std::lock_guard<std::mutex> lock(t.mutex);
    t.temp_dir_path = v;
    return base::Status();
  });
  c["set_icon_as_template"] = setting<bool>("asTemplate", [](TrayResource& t, const std::optional<bool>& v) {
    std::lock_guard<std::mutex> lock(t.mutex);
    t.icon_as_template = v.value_or(false);
    return base::Status();
  });
  c["set_show_menu_on_left_click"] = setting<bool>("onLeft", [](TrayResource& t, const std::optional<bool>& v) {
    std::lock_guard<std::mutex> lock(t.mutex);
    t.show_menu_on_left_click = v.value_or(true);
    return base::Status();
  });
  // Must stay after the last command is added: the manifest is read off the map, and a command
  // registered below this loop would be missing from it and from the default set.
  for (const auto& [name, command] : plugin.commands) plugin.manifest.commands.push_back(name);
  plugin.manifest.default_set = plugin.manifest.commands;
  return plugin;
}

}  // namespace rorer_edazuri::host
