/*
 * Builds the link handler entry for the running executable and registers it unless the platform
 * reports it as registered already. Failures end in a warning and an early return, so the caller
 * gets no result to check.
 */
#include "app/main/link_scheme.h"

#include "base/log.h"

namespace rorer_edazuri::main {

platform::SchemeHandler link_scheme_handler(const std::string& identifier, const std::string& name,
                                            const std::filesystem::path& executable) {
  platform::SchemeHandler handler;
  handler.id = identifier + "-url-handler";
  handler.name = name;
  // %u is the desktop entry placeholder that the launcher replaces with the opened link.
  handler.command = platform::LaunchCommand{executable, {"%u"}};
  handler.schemes = {std::string(kDeepLinkScheme)};
  return handler;
}

void register_link_scheme(host::AppHandle& app) {
  auto executable = platform::running_executable();
  if (!executable) {
    log::warn(log::kRootTarget, "Could not register the {}: link handler: {}", kDeepLinkScheme, executable.error());
    return;
  }
  auto handler = link_scheme_handler(app.identifier(), app.name(), *executable);
  // Returning early also keeps the log quiet: the success line below appears only on a start that
  // registered something.
  if (platform::scheme_handler_registered(handler)) return;
  if (auto registered = platform::register_scheme_handler(handler); !registered) {
    log::warn(log::kRootTarget, "Could not register the {}: link handler: {}", kDeepLinkScheme, registered.error());
    return;
  }
  log::info(log::kRootTarget, "Registered {} to open {}: links", executable->string(), kDeepLinkScheme);
}

}  // namespace rorer_edazuri::main
