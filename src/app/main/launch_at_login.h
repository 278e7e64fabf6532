#pragma once
// Launch at login. The registry holds the setting itself: a Run value starts the program with
// "--hidden" at login, and the startup-apps list can switch that entry off through the
// StartupApproved value. The shell keeps the user's last choice in "launch-at-login-v1" and, at
// every start, re-registers an entry that is on (so it names the executable running now) and
// restores one that vanished while the choice was on. An entry switched off in the startup-apps
// list is left alone.
//
// On Linux the desktop starts what the XDG autostart entry names: the service mirrors the Run
// value there (written and removed with it), and the start-up reconciliation ends by making the
// entry follow the registry, so it exists exactly while launch at login is on.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "host/app_handle.h"
#include "host/plugin_autostart.h"

namespace rorer_edazuri::main {

inline constexpr std::string_view kHiddenArgument = "--hidden";

using AutostartRegistryState = host::AutoLaunchRegistryState;

enum class LaunchMarker { on, off, unset };

// What the launch-at-login operations work on: the launch-at-login service (its registry, the
// entry's name, the executable) and the configuration folder. `for_app` takes them from the
// running application.
struct LaunchAtLogin {
  std::shared_ptr<host::AutoLaunch> launcher;
  std::optional<std::filesystem::path> config_dir;
  std::string config_dir_error;  // why the folder could not be resolved

  static LaunchAtLogin for_app(host::AppHandle& app);
};

// The service as the shell registers it: the entry "BRIX Bot" starting the program "--hidden"
// (the plugin names the autostart entry after the application's identifier).
host::AutoLaunchOptions launch_at_login_options(std::string app_name);

AutostartRegistryState autostart_registered(const LaunchAtLogin& env);
LaunchMarker read_launch_at_login_marker(const LaunchAtLogin& env);
void write_launch_at_login_marker(const LaunchAtLogin& env, bool on);
// Registers the executable with " --hidden", writing the on value where the StartupApproved key
// exists.
base::Status apply_launch_at_login(const LaunchAtLogin& env);
// Quotes the path in the Run value, keeping a " --hidden" suffix; never fails.
void repair_launch_at_login_entry(const LaunchAtLogin& env);
// Removes the registration.
base::Status disable_launch_at_login(const LaunchAtLogin& env);

// The start-up reconciliation of the registry and the marker.
void reconcile_launch_at_login(const LaunchAtLogin& env);

// The bodies of get_launch_at_login and set_launch_at_login.
bool get_launch_at_login(const LaunchAtLogin& env);
base::Result<bool> set_launch_at_login(const LaunchAtLogin& env, bool enabled);

}  // namespace rorer_edazuri::main
