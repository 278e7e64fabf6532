#pragma once
// A plugin: a named bundle of behaviour registered with the application builder, in order.
//
// - `setup` runs when the application is built, in registration order, before any window exists;
//   a failure stops the build.
// - `init_scripts` run at document start in the main frame of every page, in registration order
//   across plugins, in the page's own script world (they give the page what it calls).
// - `commands` answer "plugin:<name>|<command>" calls, after the permission check admitted them;
//   they run on the main thread and must answer the call (now, or later from a task).
// - `manifest` names the commands pages may be granted, and the plugin's default set.
// - `on_window_event` and `on_exit` let a plugin follow windows and save what it keeps.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "host/acl.h"
#include "host/ipc.h"
#include "host/window.h"

namespace rorer_edazuri::host {

class AppHandle;

struct PluginCall {
  AppHandle& app;
  IpcCall call;
  // The scopes of the grant entries that admitted the call (e.g. the opener's URL list).
  std::vector<const CommandScope*> scopes;
};

using PluginCommand = std::function<void(PluginCall& call)>;

struct PluginManifest {
  std::vector<std::string> commands;     // every command of the plugin
  std::vector<std::string> default_set;  // the commands its "default" permission grants
};

struct Plugin {
  std::string name;
  std::function<base::Status(AppHandle&)> setup;
  std::vector<std::string> init_scripts;
  std::map<std::string, PluginCommand, std::less<>> commands;
  PluginManifest manifest;
  std::function<void(AppHandle&, const WindowEvent&)> on_window_event;
  std::function<void(AppHandle&)> on_exit;
};

// The command key of a plugin command: "plugin:<plugin>|<command>".
inline std::string plugin_command_key(std::string_view plugin, std::string_view command) {
  std::string key = "plugin:";
  key.append(plugin).append("|").append(command);
  return key;
}

}  // namespace rorer_edazuri::host
