/*
 * Keeps the registry entry, the marker file with the last choice and the login start entry in
 * step. The functions work on a LaunchAtLogin and hold no state of their own. Turning on registers
 * the program first and then quotes the path in the value just written. At start the registry and
 * the marker are reconciled first, and the login start entry is synced last from the result.
 */
#include "app/main/launch_at_login.h"

#include <fmt/format.h>

#include "app/main/preference_markers.h"
#include "base/fs.h"
#include "base/log.h"

namespace rorer_edazuri::main {

namespace fs = std::filesystem;

host::AutoLaunchOptions launch_at_login_options(std::string app_name) {
  host::AutoLaunchOptions options;
  options.app_name = std::move(app_name);
  options.args = {std::string(kHiddenArgument)};
  return options;
}

LaunchAtLogin LaunchAtLogin::for_app(host::AppHandle& app) {
  LaunchAtLogin env;
  // The service registered with the app is shared when there is one; otherwise an own instance is
  // built, which needs the identifier set by hand.
  env.launcher = app.try_state<host::AutoLaunch>();
  if (!env.launcher) {
    auto options = launch_at_login_options(app.name());
    options.login_entry_id = app.identifier();
    env.launcher = std::make_shared<host::AutoLaunch>(std::move(options));
  }
  if (auto dir = app.paths().app_config_dir()) {
    env.config_dir = *dir;
  } else {
    // Kept because the reason is only reported later, when a marker is to be written.
    env.config_dir_error = dir.error();
  }
  return env;
}

AutostartRegistryState autostart_registered(const LaunchAtLogin& env) { return env.launcher->registry_state(); }

LaunchMarker read_launch_at_login_marker(const LaunchAtLogin& env) {
  if (!env.config_dir) return LaunchMarker::unset;
  auto value = read_preference_marker(*env.config_dir, kLaunchAtLoginMarker, "launch-at-login");
  // A missing and a damaged marker look the same to the caller; reconcile_registry tells them
  // apart by looking for the file itself.
  if (!value) return LaunchMarker::unset;
  return *value ? LaunchMarker::on : LaunchMarker::off;
}

// Failures are only logged, so a caller cannot tell that the choice was not recorded.
void write_launch_at_login_marker(const LaunchAtLogin& env, bool on) {
  if (!env.config_dir) {
    log::warn(log::kRootTarget, "Could not determine app configuration directory: {}", env.config_dir_error);
    return;
  }
  if (auto status = write_preference_marker(*env.config_dir, kLaunchAtLoginMarker, "launch-at-login", on); !status) {
    log::warn(log::kRootTarget, "Could not record the launch-at-login preference: {}", status.error());
  }
}

base::Status apply_launch_at_login(const LaunchAtLogin& env) { return env.launcher->enable(); }

// An unquoted path with spaces can be split at the wrong place when the entry is run. For example,
// C:\My Apps\bot.exe --hidden becomes "C:\My Apps\bot.exe" --hidden, with the argument left
// outside the quotes. A value that is missing, unreadable or not text is left as it is.
void repair_launch_at_login_entry(const LaunchAtLogin& env) {
  auto registry = env.launcher->registry();
  if (!registry) return;
  const auto hive = platform::RegistryHive::current_user;
  auto value = (*registry)->get_value(hive, host::kRunKey, env.launcher->app_name());
  if (!value || !*value || !(*value)->is_text()) return;
  std::string_view text = (*value)->text;
  // A leading quote counts as already repaired, which keeps repeated calls from quoting twice.
  if (!text.empty() && text.front() == '"') return;
  std::string_view suffix;
  const std::string hidden_suffix = fmt::format(" {}", kHiddenArgument);
  if (text.ends_with(hidden_suffix)) {
    // Both views point into the text held by `value`; shortening `text` changes no characters, so
    // `suffix` stays valid until the new string is built.
    suffix = text.substr(text.size() - hidden_suffix.size());
    text.remove_suffix(hidden_suffix.size());
  }
  auto quoted = platform::RegistryValue::string(fmt::format("\"{}\"{}", text, suffix));
  (void)(*registry)->set_value(hive, host::kRunKey, env.launcher->app_name(), quoted);
}

base::Status disable_launch_at_login(const LaunchAtLogin& env) { return env.launcher->disable(); }

namespace {

void reconcile_registry(const LaunchAtLogin& env) {
  auto state = autostart_registered(env);
  if (state.on()) {
    if (read_launch_at_login_marker(env) == LaunchMarker::unset) {
      // Unset but present means damaged (its warning is logged): it is kept aside, not overwritten.
      const fs::path marker = env.config_dir ? *env.config_dir / kLaunchAtLoginMarker : fs::path();
      std::error_code ec;
      // symlink_status does not follow links, so a dangling link in the marker's place still
      // counts as present.
      bool present = env.config_dir && fs::exists(fs::symlink_status(marker, ec));
      // If the damaged marker cannot be set aside, nothing is written over it. Without a
      // configuration folder `present` is false, and the write only logs its warning.
      if (!present || base::set_aside_damaged(marker, "no valid preference", log::kRootTarget)) {
        write_launch_at_login_marker(env, true);
      }
    }
    if (apply_launch_at_login(env)) repair_launch_at_login_entry(env);
    return;
  }
  state = autostart_registered(env);
  // Only a marker that says on brings an entry back; off and unset both leave the registry as it
  // is.
  if (read_launch_at_login_marker(env) == LaunchMarker::on && !state.registered && !state.switched_off) {
    log::info(log::kRootTarget, "The \"Run {} at login\" entry is gone but was last set to on; restoring it.",
              env.launcher->app_name());
    if (apply_launch_at_login(env)) repair_launch_at_login_entry(env);
  }
}

}  // namespace

void reconcile_launch_at_login(const LaunchAtLogin& env) {
  if (auto unreadable = autostart_registered(env).unreadable) {
    // The store is left as it is (every operation on it fails with a sentence naming it), and so
    // is the login start entry, which follows a setting that cannot be read now: this run goes
    // on without launch at login.
    log::warn(log::kRootTarget, "Launch at login is unavailable this run: {}", *unreadable);
    return;
  }
  reconcile_registry(env);
  // Whatever the registry came to say, the autostart entry follows it: an entry switched off or
  // removed there must not go on starting the program at login.
  if (auto synced = env.launcher->sync_login_entry(); !synced) {
    log::warn(log::kRootTarget, "Could not bring the login start entry in line with the setting: {}", synced.error());
  }
}

bool get_launch_at_login(const LaunchAtLogin& env) { return autostart_registered(env).on(); }

base::Result<bool> set_launch_at_login(const LaunchAtLogin& env, bool enabled) {
  if (enabled) {
    // Returning here leaves the marker at the old choice, so the next start does not act on a
    // change that failed.
    if (auto status = apply_launch_at_login(env); !status) return std::move(status).take_error();
    repair_launch_at_login_entry(env);
  } else {
    if (auto status = disable_launch_at_login(env); !status) return std::move(status).take_error();
  }
  // Turning off must be recorded too: with the marker still on, the next start would take the
  // removed entry for a lost one and restore it.
  write_launch_at_login_marker(env, enabled);
  // Answers what the registry now says, which can differ from `enabled`.
  return autostart_registered(env).on();
}

}  // namespace rorer_edazuri::main
