#pragma once
// The secrets the shell holds and hands to the backend: the lease secret that signs native path
// leases and the desktop secret that signs the window in. Whatever prints them (the backend, an
// installer, a tool) must not carry them into a stored log or a support report, in any shape.

#include <string>
#include <vector>

#include "host/app_handle.h"

namespace rorer_edazuri::backend {

// The lease secret as the backend receives it, the desktop secret on disk now, and those the
// backend state remembers; each once. Without an application, the desktop secret alone.
std::vector<std::string> shell_secrets(host::AppHandle* app);

}  // namespace rorer_edazuri::backend
