#pragma once
// Asking the automatic configuration from a test: waiting for a resolution's answer, and the
// lookups of the resolution service over a blocking resolver table.

#include <optional>
#include <string>
#include <vector>

#include "app/browser_net/pac/pac_resolution.h"
#include "app/browser_net/proxy/proxy_options.h"

namespace rorer_edazuri::testkit {

// Resolves through `resolution` and waits for the answer, which always comes (at the latest when
// the resolution's own wait ends).
std::optional<std::vector<browser_proxy::ProxyRoute>> resolve_and_wait(browser_proxy::pac::winhttp::PacResolution& resolution,
                                                                      const std::string& url,
                                                                      const std::optional<std::string>& auto_config_url,
                                                                      bool auto_detect);

// Lookups through `resolve`, each on a thread of its own, answering whenever `resolve` returns.
browser_proxy::pac::AsyncLookup lookups_on_threads(browser_proxy::NameResolver resolve);

}  // namespace rorer_edazuri::testkit
