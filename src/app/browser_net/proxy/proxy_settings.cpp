/*
 * Parses proxy strings and a no-proxy list into rules once, then answers for a scheme and host
 * which upstream proxy applies, if one does. The ProxyRuleSet constructor does the parsing and
 * leaves the result behind a pointer to const, so copies can be asked side by side without a lock.
 * A lookup tests the exclusions first and only then picks the entry of the scheme. The choice for
 * automatic configuration is made by asking two such sets in turn.
 */
#include "app/browser_net/proxy/proxy_settings.h"

#include <array>
#include <unordered_set>

#include "base/crypto.h"
#include "base/text.h"
#include "base/url.h"

namespace rorer_edazuri::browser_proxy {

namespace {

constexpr std::array<std::string_view, 6> kProxySchemes = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};

std::string_view without_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

struct ProxyRuleSet::Rules {
  std::optional<ProxyServer> http;
  std::optional<ProxyServer> https;
  std::vector<base::IpNetwork> address_rules;
  // The names of the no-proxy list in lower case without their leading dot: each excludes itself
  // and every name that ends in a dot and it ("example.com" and ".example.com" both exclude
  // "example.com" and "www.example.com"). A set, so that a list of any length costs a request
  // one look-up per label of its host.
  std::unordered_set<std::string> names;
  bool every_host = false;  // "*"
  bool cgi = false;
};

std::optional<std::string> ProxyServer::basic_authorization() const {
  // The header belongs to HTTP alone, so a SOCKS proxy gets none even with a user name. A user
  // without a password is encoded as "user:".
  if (!username || (scheme != "http" && scheme != "https")) return std::nullopt;
  std::string pair = *username + ":" + password.value_or("");
  return "Basic " + base::base64_encode(base::as_bytes(pair));
}

std::optional<ProxyServer> parse_proxy_value(std::string_view value) {
  std::string text(base::trim(value));
  // Has to come before parsing: in "proxy.example:8080" the name could otherwise be taken for the
  // scheme.
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto uri = base::parse_uri(text);
  if (!uri || !uri->has_authority || uri->host.empty()) return std::nullopt;
  ProxyServer server;
  server.scheme = base::ascii_lower(uri->scheme);
  bool known = false;
  for (auto scheme : kProxySchemes) known = known || server.scheme == scheme;
  if (!known) return std::nullopt;
  server.host = std::string(uri->host);
  server.port = uri->port;
  if (uri->userinfo) {
    std::string_view info = *uri->userinfo;
    // The first colon divides, so a password may hold more of them: "user:p:w" gives "user" and
    // "p:w". Decoding follows the split, which keeps a "%3A" in the name from dividing it.
    auto colon = info.find(':');
    server.username = base::percent_decode(info.substr(0, colon));
    server.password = colon == std::string_view::npos ? std::string() : base::percent_decode(info.substr(colon + 1));
  }
  return server;
}

ProxyRuleSet::ProxyRuleSet(const Inputs& inputs) {
  auto rules = std::make_shared<Rules>();
  rules->cgi = inputs.cgi;
  auto all = parse_proxy_value(inputs.all);
  // An empty or unusable scheme entry falls back to the all-schemes proxy.
  rules->http = inputs.http.empty() ? all : parse_proxy_value(inputs.http);
  if (!rules->http) rules->http = all;
  rules->https = inputs.https.empty() ? all : parse_proxy_value(inputs.https);
  if (!rules->https) rules->https = all;
  for (std::string_view entry : base::split(inputs.no_proxy, ',')) {
    entry = base::trim(entry);
    if (entry.empty()) continue;
    // Tried before the names, because an address or network entry is compared by value and not as
    // text.
    if (auto block = base::IpNetwork::parse(entry)) {
      rules->address_rules.push_back(*block);
    } else if (entry == "*") {
      rules->every_host = true;
    } else {
      if (entry.front() == '.') entry.remove_prefix(1);
      rules->names.insert(base::ascii_lower(entry));
    }
  }
  rules_ = std::move(rules);
}

bool ProxyRuleSet::excluded(std::string_view host) const {
  host = without_brackets(host);
  // An address host is judged by the address rules alone; "*" and the names are for hosts that are
  // not addresses.
  if (auto address = base::IpAddress::parse(host)) {
    for (const auto& block : rules_->address_rules) {
      if (block.contains(*address)) return true;
    }
    return false;
  }
  if (rules_->every_host) return true;
  if (rules_->names.empty()) return false;
  // The host itself, then what follows each of its dots.
  const std::string lower = base::ascii_lower(host);
  if (rules_->names.contains(lower)) return true;
  for (auto dot = lower.find('.'); dot != std::string::npos; dot = lower.find('.', dot + 1)) {
    if (rules_->names.contains(lower.substr(dot + 1))) return true;
  }
  return false;
}

std::optional<ProxyServer> ProxyRuleSet::proxy_for(std::string_view scheme, std::string_view host) const {
  // A default-built set has no rules and names no proxy; that test must stay first, since
  // excluded() dereferences the pointer.
  if (!rules_ || rules_->cgi || excluded(host)) return std::nullopt;
  if (scheme == "http") return rules_->http;
  if (scheme == "https") return rules_->https;
  return std::nullopt;
}

bool SystemProxyConfig::consults_automatic(std::string_view scheme, std::string_view host) const {
  if (!automatic) return false;
  if (automatic->environment_rules.proxy_for(scheme, host)) return false;
  return automatic->pac_rules.proxy_for(scheme, host).has_value();
}

}  // namespace rorer_edazuri::browser_proxy
