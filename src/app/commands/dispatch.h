#pragma once
// The door of the application's own commands: the guard that admits only the main webview, then
// the whole-name match against the command table.

#include "host/app_handle.h"
#include "host/ipc.h"

namespace rorer_edazuri::main {

// The invoke handler of the application. Calls from any webview but "main" in window "main", and
// calls from a page that is not the top frame of the application's own origin, are answered
// "Vozev commands are only available to the main webview" and count as handled.
bool guard_main_webview(host::AppHandle& app, host::IpcCall& call);

// The name match for admitted calls. False (the call untouched) when no command has that name;
// the host then answers "Command {name} not found".
bool dispatch_command(host::AppHandle& app, host::IpcCall& call);

}  // namespace rorer_edazuri::main
