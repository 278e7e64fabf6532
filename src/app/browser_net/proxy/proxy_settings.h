#pragma once
// The user's proxy settings as one connection sees them: rule sets that name, for a URL's scheme
// and host, the upstream proxy to use, or none. Each set is built from five inputs (a proxy for
// all schemes, one for http, one for https, a no-proxy list and the CGI flag) by the rules below;
// where the inputs come from (environment, Internet settings) is the settings reader's business.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_address.h"

namespace rorer_edazuri::browser_proxy {

// One upstream proxy named by a setting such as "socks5h://user:pw@proxy.example:1080".
struct ProxyServer {
  std::string scheme;  // http, https, socks4, socks4a, socks5 or socks5h
  std::string host;    // as written: a name, a dotted IPv4 address, or an IPv6 address in brackets
  std::optional<std::uint16_t> port;
  // The user name and password before the at sign, percent-decoded; present when the setting
  // carried a user part.
  std::optional<std::string> username;
  std::optional<std::string> password;

  // "Basic " and the base64 of "user:password", for an http or https proxy with a user part.
  std::optional<std::string> basic_authorization() const;
};

// Reads one proxy setting. A value without a scheme names an HTTP proxy. Nothing for another
// scheme, or for a value that is not a URI with a host.
std::optional<ProxyServer> parse_proxy_value(std::string_view value);

// Built once when the settings change and copied to every connection: a copy shares what was
// parsed, so a long no-proxy list costs its parsing once, not once per connection.
class ProxyRuleSet {
 public:
  struct Inputs {
    std::string all;
    std::string http;
    std::string https;
    std::string no_proxy;  // entries separated by commas
    bool cgi = false;      // a CGI environment: the set names no proxy at all
  };

  ProxyRuleSet() = default;
  explicit ProxyRuleSet(const Inputs& inputs);

  // The proxy for a URL of `scheme` ("http" or "https") whose host is `host` (as a URL writes it,
  // an IPv6 address in brackets), or nothing: another scheme, an excluded host, no proxy set.
  std::optional<ProxyServer> proxy_for(std::string_view scheme, std::string_view host) const;

  struct Rules;

 private:
  bool excluded(std::string_view host) const;

  std::shared_ptr<const Rules> rules_;
};

// Where the user asked for automatic configuration (a script URL, detection, or both).
struct AutomaticProxySettings {
  // The proxy environment variables alone: when they name a proxy for a URL, the automatic
  // configuration is skipped for it and the rule sets decide.
  ProxyRuleSet environment_rules;
  // Names the placeholder kPacPlaceholder for every http(s) URL that NO_PROXY leaves alone: such
  // a URL asks the automatic configuration.
  ProxyRuleSet pac_rules;
  std::optional<std::string> auto_config_url;
  bool auto_detect = false;
};

// Lies in the reserved .invalid domain: it marks a hit of `pac_rules` and is never contacted.
inline constexpr std::string_view kPacPlaceholder = "http://pac.invalid";
// Stands in the rules for a proxy the desktop names but that cannot be used (its port is not one,
// its host holds a line break): the requests it would carry fail instead of going direct. Lies
// in the reserved .invalid domain and is never contacted.
inline constexpr std::string_view kUnusableProxyHost = "unusable-proxy.invalid";
inline constexpr std::string_view kUnusableProxy = "http://unusable-proxy.invalid";

// The settings of one connection, as they were when it was accepted.
struct SystemProxyConfig {
  // Consulted in order; the first that names a proxy decides.
  std::vector<ProxyRuleSet> rule_sets;
  std::optional<AutomaticProxySettings> automatic;

  // Whether the automatic configuration decides for a URL of `scheme` and `host` (when it answers
  // in time): it is present, no proxy environment variable names a proxy for the URL, and NO_PROXY
  // does not exclude the host. Otherwise the rule sets decide.
  bool consults_automatic(std::string_view scheme, std::string_view host) const;
};

}  // namespace rorer_edazuri::browser_proxy
