#pragma once
// The bodies of the application's commands, attached by name to the command contract of the host
// (host/app_command_contract.h), which checks the caller, the name, the mode and the arguments
// before a body runs. A command whose body is not built yet is left out: it still takes its
// arguments, so argument errors are exact, and then answers that it is not available in this build.

#include "host/app.h"
#include "host/command_router.h"

namespace rorer_edazuri::commands {

host::CommandBodies command_bodies();

// Attaches the contract and the bodies to the application being built.
void register_commands(host::Builder& builder);

}  // namespace rorer_edazuri::commands
