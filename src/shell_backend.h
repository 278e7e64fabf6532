#pragma once
// The back end the shell runs on. The build picks the source: shell_backend_gtk.cpp when the GTK
// back end is built, shell_backend_headless.cpp otherwise.

#include <memory>

#include "app/shell/startup.h"
#include "base/result.h"
#include "host/backend.h"

namespace rorer_edazuri::shell_entry {

// Set to "headless" to run the shell on the headless back end even where GTK is built (no window,
// no display needed); any other value, or none, means the windowed back end.
inline constexpr const char* kBackendVariable = "BRIX_HOST_BACKEND";

base::Result<std::unique_ptr<host::Backend>> make_backend(const shell::BackendSite& site);

}  // namespace rorer_edazuri::shell_entry
