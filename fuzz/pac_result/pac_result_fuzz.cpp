// A proxy configuration script is untrusted and answers any text it likes: every answer must read
// into entries that keep their promises (a host without spaces, a port, a known scheme), and the
// entries must turn into a route list that is never empty, each proxy route with a port.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/browser_net/pac_resolution.h"
#include "app/browser_net/pac_result.h"

using namespace rorer_edazuri;
using namespace rorer_edazuri::browser_proxy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view answer(reinterpret_cast<const char*>(data), size);
  auto entries = pac::parse_pac_result(answer);
  pac::winhttp::ProxyResult result;
  for (const auto& entry : entries) {
    if (entry.proxy) {
      if (entry.host.empty() || entry.port == 0) std::abort();
      if (entry.host.find_first_of(" \t\r\n;") != std::string::npos) std::abort();
      auto scheme = static_cast<std::uint32_t>(entry.scheme);
      if (scheme != 1 && scheme != 2 && scheme != 4) std::abort();
    }
    result.entries.push_back({entry.proxy, false, pac::winhttp::to_wide(entry.host), static_cast<std::uint32_t>(entry.scheme),
                              entry.port});
  }
  auto routes = pac::winhttp::routes_from_proxy_result(result);
  if (routes.empty()) std::abort();
  for (const auto& route : routes) {
    const std::string* authority = nullptr;
    if (auto* http = std::get_if<HttpRoute>(&route)) authority = &http->authority;
    if (auto* socks = std::get_if<Socks4Route>(&route)) authority = &socks->authority;
    if (std::holds_alternative<Socks5Route>(route)) std::abort();
    if (authority && (authority->rfind(':') == std::string::npos || authority->back() == ':')) std::abort();
  }
  return 0;
}
