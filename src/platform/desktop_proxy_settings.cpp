#include "platform/desktop_proxy_settings.h"

#include <cstdlib>
#include <map>

#include "base/text.h"
#include "platform/desktop_entry.h"
#include "platform/file_facts.h"
#include "platform/known_folders.h"

namespace rorer_edazuri::platform {

namespace {

constexpr std::string_view kKdeProxyGroup = "Proxy Settings";
// A kioslaverc is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kKioslavercLimit = 256 * 1024;
constexpr std::uint16_t kDefaultHttpPort = 80;
constexpr std::uint16_t kDefaultSocksPort = 1080;

// The keys of every [Proxy Settings] group, later lines winning, as KDE's configuration reads
// them. A key's option markers ("[$e]", "[$i]") are dropped; its value is taken as written.
std::optional<std::map<std::string, std::string>> proxy_group(std::string_view text) {
  std::map<std::string, std::string> keys;
  bool found = false;
  bool inside = false;
  for (std::string_view line : base::split(text, '\n')) {
    line = base::trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      auto close = line.find(']');
      inside = close != std::string_view::npos && line.substr(1, close - 1) == kKdeProxyGroup;
      found = found || inside;
      continue;
    }
    if (!inside) continue;
    auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = base::trim(line.substr(0, equals));
    if (auto marker = key.find("[$"); marker != std::string_view::npos) key = base::trim(key.substr(0, marker));
    keys[std::string(key)] = unescape_key_file_value(base::trim(line.substr(equals + 1)));
  }
  if (!found) return std::nullopt;
  return keys;
}

// A port as a settings file writes it; nothing when it is not a number from 0 to 65535.
std::optional<std::int64_t> port_number(std::string_view text) {
  auto value = base::parse_u64(text);
  if (!value || *value > 65535) return std::nullopt;
  return static_cast<std::int64_t>(*value);
}

// "http://host 8080", "http://host:8080", "host:8080", "host 8080", "socks://[::1]:1080". A
// value without a port takes the kind's usual one; a host with a port that is not a number, or an
// IPv6 address whose brackets do not close or are followed by anything but a colon and the port,
// names a proxy that cannot be used.
std::optional<DesktopProxy> kde_proxy(std::string_view value, std::uint16_t default_port) {
  value = base::trim(value);
  if (auto scheme = value.find("://"); scheme != std::string_view::npos) value = value.substr(scheme + 3);
  // A trailing slash comes with a value written as a URL, after the port or the host.
  while (!value.empty() && value.back() == '/') value.remove_suffix(1);
  std::string_view host = value;
  std::string_view port;
  if (auto space = value.find_first_of(" \t"); space != std::string_view::npos) {
    host = value.substr(0, space);
    port = base::trim(value.substr(space));
  } else if (!value.empty() && value.front() == '[') {
    auto close = value.find(']');
    const bool port_follows = close != std::string_view::npos && close + 1 < value.size();
    if (close == std::string_view::npos || (port_follows && value[close + 1] != ':')) {
      return named_desktop_proxy(std::string(value), std::nullopt);
    }
    host = value.substr(0, close + 1);
    if (port_follows) port = value.substr(close + 2);
  } else if (auto colon = value.rfind(':');
             colon != std::string_view::npos && value.find(':') == colon) {  // one colon: host and port
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
  }
  while (!port.empty() && port.back() == '/') port.remove_suffix(1);
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  return named_desktop_proxy(std::string(host), port.empty() ? std::optional<std::int64_t>(default_port) : port_number(port));
}

class KdeProxySettings final : public DesktopProxySettingsReader {
 public:
  explicit KdeProxySettings(std::filesystem::path file) : file_(std::move(file)) {}
  std::optional<DesktopProxySettings> read() override {
    auto text = read_small_file(file_, kKioslavercLimit);
    if (!text) return std::nullopt;
    return parse_kioslaverc(*text);
  }

 private:
  std::filesystem::path file_;
};

}  // namespace

std::optional<DesktopProxy> named_desktop_proxy(std::string host, std::optional<std::int64_t> port) {
  if (host.empty()) return std::nullopt;
  DesktopProxy proxy;
  proxy.usable = port && *port > 0 && *port <= 65535;
  proxy.port = proxy.usable ? static_cast<std::uint16_t>(*port) : 0;
  for (unsigned char c : host) {
    if (c < 0x20 || c == 0x7f) proxy.usable = false;
  }
  proxy.host = std::move(host);
  return proxy;
}

std::optional<DesktopProxySettings> parse_kioslaverc(std::string_view text) {
  auto keys = proxy_group(text);
  if (!keys) return std::nullopt;
  auto value = [&keys](const std::string& key) {
    auto it = keys->find(key);
    return it == keys->end() ? std::string() : it->second;
  };
  DesktopProxySettings settings;
  const std::string type = value("ProxyType");
  if (type == "1") {
    settings.mode = DesktopProxySettings::Mode::manual;
    settings.http = kde_proxy(value("httpProxy"), kDefaultHttpPort);
    settings.https = kde_proxy(value("httpsProxy"), kDefaultHttpPort);
    settings.socks = kde_proxy(value("socksProxy"), kDefaultSocksPort);
    const bool reversed = base::equals_ignore_ascii_case(value("ReversedException"), "true");
    if (!reversed) {
      const std::string ignore = value("NoProxyFor");
      for (std::string_view entry : base::split(ignore, ',')) {
        entry = base::trim(entry);
        if (!entry.empty()) settings.ignore_hosts.emplace_back(entry);
      }
    }
  } else if (type == "2") {
    settings.mode = DesktopProxySettings::Mode::automatic;
    settings.autoconfig_url = std::string(base::trim(value("Proxy Config Script")));
  } else if (type == "3") {
    settings.mode = DesktopProxySettings::Mode::automatic;
  }
  return settings;
}

std::shared_ptr<DesktopProxySettingsReader> kde_proxy_settings(std::filesystem::path kioslaverc) {
  return std::make_shared<KdeProxySettings>(std::move(kioslaverc));
}

bool names_kde(std::string_view current_desktop) {
  for (std::string_view name : base::split(current_desktop, ':')) {
    if (base::equals_ignore_ascii_case(base::trim(name), "KDE")) return true;
  }
  return false;
}

std::shared_ptr<DesktopProxySettingsReader> user_desktop_proxy_settings() {
  // The desktop is named in the session's environment, which stays as it is for the whole run.
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");  // NOLINT(concurrency-mt-unsafe)
  if (desktop && names_kde(desktop)) {
    if (auto config = known_folder(KnownFolder::config)) return kde_proxy_settings(*config / "kioslaverc");
  }
  return gnome_proxy_settings();
}

}  // namespace rorer_edazuri::platform
