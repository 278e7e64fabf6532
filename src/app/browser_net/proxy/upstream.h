#pragma once
// Reaching the target of a browser request through an upstream proxy: the target checked and
// screened locally, the proxy resolved and connected, and its handshake (HTTP CONNECT, SOCKS5 or
// SOCKS4/4a) done, all within one attempt limit.

#include <optional>
#include <span>
#include <string>
#include <variant>

#include "app/browser_net/proxy/proxy_core.h"
#include "app/browser_net/proxy/proxy_head.h"
#include "app/browser_net/proxy/proxy_route.h"
#include "base/ip_address.h"

namespace rorer_edazuri::browser_proxy {

struct UpstreamConnection {
  tcp::socket stream;
  // Bytes an HTTP proxy sent after its CONNECT answer in the same reads; the browser gets them
  // first.
  std::string early_bytes;
  // The address a proxy on this machine was handed in place of the target's name: the one the
  // proxy's own lookup judged. A plain request names it in its request line, the name staying in
  // Host. None when the proxy was handed the target as the browser named it.
  std::optional<base::IpAddress> target_address = std::nullopt;
};

enum class AttemptFailure {
  Refused,     // the target is local or not public: 403, no further route
  Failed,      // this request cannot be carried: 502, no further route
  TryNext,     // this route cannot be used: the next route may be tried
  Unresolved,  // the target's name did not resolve here, and the proxy is on this machine: the
               // next route may be tried; after the last, 502 saying why
};

using AttemptOutcome = std::variant<UpstreamConnection, AttemptFailure>;

// One attempt through an Http, Socks5 or Socks4 route, its lookups within `lookups`. Never writes
// to the browser.
//
// A target name is resolved here first, and refused when it names a private address. A proxy on
// another machine is then handed the name (its own rules may go by names, and its loopback is not
// the user's); where this lookup has no answer, the name still goes to it, as it may know names
// this machine does not. A proxy on this machine (on a loopback address or any address of the
// machine's interfaces, as the system has them at each attempt) would resolve the name again
// with the user's own name service, and a name that answers a public address to one lookup and a
// loopback one to the next would lead it into the user's own services: it is handed the address
// the name was judged by instead, and a name this lookup could not judge is not handed to it.
awaitable<AttemptOutcome> connect_upstream(ProxyCore& core, LookupShare& lookups, const ProxyRoute& route,
                                           const ProxyRequestHead& head);

// Reads a head (a browser's request or a proxy's answer) with reads of at most 4096 bytes.
// Nothing when the peer ends the stream or a read fails before the end of the head, when more
// than 16384 bytes come without it, or when the head is not UTF-8.
awaitable<std::optional<RawHead>> read_head(tcp::socket& stream);
// The same through a buffer of the caller's, whose size bounds each read.
awaitable<std::optional<RawHead>> read_head(tcp::socket& stream, std::span<char> chunk);

// Reads exactly `size` bytes; nothing on an error or an early end.
awaitable<std::optional<std::string>> read_exact(tcp::socket& stream, std::size_t size);
// Writes every byte; false on an error.
awaitable<bool> write_all(tcp::socket& stream, std::string_view bytes);
// Writes the local answer `status`, then reads whatever the peer still sends until it closes, for
// a short while at most: closing on unread bytes resets the connection, and a reset can cost the
// peer the answer it has not read yet. `stream` stays open for whoever closes it.
awaitable<void> answer_and_linger(tcp::socket& stream, std::string_view status);

}  // namespace rorer_edazuri::browser_proxy
