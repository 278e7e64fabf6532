#include "app/context/permissions.h"

#include "host/plugin.h"

namespace rorer_edazuri::context {

namespace {

struct PluginGrant {
  const char* plugin;
  std::vector<const char*> commands;
};

// Per plugin, what the front end may call; read-only window queries come with the window
// module's default set, the window changes one by one. Not granted, on purpose: maximize (the
// front end toggles instead), set_title, create, every dialog and autostart command (the shell
// shows its own dialogs and owns launch at login), clipboard reads of text, opener open_path and
// reveal_item_in_dir, and the notification plugin's show.
const std::vector<PluginGrant>& grants() {
  static const std::vector<PluginGrant> table = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "version", "framework_version"}},
      {"clipboard-manager", {"read_image", "write_text"}},
      {"deep-link", {"get_current"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"notification", {"is_permission_granted", "notify", "request_permission"}},
      {"opener", {"open_url"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"process", {"exit", "restart"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size", "set_webview_zoom"}},
      {"window-state", {"filename", "restore_state", "save_window_state"}},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title",
        // changes, each granted by name
        "center", "close", "hide", "minimize", "request_user_attention", "set_focus", "set_position",
        "set_resizable", "set_size", "set_size_constraints", "set_theme", "show", "start_dragging",
        "start_resize_dragging", "toggle_maximize", "unmaximize", "unminimize"}},
  };
  return table;
}

}  // namespace

std::vector<std::string> granted_commands() {
  std::vector<std::string> keys;
  for (const auto& grant : grants()) {
    for (const char* command : grant.commands) keys.push_back(host::plugin_command_key(grant.plugin, command));
  }
  return keys;
}

host::AclTable main_webview_permissions() {
  host::AclTable table;
  for (const auto& key : granted_commands()) {
    host::GrantEntry entry;
    entry.local = true;
    entry.webviews = {"main"};
    if (key == "plugin:opener|open_url") entry.scope_id = kOpenUrlScope;
    table.allowed[key].push_back(std::move(entry));
  }
  table.scopes[kOpenUrlScope] = host::CommandScope{
      {base::Json{{"url", "https://*"}}, base::Json{{"url", "http://*"}}, base::Json{{"url", "mailto:*"}}}, {}};
  return table;
}

}  // namespace rorer_edazuri::context
