#pragma once
// The front end's commands of native paths: registering a model, dataset, attachment or artifact
// path behind a token, trading a token for a backend lease, revealing and opening by token, reading
// an attachment inline, draining intents, and the pickers.
//
// They make no window check of their own: the command contract admits only the main app page.
// Every body that touches the user's files runs on the blocking pool: a network mount can take its
// time to answer.

#include "host/command_declaration.h"

namespace rorer_edazuri::native_commands {

// The commands, declared with their bodies.
host::CommandDeclarations declarations();

}  // namespace rorer_edazuri::native_commands
