#include "app/browser_net/proxy/proxy_settings.h"

#include <array>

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

bool ends_with_ignore_case(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && base::equals_ignore_ascii_case(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace

std::optional<std::string> ProxyServer::basic_authorization() const {
  if (!username || (scheme != "http" && scheme != "https")) return std::nullopt;
  std::string pair = *username + ":" + password.value_or("");
  return "Basic " + base::base64_encode(base::as_bytes(pair));
}

std::optional<ProxyServer> parse_proxy_value(std::string_view value) {
  std::string text(base::trim(value));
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
    auto colon = info.find(':');
    server.username = base::percent_decode(info.substr(0, colon));
    server.password = colon == std::string_view::npos ? std::string() : base::percent_decode(info.substr(colon + 1));
  }
  return server;
}

ProxyRuleSet::ProxyRuleSet(const Inputs& inputs) : cgi_(inputs.cgi) {
  auto all = parse_proxy_value(inputs.all);
  // An empty or unusable scheme entry falls back to the all-schemes proxy.
  http_ = inputs.http.empty() ? all : parse_proxy_value(inputs.http);
  if (!http_) http_ = all;
  https_ = inputs.https.empty() ? all : parse_proxy_value(inputs.https);
  if (!https_) https_ = all;
  for (std::string_view entry : base::split(inputs.no_proxy, ',')) {
    entry = base::trim(entry);
    if (entry.empty()) continue;
    if (auto block = base::IpNetwork::parse(entry)) {
      address_rules_.push_back(*block);
    } else {
      name_rules_.push_back(base::ascii_lower(entry));
    }
  }
}

bool ProxyRuleSet::excluded(std::string_view host) const {
  host = without_brackets(host);
  if (auto address = base::IpAddress::parse(host)) {
    for (const auto& block : address_rules_) {
      if (block.contains(*address)) return true;
    }
    return false;
  }
  for (const auto& rule : name_rules_) {
    if (rule == "*" || base::equals_ignore_ascii_case(host, rule)) return true;
    if (rule.front() == '.') {
      if (base::equals_ignore_ascii_case(host, std::string_view(rule).substr(1)) || ends_with_ignore_case(host, rule)) {
        return true;
      }
    } else if (ends_with_ignore_case(host, "." + rule)) {
      return true;
    }
  }
  return false;
}

std::optional<ProxyServer> ProxyRuleSet::proxy_for(std::string_view scheme, std::string_view host) const {
  if (cgi_ || excluded(host)) return std::nullopt;
  if (scheme == "http") return http_;
  if (scheme == "https") return https_;
  return std::nullopt;
}

bool SystemProxyConfig::consults_automatic(std::string_view scheme, std::string_view host) const {
  if (!automatic) return false;
  if (automatic->environment_rules.proxy_for(scheme, host)) return false;
  return automatic->pac_rules.proxy_for(scheme, host).has_value();
}

}  // namespace rorer_edazuri::browser_proxy
