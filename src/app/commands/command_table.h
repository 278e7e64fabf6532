#pragma once
// The application's commands: each declared beside its body (name, mode, typed arguments, body;
// host/command_declaration.h), gathered here into the command contract the door checks every
// call against and the bodies it runs. The build writes the same declarations out for the front
// end. A command of the contract whose body is not built yet still takes its arguments, so
// argument errors are exact, and then answers that it is not available in this build.

#include "host/app.h"
#include "host/command_declaration.h"
#include "host/command_router.h"

namespace rorer_edazuri::commands {

// Every command, in the contract's order.
host::CommandDeclarations command_declarations();
const host::CommandContract& command_contract();
host::CommandBodies command_bodies();

// Attaches the contract and the bodies to the application being built.
void register_commands(host::Builder& builder);

}  // namespace rorer_edazuri::commands
