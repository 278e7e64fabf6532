/*
 * Sorts addresses by scheme first and host second, working from the URL's own text: no name is
 * resolved here. The two open questions build on shared helpers: is_web_target asks
 * opens_without_grant for public pages and loopback_origin for loopback ones.
 * check_not_own_address starts from that same loopback origin and then looks at its port.
 */
#include "app/browser/address_policy.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/text.h"

namespace rorer_edazuri::browser_webview {

namespace {

constexpr std::array<std::string_view, 8> kLocalSuffixes = {
    "localhost", "local", "internal", "lan", "home", "home.arpa", "corp", "intranet"};

bool is_web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

bool is_local_scheme(std::string_view scheme) { return scheme == "about" || scheme == "data" || scheme == "blob"; }

bool is_local_name(std::string_view name) {
  while (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty()) return true;
  const std::string lower = base::ascii_lower(name);
  // A single label such as "router" can only be a name of the local network.
  if (lower.find('.') == std::string::npos) return true;
  for (std::string_view suffix : kLocalSuffixes) {
    if (lower == suffix) return true;
    // The dot before the suffix makes it match whole labels: "printer.lan" is local, "my.plan" is
    // not. The size test comes first so that the index cannot wrap below zero.
    if (lower.size() > suffix.size() && lower.ends_with(suffix) && lower[lower.size() - suffix.size() - 1] == '.') {
      return true;
    }
  }
  if (auto address = base::IpAddress::parse(lower)) return browser_webview::is_non_public_ip(*address);
  return false;
}

}  // namespace

std::optional<base::UrlOrigin> loopback_origin(const base::Url& url) {
  const auto& host = url.host();
  if (!host) return std::nullopt;
  bool loopback = false;
  switch (host->kind()) {
    case base::UrlHost::Kind::Ipv4: loopback = host->ip().v4_value() >> 24 == 127; break;
    case base::UrlHost::Kind::Ipv6: loopback = host->ip() == base::IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 1}); break;
    case base::UrlHost::Kind::Domain: loopback = host->name() == "localhost"; break;
    default: break;
  }
  if (!loopback || !is_web_scheme(url.scheme())) return std::nullopt;
  return url.origin();
}

base::Result<std::optional<base::UrlOrigin>> check_not_own_address(const base::Url& url,
                                                                    std::span<const std::uint16_t> own_ports) {
  auto origin = loopback_origin(url);
  if (!origin) return std::optional<base::UrlOrigin>{};
  // On localhost, port 8890 lies in the fixed range and is refused, while 3000 comes back as an
  // origin unless `own_ports` lists it.
  const std::uint16_t port = origin->effective_port().value_or(0);
  const bool own = port >= kFirstAutomaticPort || (port >= kFirstFixedBackendPort && port <= kLastFixedBackendPort) ||
                   std::find(own_ports.begin(), own_ports.end(), port) != own_ports.end();
  if (own) return base::err(std::string(kOwnAddressError));
  return origin;
}

bool is_non_public_ip(const base::IpAddress& address) { return base::is_non_public_ip(address); }

bool is_local_host_name(const base::UrlHost& host) {
  if (host.is_address()) return browser_webview::is_non_public_ip(host.ip());
  return is_local_name(host.name());
}

bool opens_without_grant(const base::Url& url) {
  if (is_local_scheme(url.scheme())) return true;
  if (!is_web_scheme(url.scheme()) || !url.host()) return false;
  return !is_local_host_name(*url.host());
}

bool is_web_target(const base::Url& url, bool allow_loopback) {
  // Must come first: opens_without_grant also accepts "about", "data" and "blob", which are no web
  // targets.
  if (!is_web_scheme(url.scheme())) return false;
  if (opens_without_grant(url)) return true;
  return allow_loopback && loopback_origin(url).has_value();
}

bool allowed_in_granted_tab(const base::Url& url, const base::UrlOrigin& granted) {
  return is_local_scheme(url.scheme()) || url.origin() == granted;
}

}  // namespace rorer_edazuri::browser_webview
