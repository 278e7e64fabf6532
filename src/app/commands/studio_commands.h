#pragma once
// The front end's commands of the managed studio environment: whether it is installed, where it
// lives, the long-paths switch, the confirmation before a backend update, and the end of a
// request for elevation.

#include <chrono>
#include <string>
#include <vector>

#include "base/time_limit.h"
#include "host/command_router.h"

namespace rorer_edazuri::commands {

// How long the managed tool gets to answer "-h".
inline base::TimeLimit kInstallCheckLimit{"install check", std::chrono::seconds(10)};

// Whether the managed tool of the current studio home exits with code 0 for "-h" in time.
bool check_install_status();
// The backend-update confirmations; true when the update may go ahead.
bool confirm_update_dialogs(host::AppHandle& app);

host::CommandResult check_install_status_command(host::CommandContext& context);
// The sentence that answers a request to install system packages with administrator rights,
// which this build does not do: the packages and the command that installs them. Only names a
// package manager accepts go into the command, so the user can run it as it stands.
std::string system_packages_refusal(const std::vector<std::string>& packages);

host::CommandResult cancel_pending_elevation(host::CommandContext& context);
host::CommandResult install_system_packages(host::CommandContext& context);
host::CommandResult confirm_backend_update(host::CommandContext& context);
host::CommandResult studio_install_location(host::CommandContext& context);
host::CommandResult reset_studio_install_location(host::CommandContext& context);
host::CommandResult choose_studio_install_location(host::CommandContext& context);
host::CommandResult windows_long_paths_status(host::CommandContext& context);
host::CommandResult enable_windows_long_paths(host::CommandContext& context);

}  // namespace rorer_edazuri::commands
