#pragma once
// Reads the user's proxy settings for one connection: the desktop's Internet settings (a fixed
// proxy with its exceptions, and the automatic configuration: a script URL or detection) together
// with the proxy environment variables.
//
// The desktop's settings are read anew for every connection, so a change made in the desktop's
// settings panel while the shell runs applies to the next connection; the rule sets built from
// them are kept until the settings or the environment change.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/browser_net/proxy/proxy_environment.h"
#include "app/browser_net/proxy/proxy_options.h"
#include "app/browser_net/proxy/proxy_settings.h"
#include "platform/desktop_proxy_settings.h"

namespace rorer_edazuri::browser_proxy {

// The user's Internet settings in the form the rules read them, whatever desktop gave them: the
// fixed proxy's switch, its server text ("host:port" for every scheme, or "scheme=value" entries
// separated by ";") and its exceptions (";"-separated), and the automatic configuration.
struct InternetSettings {
  bool proxy_enable = false;
  std::string proxy_server;
  std::string proxy_override;
  // Present (even empty) when the user gave a script URL.
  std::optional<std::string> auto_config_url;
  bool auto_detect = false;
  friend bool operator==(const InternetSettings&, const InternetSettings&) = default;
};

// The desktop's settings in that form. Manual mode with a proxy for any kind switches the fixed
// proxy on, with per-scheme entries: http URLs use the http proxy, else the SOCKS one; https URLs
// the https proxy, else what http URLs use (the desktop's own rules). The entries are proxy URLs
// ("http://user:password@proxy.example:3128", "socks5://[::1]:1080"), so a host the user typed
// that cannot be one still names a proxy, which then cannot be reached, never none; so does one
// the desktop gives an unusable port (kUnusableProxy). The ignored
// hosts are the exceptions. Automatic mode gives the script URL, or detection when it is empty.
InternetSettings internet_settings_from_desktop(const platform::DesktopProxySettings& desktop);

// The value of `scheme`'s entry in a ProxyServer text of "scheme=value" pieces separated by ";"
// (keys trimmed and compared without ASCII case, so "http" never matches "https"), or empty text.
std::string proxy_server_entry(std::string_view proxy_server, std::string_view scheme);

// A ProxyOverride text ("*.intra.example; <local>") as a no-proxy list: the pieces trimmed and
// joined with ",", then every "*." removed (also one that the removal itself brings together).
// Only that pattern is converted; "<local>" passes as a name that matches nothing.
std::string no_proxy_from_override(std::string_view proxy_override);

// The rule sets and the automatic configuration of one connection, from the desktop's Internet
// settings (none: the desktop names no proxy) and the environment.
SystemProxyConfig proxy_config_from(const std::optional<InternetSettings>& settings, const ProxyEnvironment& env);

// The desktop's settings reader as the application holds it, a managed state: tests put a reader
// of their own in its place while the application runs.
class DesktopProxySettingsState final : public platform::DesktopProxySettingsReader {
 public:
  explicit DesktopProxySettingsState(std::shared_ptr<platform::DesktopProxySettingsReader> reader)
      : reader_(std::move(reader)) {}

  std::optional<platform::DesktopProxySettings> read() override;
  void replace(std::shared_ptr<platform::DesktopProxySettingsReader> reader);

 private:
  std::mutex mutex_;
  std::shared_ptr<platform::DesktopProxySettingsReader> reader_;
};

struct ProxySettingsSources {
  // The desktop's settings; none: the environment alone.
  std::shared_ptr<platform::DesktopProxySettingsReader> desktop;
  // The process's environment when empty.
  EnvironmentReader environment;
};

class ProxySettingsReader {
 public:
  explicit ProxySettingsReader(ProxySettingsSources sources);

  // The settings as they are now. Never fails: a source that cannot be read counts as empty.
  // Safe to call from many connections at once.
  SystemProxyConfig read() const;

 private:
  // What the last settings were built from, and what was built: the desktop's settings and every
  // environment variable the building asked for, with its value.
  struct Built {
    std::optional<platform::DesktopProxySettings> desktop;
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    SystemProxyConfig config;
  };
  bool still_current(const Built& built, const std::optional<platform::DesktopProxySettings>& desktop) const;

  ProxySettingsSources sources_;
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const Built> last_;
};

// The user's desktop's settings read once, with the process's environment.
SystemProxyConfig read_system_proxy_config();
// The settings for every connection, from `desktop` (the application's managed state) and the
// process's environment.
SettingsSource user_settings_source(std::shared_ptr<platform::DesktopProxySettingsReader> desktop);

}  // namespace rorer_edazuri::browser_proxy
