// A proxy configuration script is untrusted and answers any text it likes: every answer must read
// into entries that keep their promises (a usable entry has a host without spaces, a port and a
// known scheme; an unusable one neither), and the entries must turn into routes, each proxy route
// with a port. The list is empty only when the answer named proxies, none usable, and no DIRECT;
// an answer that names nothing goes direct.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/browser_net/pac/pac_resolution.h"
#include "app/browser_net/pac/pac_result.h"

using namespace rorer_edazuri;
using namespace rorer_edazuri::browser_proxy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view answer(reinterpret_cast<const char*>(data), size);
  auto entries = pac::parse_pac_result(answer);
  pac::service::ProxyResult result;
  bool direct = false;
  for (const auto& entry : entries) {
    auto scheme = static_cast<std::uint32_t>(entry.scheme);
    direct = direct || !entry.proxy;
    if (entry.proxy && entry.scheme != pac::PacScheme::unusable) {
      if (entry.host.empty() || entry.port == 0) std::abort();
      if (entry.host.find_first_of(" \t\r\n;") != std::string::npos) std::abort();
      if (scheme != 1 && scheme != 2 && scheme != 4 && scheme != 5) std::abort();
    }
    if (entry.scheme == pac::PacScheme::unusable && (!entry.host.empty() || entry.port != 0)) std::abort();
    result.entries.push_back({entry.proxy, false, pac::service::to_wide(entry.host), scheme, entry.port});
  }
  auto routes = pac::winhttp::routes_from_proxy_result(result);
  if (routes.empty() && (entries.empty() || direct)) std::abort();
  for (const auto& route : routes) {
    const std::string* authority = nullptr;
    if (auto* http = std::get_if<HttpRoute>(&route)) authority = &http->authority;
    if (auto* socks = std::get_if<Socks4Route>(&route)) authority = &socks->authority;
    if (auto* socks = std::get_if<Socks5Route>(&route)) authority = &socks->authority;
    if (authority && (authority->rfind(':') == std::string::npos || authority->back() == ':')) std::abort();
  }
  return 0;
}
