#pragma once
// The per-user runtime folder for lock files and sockets: $XDG_RUNTIME_DIR when it is set, else
// a 0700 folder of this user's under the temporary folder. Another user's folder of the same name,
// or one open to others, is refused: a lock file there could be held or swapped by someone else.

#include <filesystem>

#include "base/result.h"

namespace rorer_edazuri::platform {

base::Result<std::filesystem::path> user_runtime_dir();

// The user's identity as the platform sees it (the uid on Linux), as text for lock names.
std::string user_identity();

}  // namespace rorer_edazuri::platform
