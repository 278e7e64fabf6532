#pragma once
// The proxy's check of a host before anything is connected: the host text of a request read the
// way browsers read hosts, and refused when it names this machine or a private network.

#include <string_view>
#include <variant>

#include "base/url_host.h"

namespace rorer_edazuri::browser_proxy {

enum class HostRefusal {
  Invalid,  // the text is no host
  Local,    // a local name or a non-public address
};

// The parsed host (a lower-case ASCII domain, an IPv4 or an IPv6 address), or why it is refused.
using PublicHost = std::variant<base::UrlHost, HostRefusal>;

// Reads `host_text` ("example.com", "0x7f.1", "[::1]", "bücher.example") with the URL host rules:
// a text that is not a host is Invalid; a host that browser_webview::is_local_host_name calls local
// (198.18.0.0/15 included) is Local; any other comes back parsed.
PublicHost parse_public_host(std::string_view host_text);

}  // namespace rorer_edazuri::browser_proxy
