/*
 * Turns a request head and the user's proxy settings into routes the proxy can dial. The head is
 * first reduced to a scheme and host, which each rule set is asked about in turn, or to a URL for
 * the configuration script. Settings and script entries both end in the same conversion from a
 * server to a route, so the two follow one rule on which kinds are usable. Nothing here keeps
 * state or does network I/O.
 */
#include "app/browser_net/proxy/proxy_route.h"

#include <fmt/format.h>

#include "app/browser_net/proxy/proxy_limits.h"
#include "base/ip_address.h"
#include "base/log.h"
#include "base/url.h"

namespace rorer_edazuri::browser_proxy {

namespace {

constexpr std::string_view kLogTarget = "rorer_edazuri::browser_proxy";

std::string authority_of(const ProxyServer& server, std::uint16_t default_port) {
  return fmt::format("{}:{}", server.host, server.port.value_or(default_port));
}

// A Proxy-Authorization value goes into a header line as it is, so it must hold nothing that
// could end or break that line.
bool fits_header_line(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

}  // namespace

std::string_view route_scheme(const ProxyRequestHead& head) {
  if (!head.is_connect()) return "http";
  return head.plain_tunnel ? "http" : "https";
}

std::string route_url(const ProxyRequestHead& head) {
  if (!head.is_connect() && head.url) return head.url->href();
  // The host already carries brackets when it is IPv6, so joining it to the port stays
  // unambiguous.
  return fmt::format("{}://{}:{}/", route_scheme(head), head.host, head.port);
}

std::string pac_url(const ProxyRequestHead& head) {
  std::string text = route_url(head);
  auto parsed = base::Url::parse(text);
  return parsed ? parsed->href() : text;
}

std::optional<ProxyRoute> route_for_server(const ProxyServer& server) {
  // Tested before the scheme, since the marker host would otherwise be built into an authority and
  // dialled.
  if (server.host == kUnusableProxyHost) {
    log::info(kLogTarget, "browser proxy can't use the proxy the desktop's settings name: its port or host is not one "
                          "a connection can use");
    return std::nullopt;
  }
  if (server.scheme == "http") {
    HttpRoute route{authority_of(server, kDefaultHttpProxyPort), std::nullopt};
    auto authorization = server.basic_authorization();
    // A value that does not fit is dropped, and the route is still used, without authorization.
    if (authorization && fits_header_line(*authorization)) route.authorization = std::move(authorization);
    return route;
  }
  if (server.scheme == "socks5" || server.scheme == "socks5h") {
    Socks5Route route{authority_of(server, kDefaultSocksProxyPort), std::nullopt};
    if (server.username) route.credentials = SocksCredentials{*server.username, server.password.value_or("")};
    return route;
  }
  if (server.scheme == "socks4" || server.scheme == "socks4a") {
    return Socks4Route{authority_of(server, kDefaultSocksProxyPort)};
  }
  log::info(kLogTarget, "browser proxy can't chain to a {} proxy",
            server.scheme.empty() ? std::string("None") : fmt::format("Some(\"{}\")", server.scheme));
  return std::nullopt;
}

std::optional<ProxyRoute> route_for_pac_entry(pac::PacScheme scheme, std::string_view host, std::uint16_t port) {
  ProxyServer server;
  switch (scheme) {
    case pac::PacScheme::http: server.scheme = "http"; break;
    // Passed on although it can't be chained to, so that the refusal is logged in one place.
    case pac::PacScheme::https: server.scheme = "https"; break;
    case pac::PacScheme::socks: server.scheme = "socks4"; break;
    case pac::PacScheme::socks5: server.scheme = "socks5"; break;
    case pac::PacScheme::unusable: return std::nullopt;
  }
  if (host.empty() || server.scheme.empty()) return std::nullopt;
  // "2001:db8::1" with port 1080 becomes "[2001:db8::1]:1080"; unbracketed, the port would read as
  // part of the address.
  server.host = base::IpAddress::parse_ipv6(host) ? fmt::format("[{}]", host) : std::string(host);
  server.port = port;
  return route_for_server(server);
}

std::vector<ProxyRoute> routes_from_rule_sets(const SystemProxyConfig& settings, const ProxyRequestHead& head) {
  for (const auto& rules : settings.rule_sets) {
    auto server = rules.proxy_for(route_scheme(head), head.host);
    if (!server) continue;
    auto route = route_for_server(*server);
    // An empty list, unlike a DirectRoute, leaves the request no way out; later rule sets are not
    // tried.
    if (!route) return {};
    return {std::move(*route)};
  }
  return {DirectRoute{}};
}

}  // namespace rorer_edazuri::browser_proxy
