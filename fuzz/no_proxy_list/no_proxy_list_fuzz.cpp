// NO_PROXY and ProxyOverride come from the user's environment and settings, and hosts from pages:
// any list and any host must give an answer, never a crash. The input is a list, a line break and
// a host. A host written exactly as one of the list's names is always excluded, an address is
// never excluded by a name, and "*" excludes every name.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/browser_net/proxy/proxy_settings.h"
#include "app/browser_net/proxy/proxy_settings_reader.h"
#include "base/ip_address.h"
#include "base/text.h"

using namespace rorer_edazuri;
using namespace rorer_edazuri::browser_proxy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto line = input.find('\n');
  std::string_view list = input.substr(0, line);
  std::string_view host = line == std::string_view::npos ? std::string_view() : input.substr(line + 1);

  // The override form converts to a list without its separators or wildcard prefixes.
  auto converted = no_proxy_from_override(list);
  if (converted.find(';') != std::string::npos || converted.find("*.") != std::string::npos) std::abort();

  for (const auto& no_proxy : {std::string(list), converted}) {
    ProxyRuleSet rules(ProxyRuleSet::Inputs{.all = "proxy.example:3128", .no_proxy = no_proxy});
    bool excluded = !rules.proxy_for("http", host).has_value();
    if (host.empty() || host.find_first_of("[]") != std::string_view::npos) continue;
    const bool address = base::IpAddress::parse(host).has_value();
    bool named = false;
    bool star = false;
    for (std::string_view entry : base::split(no_proxy, ',')) {
      entry = base::trim(entry);
      named = named || (!entry.empty() && base::equals_ignore_ascii_case(entry, host) && !base::IpNetwork::parse(entry));
      star = star || entry == "*";
    }
    if (!address && (named || star) && !excluded) std::abort();
    if (address && excluded) {
      // Only an address rule excludes an address: the same list without its names agrees.
      std::string addresses_only;
      for (std::string_view entry : base::split(no_proxy, ',')) {
        if (base::IpNetwork::parse(base::trim(entry))) addresses_only += std::string(entry) + ",";
      }
      ProxyRuleSet by_address(ProxyRuleSet::Inputs{.all = "proxy.example:3128", .no_proxy = addresses_only});
      if (by_address.proxy_for("http", host).has_value()) std::abort();
    }
  }
  return 0;
}
