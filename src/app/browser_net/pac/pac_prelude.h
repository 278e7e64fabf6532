#pragma once
// The helper functions every automatic proxy configuration script may call (isPlainHostName,
// dnsDomainIs, shExpMatch, isInNet, the date and time ranges and the rest), as script source that
// runs before the configuration script itself. dnsResolve, myIpAddress and isResolvable are not
// in it: the host defines them, since they need the name resolver.

#include <string_view>

namespace rorer_edazuri::browser_proxy::pac {

std::string_view pac_prelude();

}  // namespace rorer_edazuri::browser_proxy::pac
