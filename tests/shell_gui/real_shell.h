#pragma once
// The application as start-up builds it, for the GUI tests that run the shell in their own process:
// the embedded front end, its policy and permissions, and everything the shell registers, with the
// installer and studio package the build puts beside brix-bot.

#include "host/app.h"

namespace rorer_edazuri::guitest {

void real_shell(host::Builder& builder);

}  // namespace rorer_edazuri::guitest
