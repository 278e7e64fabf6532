#pragma once
// What a proxy configuration script's FindProxyForURL answers ("PROXY a.example:8080; SOCKS
// b.example; DIRECT"), read into entries in the script's order.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rorer_edazuri::browser_proxy::pac {

// The schemes an entry names, numbered as the resolver's result entries number them. Such services
// have no number for SOCKS5; 5 is the script service's own. `unusable` marks an entry that names a
// way out the shell cannot read: it is passed over, but it is never taken for DIRECT.
enum class PacScheme : std::uint32_t { unusable = 0, http = 1, https = 2, socks = 4, socks5 = 5 };

struct PacEntry {
  bool proxy = false;  // false: DIRECT
  PacScheme scheme = PacScheme::http;
  std::string host;    // an IPv6 address without its brackets
  std::uint16_t port = 0;
  friend bool operator==(const PacEntry&, const PacEntry&) = default;
};

// PROXY and HTTP name an HTTP proxy (port 80 when none is given), HTTPS an https proxy (443),
// SOCKS and SOCKS4 a SOCKS4 proxy (1080), SOCKS5 a SOCKS5 proxy (1080), DIRECT no proxy; keywords
// are matched without regard to case. An entry with another keyword, without an address, or with
// a port that is not a number from 1 to 65535 is an `unusable` one, without host or port; empty
// pieces are skipped.
std::vector<PacEntry> parse_pac_result(std::string_view answer);

}  // namespace rorer_edazuri::browser_proxy::pac
