#pragma once
// The front end's commands of the managed studio environment: whether it is installed, where it
// lives, the long-paths switch, the confirmation before a backend update, and the end of a
// request for elevation.

#include <chrono>
#include <string>
#include <vector>

#include "base/time_limit.h"
#include "host/command_declaration.h"

namespace rorer_edazuri::commands {

// How long the managed tool gets to answer "-h".
inline base::TimeLimit kInstallCheckLimit{"install check", std::chrono::seconds(10)};

// Whether the managed tool of the current studio home exits with code 0 for "-h" in time.
bool check_install_status();
// The backend-update confirmations; true when the update may go ahead.
bool confirm_update_dialogs(host::AppHandle& app);

// The sentence that answers a request to install system packages with administrator rights,
// which this build does not do: the packages and the command that installs them. Only names a
// package manager accepts go into the command, so the user can run it as it stands.
std::string system_packages_refusal(const std::vector<std::string>& packages);

// The commands, declared with their bodies.
host::CommandDeclarations studio_command_declarations();

}  // namespace rorer_edazuri::commands
