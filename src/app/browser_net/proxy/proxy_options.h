#pragma once
// What the browser proxy is built from. The defaults serve the application; tests replace the
// resolver and the dialer so that test names resolve to public-looking addresses which only the
// dialer turns into loopback ones, with the address policy left on and nothing leaving the machine.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/browser_net/proxy/proxy_settings.h"
#include "base/ip_address.h"
#include "base/result.h"
#include "base/thread.h"

namespace rorer_edazuri::browser_proxy {

struct SocketAddress {
  base::IpAddress ip;
  std::uint16_t port = 0;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// A blocking name lookup: the addresses of `host` in the resolver's order, or the resolver's error.
using NameResolver = std::function<base::Result<std::vector<base::IpAddress>>(const std::string& host, std::uint16_t port)>;
// Where a connection to `target` really goes; nothing refuses it like an unreachable address.
using Dialer = std::function<std::optional<SocketAddress>(const SocketAddress& target)>;
// The user's proxy settings, read anew for every connection.
using SettingsSource = std::function<SystemProxyConfig()>;

struct ProxyOptions {
  // I/O lanes of the proxy, each run by one thread; 0 takes one per core, up to four.
  std::size_t io_threads = 0;
  // The application's blocking pool, for PAC resolution and for lookups through `resolve`.
  // Empty: the pool is taken from the application on first use.
  base::TaskSpawner blocking;
  // At most this many name lookups of one listener's connections run at once; the rest wait
  // their turn. A listener serves one network session of the engine, which keeps at most 256
  // connections open at once (WebKitGTK 2.50 through an HTTP proxy, whatever the hosts; its
  // further requests wait in the engine) and each waits on one lookup at a time: so a share this
  // large never holds up a request the engine let through, however many a page keeps waiting.
  std::size_t lookup_share = 256;
  // A blocking resolver of the caller's own, run on the blocking pool. Empty: the proxy resolves
  // with the system's configuration without a thread per lookup (and PAC scripts with the
  // system's blocking resolver).
  NameResolver resolve;
  // The name servers the proxy's own resolver asks ("address" or "address:port"); empty: the
  // system's.
  std::vector<std::string> dns_servers;
  // Dials every address as it is when empty.
  Dialer dial;
  // No upstream proxy when empty.
  SettingsSource settings;
  // The address the listeners bind, with a port the system chooses.
  std::string listen_address = "127.0.0.1";
  // Closes, unanswered, every connection that another user's process opened.
  bool only_this_user = true;
};

}  // namespace rorer_edazuri::browser_proxy
