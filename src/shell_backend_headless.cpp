/*
 * Makes the headless back end whatever the site or the environment says: neither is read here, and
 * no path returns an error.
 */
#include "base/log.h"
#include "host/headless/headless_backend.h"
#include "shell_backend.h"

namespace rorer_edazuri::shell_entry {

base::Result<std::unique_ptr<host::Backend>> make_backend(const shell::BackendSite&) {
  log::info(log::kRootTarget, "Window system: headless (this build has no GTK back end), no window is shown");
  return std::unique_ptr<host::Backend>(std::make_unique<host::headless::HeadlessBackend>());
}

}  // namespace rorer_edazuri::shell_entry
