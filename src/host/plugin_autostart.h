#pragma once
// The launch-at-login plugin: registers the running executable to start when the user logs in,
// through the Run value of the current user in the registry store.
//
// The service is a managed state (`AutoLaunch`) so the shell can use it natively (its own setting,
// the start-up repair of the entry); pages reach the same operations as "plugin:autostart|enable",
// "|disable" and "|is_enabled" when a permission table grants them.
//
// The Run value is the executable path in double quotes followed by the start arguments, so a path
// with spaces starts the program rather than whatever its first word names. Where the user's
// StartupApproved list exists, enabling also marks the entry approved (the 12-byte on value);
// Windows' own startup-apps list turns it off by changing that value's first byte.
//
// Linux desktops start nothing from that value: what they run at login is the XDG autostart entry.
// Given an entry id, the service mirrors the Run value there: enabling writes the entry (the quoted
// executable and the same arguments), disabling removes it, and sync_login_entry() makes the entry
// follow whatever the registry says (present exactly while the entry is on).

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "host/plugin.h"
#include "platform/desktop_integration.h"
#include "platform/registry.h"

namespace rorer_edazuri::host {

inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kStartupApprovedRunKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
// 0x02 and eleven zero bytes: "enabled" in the StartupApproved list.
inline const std::string kStartupApprovedOn = std::string("\x02", 1) + std::string(11, '\0');

struct AutoLaunchOptions {
  std::string app_name;           // the Run value's name, e.g. "BRIX Bot"
  std::vector<std::string> args;  // after the quoted path, e.g. {"--hidden"}
  // The store; null: the user's own (platform::open_user_registry) opened when first used.
  std::shared_ptr<platform::Registry> registry;
  // The executable to register; null: the running one (/proc/self/exe).
  std::function<base::Result<std::filesystem::path>()> executable;
  // The XDG autostart entry's file name without ".desktop" (the application's identifier); none:
  // no entry is kept. `autostart_dir` replaces the user's autostart folder (tests).
  std::optional<std::string> login_entry_id;
  std::optional<std::filesystem::path> autostart_dir;
};

// What the registry says of the entry, read afresh on every call.
struct AutoLaunchRegistryState {
  bool registered = false;    // the Run value exists as a string type
  bool switched_off = false;  // the StartupApproved value's first byte is neither 0x02 nor 0x06
  // Why the store could not be read, when it could not (the state is then registered and
  // switched off, so nothing is restored over it). Not part of the comparison.
  std::optional<std::string> unreadable;
  bool on() const { return registered && !switched_off; }
  bool operator==(const AutoLaunchRegistryState& other) const {
    return registered == other.registered && switched_off == other.switched_off;
  }
};

class AutoLaunch {
 public:
  explicit AutoLaunch(AutoLaunchOptions options);

  // Registers the executable: removes an earlier entry of the name (ignoring failures), then
  // writes the Run value and, where the StartupApproved key exists, the on value; then the login
  // entry.
  base::Status enable();
  // Removes the Run value of the name and the login entry; an entry that is not there is not an
  // error.
  base::Status disable();
  // Writes the login entry while the registry says the entry is on, removes it otherwise.
  base::Status sync_login_entry();
  // Whether the Run value exists as a string type.
  base::Result<bool> is_enabled();
  // Never fails: a store that cannot be read counts as registered and switched off, which is
  // neither on nor a reason to restore anything.
  AutoLaunchRegistryState registry_state();

  // The Run value that enable() writes: "\"<path>\" <args…>".
  base::Result<std::string> run_command();
  const std::string& app_name() const { return options_.app_name; }
  // The store the entry lives in (the shell reads and repairs the raw Run value through it).
  base::Result<std::shared_ptr<platform::Registry>> registry();

 private:
  base::Status write_login_entry();
  base::Status remove_login_entry();
  std::optional<platform::LoginStartEntry> login_entry() const;
  AutoLaunchOptions options_;
};

// The Run value for an executable and its arguments (arguments holding a space are quoted).
std::string autostart_command_line(const std::filesystem::path& executable, const std::vector<std::string>& args);

// Manages an AutoLaunch built from `options` in its setup (its login entry named after the
// application's identifier unless the options name one); answers the three page commands.
Plugin make_autostart_plugin(AutoLaunchOptions options);

}  // namespace rorer_edazuri::host
