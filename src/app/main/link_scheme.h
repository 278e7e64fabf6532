#pragma once
// The deep-link scheme ("vozev:") registered with the desktop for the user, so that a link opened
// in a browser or any other program starts the shell, or reaches the running one through a second
// launch that hands it over. Every start registers the running executable unless the desktop
// already names it, so the registration follows the program when it moves.

#include <filesystem>
#include <string>
#include <string_view>

#include "host/app_handle.h"
#include "platform/desktop_integration.h"

namespace rorer_edazuri::main {

inline constexpr std::string_view kDeepLinkScheme = "vozev";

// The registration of `executable` for the application: the entry "<identifier>-url-handler",
// starting the program with the link as its one argument.
platform::SchemeHandler link_scheme_handler(const std::string& identifier, const std::string& name,
                                            const std::filesystem::path& executable);

// Called by the setup hook; a failure is a warning and start-up goes on.
void register_link_scheme(host::AppHandle& app);

}  // namespace rorer_edazuri::main
