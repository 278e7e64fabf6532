#pragma once
// Starting this program afresh inside the process that runs it. The process keeps its id, its
// parent, its process group, session and terminal, so whoever started it goes on following it: a
// terminal's Ctrl+C still reaches it, a script that waits for it still waits for the restarted
// program and gets its exit code, and a service manager still tracks it. Only the three standard
// streams pass on; every other descriptor closes, so no lock, socket or pipe of the old run
// outlives it.

#include <string>
#include <vector>

#include "base/result.h"

namespace rorer_edazuri::platform {

// Runs this process's own executable again with `args` (args[0] included). Returns only when that
// could not be done, with a sentence saying why.
base::Error restart_in_place(const std::vector<std::string>& args);

}  // namespace rorer_edazuri::platform
