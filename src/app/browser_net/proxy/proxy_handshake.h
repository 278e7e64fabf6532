#pragma once
// The bytes of the three upstream handshakes: HTTP CONNECT, SOCKS5 (with user name and password
// authentication) and SOCKS4 with its SOCKS4a form for names. Each message is built whole, to be
// written at once; the replies are read with exact lengths by the caller. No I/O here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/browser_net/proxy/proxy_route.h"
#include "base/url_host.h"

namespace rorer_edazuri::browser_proxy {

// "CONNECT <target> HTTP/1.1", a Host line with `host_authority` (the target as the browser named
// it, which differs from the target when the proxy is handed the address the name was judged by),
// the Proxy-Authorization line when there is a value, and the empty line. No other header is sent.
std::string http_connect_request(std::string_view target_authority, std::string_view host_authority,
                                 const std::optional<std::string>& authorization);
// The status of an HTTP answer head: its second piece at ASCII white space, empty when missing.
std::string http_answer_status(std::string_view head);
// Any 2xx status opens the tunnel.
inline bool http_status_opens_tunnel(std::string_view status) { return !status.empty() && status.front() == '2'; }

namespace socks5 {
inline constexpr std::uint8_t kVersion = 0x05;
inline constexpr std::uint8_t kNoAuthentication = 0x00;
inline constexpr std::uint8_t kUserPassword = 0x02;
inline constexpr std::size_t kReplyHeadSize = 4;

// Offers "no authentication", and "user name and password" as well when there are credentials.
std::string greeting(bool with_credentials);
// The user name and password message; nothing when either is longer than 255 bytes.
std::optional<std::string> password_message(const SocksCredentials& credentials);
// CONNECT to an address or a name; nothing for a name longer than 255 bytes.
std::optional<std::string> connect_request(const base::UrlHost& target, std::uint16_t port);
// The bytes of the bound address (with its port) that follow the reply head for address type
// `type`: 6 for IPv4, 18 for IPv6, and for a name the length byte's value plus 2 (`name_length`,
// read first). Nothing for an unknown type.
std::optional<std::size_t> bound_address_size(std::uint8_t type, std::uint8_t name_length);
inline constexpr std::uint8_t kAddressName = 0x03;
}  // namespace socks5

namespace socks4 {
inline constexpr std::size_t kReplySize = 8;
inline constexpr std::uint8_t kGranted = 0x5a;
// CONNECT with an empty user id; a name goes in the SOCKS4a form. Nothing for an IPv6 target,
// which SOCKS4 cannot carry.
std::optional<std::string> connect_request(const base::UrlHost& target, std::uint16_t port);
}  // namespace socks4

// "host:port" for log records, an IPv6 address in brackets.
std::string target_text(const base::UrlHost& host, std::uint16_t port);

}  // namespace rorer_edazuri::browser_proxy
