#pragma once
// The id of a process as the system gives it. Interfaces of this layer take and answer it instead
// of the system's own type, so nothing above needs a system header to name a process.

#include <cstdint>

namespace rorer_edazuri::platform {

// Zero and negative values name no process.
using ProcessId = std::int32_t;

}  // namespace rorer_edazuri::platform
