#pragma once
// The ways a browser request can leave the machine, and the choice among them made from the
// user's proxy settings: through an HTTP proxy, a SOCKS5 or SOCKS4 proxy, or directly.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/browser_net/pac/pac_result.h"
#include "app/browser_net/proxy/proxy_head.h"
#include "app/browser_net/proxy/proxy_settings.h"

namespace rorer_edazuri::browser_proxy {

// `authority` is the proxy's host and port as text: "proxy.example:3128", "10.0.0.1:80",
// "[2001:db8::1]:1080". Every route that is dialled carries a port.
struct HttpRoute {
  std::string authority;
  // The whole value of a Proxy-Authorization header, or none.
  std::optional<std::string> authorization;
};
struct SocksCredentials {
  std::string username;
  std::string password;
};
struct Socks5Route {
  std::string authority;
  std::optional<SocksCredentials> credentials;
};
struct Socks4Route {
  std::string authority;
};
struct DirectRoute {};

using ProxyRoute = std::variant<HttpRoute, Socks5Route, Socks4Route, DirectRoute>;

// The URL a request is routed by: the plain request's own URL, or for a CONNECT "https://" (or
// "http://" for a tunnel that carries plain HTTP) with the host, the port and "/".
std::string route_url(const ProxyRequestHead& head);
// That URL as the automatic configuration is given it: parsed and written out again as browsers
// do (a default port disappears), or as it is when it does not parse.
std::string pac_url(const ProxyRequestHead& head);
// The scheme of that URL: "http" or "https".
std::string_view route_scheme(const ProxyRequestHead& head);

// One rule holds for every proxy the user's settings or their configuration script name: a kind
// the shell can speak (http, SOCKS5, SOCKS4) is used, a kind it cannot (an https proxy, an entry it
// cannot read) is logged and passed over, and a choice left with no way out fails the request.
// Nothing the user did not choose sends it direct: that takes their own DIRECT, or no proxy named.

// The routes the rule sets give a request: the first set that names a proxy decides, and with
// none the request goes direct. A proxy the shell cannot chain to gives no route at all.
std::vector<ProxyRoute> routes_from_rule_sets(const SystemProxyConfig& settings, const ProxyRequestHead& head);

// The route one proxy server gives, or nothing (logged) for a scheme the shell cannot chain to.
std::optional<ProxyRoute> route_for_server(const ProxyServer& server);

// The route of a proxy entry of the configuration script's answer (its host an IPv6 address
// without brackets), or nothing for an unusable entry or an empty host; an https proxy is logged
// as one from the settings is.
std::optional<ProxyRoute> route_for_pac_entry(pac::PacScheme scheme, std::string_view host, std::uint16_t port);

}  // namespace rorer_edazuri::browser_proxy
