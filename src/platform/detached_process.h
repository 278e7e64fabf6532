#pragma once
// Starting a program that must outlive this process: it runs in a session of its own, with its
// standard streams on the null device, started through an intermediate process that exits at once
// (so it is no child we wait for) and never registered with the job supervisor, so nothing of ours
// ends it when we exit.

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace rorer_edazuri::platform {

struct DetachedCommand {
  std::filesystem::path program;  // an absolute path; no search through PATH
  std::vector<std::string> args;
  std::filesystem::path working_dir;  // empty: this process's
};

// Success once the program has been executed; an error text (the operating system's) when it could
// not be, for example because the file is not a program this system can run.
base::Status spawn_detached(const DetachedCommand& command);

}  // namespace rorer_edazuri::platform
