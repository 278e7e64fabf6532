#pragma once
// The application's command interface: every command the front end may call, with its mode, the
// keyed arguments it sends (in the order they are taken) or the raw request, and its caller rule.
// What each command does is the application's; it attaches the bodies it has built by name.

#include "host/command_contract.h"

namespace rorer_edazuri::host {

const CommandContract& app_command_contract();

}  // namespace rorer_edazuri::host
