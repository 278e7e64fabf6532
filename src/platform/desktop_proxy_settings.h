#pragma once
// The proxy settings of the user's desktop, the ones its own network settings panel writes and its
// other programs follow: no proxy, fixed proxies per kind with hosts that bypass them, or automatic
// configuration from a script URL (or by detection when no URL is given).
//
// GNOME keeps them in the settings schema "org.gnome.system.proxy" (read through GSettings, so the
// desktop's own store is what is read); KDE in the [Proxy Settings] group of its "kioslaverc".
// Every read gives the settings as they are at that moment.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rorer_edazuri::platform {

// One proxy the desktop names: every proxy given a host is named.
struct DesktopProxy {
  std::string host;  // as the user gave it; an IPv6 address may come with or without brackets
  std::uint16_t port = 0;
  // The credentials the desktop keeps for this proxy, when it keeps any.
  std::optional<std::string> username;
  std::optional<std::string> password;
  // False when the port is not one a connection can use (0, out of range, not a number) or the
  // host holds a control character (an escaped line break): the user named a proxy that cannot
  // be reached, which is not the same as naming none.
  bool usable = true;
  friend bool operator==(const DesktopProxy&, const DesktopProxy&) = default;
};

// The proxy a setting names with `host` and `port` (nothing when the port could not be read as a
// number); nothing when the host is empty, as the desktop names no proxy then.
std::optional<DesktopProxy> named_desktop_proxy(std::string host, std::optional<std::int64_t> port);

struct DesktopProxySettings {
  enum class Mode { none, manual, automatic };
  Mode mode = Mode::none;
  // Manual mode: the proxy for http URLs, the proxy for https URLs (an HTTP proxy that is asked to
  // CONNECT, not one spoken to over TLS), and a SOCKS proxy. The desktop's own rules for which
  // serves what are the reader's caller's.
  std::optional<DesktopProxy> http;
  std::optional<DesktopProxy> https;
  std::optional<DesktopProxy> socks;
  // Manual mode: hosts reached without a proxy, as the desktop writes them ("localhost",
  // "*.example.com", ".example.com", "10.0.0.0/8", "::1").
  std::vector<std::string> ignore_hosts;
  // Automatic mode: the configuration script's URL; empty asks for detection.
  std::string autoconfig_url;
  friend bool operator==(const DesktopProxySettings&, const DesktopProxySettings&) = default;
};

class DesktopProxySettingsReader {
 public:
  virtual ~DesktopProxySettingsReader() = default;
  // The settings now; nothing when the desktop keeps none that can be read (no schema installed,
  // no file). Safe to call from many threads at once.
  virtual std::optional<DesktopProxySettings> read() = 0;
};

struct GnomeProxySettingsOptions {
  // A folder of compiled schemas to find the proxy schema in; none: the system's schemas.
  std::optional<std::filesystem::path> schema_dir;
  // A settings key file to read instead of the desktop's own store, as it is at each read.
  std::optional<std::filesystem::path> keyfile;
};

// GNOME's settings through GSettings. A system without the schema has no settings to read.
std::shared_ptr<DesktopProxySettingsReader> gnome_proxy_settings(GnomeProxySettingsOptions options = {});

// The [Proxy Settings] group of a kioslaverc text: ProxyType 1 is manual (httpProxy, httpsProxy,
// socksProxy as "scheme://host:port" or "scheme://host port"; NoProxyFor), 2 a script URL (Proxy
// Config Script), 3 detection. 0 is no proxy, and so is 4, where KDE itself follows the proxy
// environment variables, which apply here in any case. With ReversedException set, NoProxyFor
// lists the only hosts that use the proxy; that has no form here, so every host uses it and the
// list is dropped: no host leaves by a way the user did not name. Nothing when the text has no
// such group.
std::optional<DesktopProxySettings> parse_kioslaverc(std::string_view text);

// KDE's settings from the file at `kioslaverc`, read anew each time.
std::shared_ptr<DesktopProxySettingsReader> kde_proxy_settings(std::filesystem::path kioslaverc);

// Whether XDG_CURRENT_DESKTOP's value (desktop names separated by colons) names KDE.
bool names_kde(std::string_view current_desktop);

// The reader for the user's desktop: KDE's file in the user's configuration folder where KDE is
// the desktop, GNOME's settings everywhere else.
std::shared_ptr<DesktopProxySettingsReader> user_desktop_proxy_settings();

}  // namespace rorer_edazuri::platform
