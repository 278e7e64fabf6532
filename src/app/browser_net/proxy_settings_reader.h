#pragma once
// Reads the user's proxy settings for one connection: the Internet Settings key of the registry
// stand-in (a fixed proxy with its exceptions, and the automatic configuration: a script URL and
// the detection switch) together with the proxy environment variables.
//
// Nothing the reader finds is kept between connections except the parsed key itself, and only
// while the store file is the same one: every connection checks the file's identity and time, and a
// change made while the shell runs applies to the next connection. The store is rewritten by
// replacing the file, so every change gives it a new identity.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/browser_net/proxy_environment.h"
#include "app/browser_net/proxy_options.h"
#include "app/browser_net/proxy_settings.h"
#include "platform/registry.h"

namespace rorer_edazuri::browser_proxy {

// The key that holds the user's proxy settings.
inline constexpr std::string_view kInternetSettingsKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// The value of `scheme`'s entry in a ProxyServer text of "scheme=value" pieces separated by ";"
// (keys trimmed and compared without ASCII case, so "http" never matches "https"), or empty text.
std::string proxy_server_entry(std::string_view proxy_server, std::string_view scheme);

// A ProxyOverride text ("*.intra.example; <local>") as a no-proxy list: the pieces trimmed and
// joined with ",", then every "*." removed. Only that pattern is converted; "<local>" passes as a
// name that matches nothing.
std::string no_proxy_from_override(std::string_view proxy_override);

struct ProxySettingsSources {
  // The folder of the registry store; nothing when the user's cannot be found (the settings then
  // come from the environment alone).
  std::optional<std::filesystem::path> registry_folder;
  EnvironmentReader environment;
};

// The user's store and the process's environment.
ProxySettingsSources user_proxy_settings_sources();

class ProxySettingsReader {
 public:
  explicit ProxySettingsReader(ProxySettingsSources sources);

  // The settings as they are now. Never fails: a source that cannot be read counts as empty.
  // Safe to call from many connections at once.
  SystemProxyConfig read();

 private:
  struct StoreIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t mtime_ms = 0;
    std::uint64_t size = 0;
    bool operator==(const StoreIdentity&) const = default;
  };
  std::optional<StoreIdentity> store_identity() const;
  // The Internet Settings key's values; nothing when the key or the store cannot be read.
  std::optional<platform::RegistryKeyValues> internet_settings();

  ProxySettingsSources sources_;
  std::shared_ptr<platform::Registry> registry_;
  std::mutex mutex_;
  std::optional<StoreIdentity> cached_identity_;
  std::optional<platform::RegistryKeyValues> cached_values_;
};

// The user's settings read once, without the cache.
SystemProxyConfig read_system_proxy_config();
// The user's settings for every connection, through one reader (and its cache).
SettingsSource user_settings_source();

}  // namespace rorer_edazuri::browser_proxy
