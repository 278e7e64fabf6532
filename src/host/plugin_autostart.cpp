/*
 * Registers the application to start at login, in two places: a Run value in the registry store
 * and, when an entry id is set, a login start entry of the platform. enable and disable change the
 * registry first and the login entry last, stopping at the first error that matters.
 * sync_login_entry makes the login entry follow the registry. The plugin's setup puts one
 * AutoLaunch into the application's states, and the commands fetch it from there, so setup must
 * have run before they are called.
 */
#include "host/plugin_autostart.h"

#include <fmt/format.h>

#include "host/app_handle.h"

namespace rorer_edazuri::host {

namespace fs = std::filesystem;
using platform::RegistryHive;
using platform::RegistryType;
using platform::RegistryValue;

namespace {

std::string in_quotes(std::string_view text) { return fmt::format("\"{}\"", text); }

}  // namespace

// The executable is quoted even without spaces. Arguments are quoted when they hold a space or are
// empty, since an empty one would otherwise vanish: /opt/app with "--min", "a b" and "" gives
// "/opt/app" --min "a b" "".
std::string autostart_command_line(const fs::path& executable, const std::vector<std::string>& args) {
  std::string line = in_quotes(executable.string());
  for (const auto& arg : args) {
    line += ' ';
    line += arg.find(' ') == std::string::npos && !arg.empty() ? arg : in_quotes(arg);
  }
  return line;
}

AutoLaunch::AutoLaunch(AutoLaunchOptions options) : options_(std::move(options)) {
  // Filling in the default here lets the other methods call executable without testing it.
  if (!options_.executable) options_.executable = platform::running_executable;
}

base::Result<std::shared_ptr<platform::Registry>> AutoLaunch::registry() {
  // A store given in the options is used for every operation; otherwise each operation opens the
  // user's registry anew.
  if (options_.registry) return options_.registry;
  return platform::open_user_registry();
}

base::Result<std::string> AutoLaunch::run_command() {
  auto executable = options_.executable();
  if (!executable) return std::move(executable).take_error();
  return autostart_command_line(*executable, options_.args);
}

base::Status AutoLaunch::enable() {
  auto command = run_command();
  if (!command) return std::move(command).take_error();
  auto store = registry();
  if (!store) return std::move(store).take_error();
  // A stale entry (an older path, other arguments) goes first, machine-wide too where the user may
  // change it; none of that may stop the registration itself.
  (void)(*store)->delete_value(RegistryHive::current_user, kRunKey, options_.app_name);
  (void)(*store)->delete_value(RegistryHive::local_machine, kRunKey, options_.app_name);
  if (auto written = (*store)->set_value(RegistryHive::current_user, kRunKey, options_.app_name,
                                         RegistryValue::string(*command));
      !written) {
    return written;
  }
  auto approved_list = (*store)->key_exists(RegistryHive::current_user, kStartupApprovedRunKey);
  if (!approved_list) return std::move(approved_list).take_error();
  // The approval value is written only where its key already exists; the key is not created for
  // it. An off mark left there from earlier would keep registry_state reporting the entry as
  // switched off despite the new Run value.
  if (*approved_list) {
    if (auto approved = (*store)->set_value(RegistryHive::current_user, kStartupApprovedRunKey, options_.app_name,
                                            RegistryValue::binary(kStartupApprovedOn));
        !approved) {
      return approved;
    }
  }
  return write_login_entry();
}

base::Status AutoLaunch::disable() {
  auto store = registry();
  if (!store) return std::move(store).take_error();
  // A failed removal returns before the login entry is touched, so that entry stays in place. The
  // approval value is left as it is.
  if (auto removed = (*store)->delete_value(RegistryHive::current_user, kRunKey, options_.app_name); !removed) {
    return removed;
  }
  return remove_login_entry();
}

std::optional<platform::LoginStartEntry> AutoLaunch::login_entry() const {
  // Without an id there is no login entry to keep, and writing or removing it then succeeds
  // without doing anything.
  if (!options_.login_entry_id) return std::nullopt;
  return platform::LoginStartEntry(*options_.login_entry_id, options_.autostart_dir);
}

base::Status AutoLaunch::write_login_entry() {
  auto entry = login_entry();
  if (!entry) return {};
  auto executable = options_.executable();
  if (!executable) return std::move(executable).take_error();
  return entry->write(options_.app_name, platform::LaunchCommand{*executable, options_.args});
}

base::Status AutoLaunch::remove_login_entry() {
  auto entry = login_entry();
  return entry ? entry->remove() : base::Status{};
}

base::Status AutoLaunch::sync_login_entry() {
  return registry_state().on() ? write_login_entry() : remove_login_entry();
}

base::Result<bool> AutoLaunch::is_enabled() {
  auto store = registry();
  if (!store) return std::move(store).take_error();
  auto value = (*store)->get_value(RegistryHive::current_user, kRunKey, options_.app_name);
  if (!value) return std::move(value).take_error();
  // A value of another type, such as binary, does not count as a registration. The approval list
  // is not consulted, so an entry switched off there still gives true; registry_state tells the
  // two apart.
  return value->has_value() && ((*value)->is_text() || (*value)->type == RegistryType::multi_string);
}

AutoLaunchRegistryState AutoLaunch::registry_state() {
  auto store = registry();
  if (!store) return {true, true, store.error()};
  // The Run key always exists on a real system; here a missing key only means nothing was ever
  // registered, so only an unreadable store counts as "cannot be opened".
  auto run = (*store)->get_value(RegistryHive::current_user, kRunKey, options_.app_name);
  if (!run) return {true, true, run.error()};
  AutoLaunchRegistryState state;
  state.registered = run->has_value() && ((*run)->is_text() || (*run)->type == RegistryType::multi_string);
  auto approved = (*store)->get_value(RegistryHive::current_user, kStartupApprovedRunKey, options_.app_name);
  if (approved && approved->has_value() && (*approved)->type == RegistryType::binary && !(*approved)->bytes.empty()) {
    auto first = static_cast<unsigned char>((*approved)->bytes.front());
    // Only the first byte decides: 0x02 and 0x06 leave the entry on, while 0x03, for example,
    // marks it switched off. A missing, unreadable, empty or non-binary value leaves the field at
    // its default.
    state.switched_off = first != 0x02 && first != 0x06;
  }
  return state;
}

Plugin make_autostart_plugin(AutoLaunchOptions options) {
  Plugin plugin;
  plugin.name = "autostart";
  // The default set equals the full command list, so the default permission grants all three.
  plugin.manifest = {{"disable", "enable", "is_enabled"}, {"disable", "enable", "is_enabled"}};
  plugin.setup = [options = std::move(options)](AppHandle& app) -> base::Status {
    // The captured options are const inside the lambda, so a copy is made to fill in the id. With
    // the application's identifier as fallback, a plugin built without an id still keeps a login
    // entry.
    auto configured = options;
    if (!configured.login_entry_id) configured.login_entry_id = app.identifier();
    return app.states().manage(std::make_shared<AutoLaunch>(std::move(configured)));
  };
  auto answer = [](PluginCall& call, const base::Status& status) {
    if (status) {
      call.call.responder.resolve(nullptr);
    } else {
      call.call.responder.reject(status.error());
    }
  };
  plugin.commands["enable"] = [answer](PluginCall& call) { answer(call, call.app.state<AutoLaunch>().enable()); };
  plugin.commands["disable"] = [answer](PluginCall& call) { answer(call, call.app.state<AutoLaunch>().disable()); };
  plugin.commands["is_enabled"] = [](PluginCall& call) {
    auto enabled = call.app.state<AutoLaunch>().is_enabled();
    // reject returns a bool; the cast lets the lambda leave early while still returning void.
    if (!enabled) return (void)call.call.responder.reject(enabled.error());
    call.call.responder.resolve(*enabled);
  };
  return plugin;
}

}  // namespace rorer_edazuri::host
