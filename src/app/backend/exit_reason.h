#pragma once
// Why the backend ended, in words a person reads: what the shell learnt from the process's exit
// status when the backend stopped without being asked to. The front end shows it beside the
// backend's own last error line, when there is one.

#include <string>

#include "platform/process.h"

namespace rorer_edazuri::process {

// "The backend was ended by the system (signal 9, SIGKILL), often because memory ran out …",
// "The backend exited with code 3." and the like.
std::string backend_exit_reason(const platform::ExitStatus& status);

}  // namespace rorer_edazuri::process
