/*
 * Builds the messages sent to an upstream proxy as byte strings and works out from its replies the
 * status or the length left to read. The functions share no state, so the caller keeps the order
 * of the exchange. The SOCKS builders return nothing when a value does not fit the protocol, so a
 * malformed message is never produced.
 */
#include "app/browser_net/proxy/proxy_handshake.h"

#include <fmt/format.h>

namespace rorer_edazuri::browser_proxy {

namespace {

// High byte first, as SOCKS expects: port 443 (0x01bb) goes out as 0x01, 0xbb.
void append_port(std::string& out, std::uint16_t port) {
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xff));
}

void append_bytes(std::string& out, std::span<const std::uint8_t> bytes) {
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool is_answer_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

std::string http_connect_request(std::string_view target_authority, std::string_view host_authority,
                                 const std::optional<std::string>& authorization) {
  std::string request = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", target_authority, host_authority);
  if (authorization) request += fmt::format("Proxy-Authorization: {}\r\n", *authorization);
  request += "\r\n";
  return request;
}

std::string http_answer_status(std::string_view head) {
  int piece = 0;
  std::size_t i = 0;
  while (i < head.size()) {
    while (i < head.size() && is_answer_space(head[i])) ++i;
    std::size_t start = i;
    while (i < head.size() && !is_answer_space(head[i])) ++i;
    // Trailing white space leaves an empty piece at the end, which must not count. In "HTTP/1.1
    // 200 OK" the second piece is "200".
    if (i == start) break;
    if (++piece == 2) return std::string(head.substr(start, i - start));
  }
  return {};
}

std::string target_text(const base::UrlHost& host, std::uint16_t port) {
  return fmt::format("{}:{}", host.serialize(), port);
}

namespace socks5 {

std::string greeting(bool with_credentials) {
  // The explicit length keeps the zero byte, at which a plain C string would end. The second byte
  // counts the methods that follow.
  if (with_credentials) return std::string("\x05\x02\x00\x02", 4);
  return std::string("\x05\x01\x00", 3);
}

std::optional<std::string> password_message(const SocksCredentials& credentials) {
  // Each length travels in one byte, so this check comes before the casts: 256 would be sent as 0.
  if (credentials.username.size() > 255 || credentials.password.size() > 255) return std::nullopt;
  std::string message;
  // The version of the password exchange, which is numbered apart from SOCKS itself.
  message.push_back('\x01');
  message.push_back(static_cast<char>(credentials.username.size()));
  message += credentials.username;
  message.push_back(static_cast<char>(credentials.password.size()));
  message += credentials.password;
  return message;
}

std::optional<std::string> connect_request(const base::UrlHost& target, std::uint16_t port) {
  std::string request("\x05\x01\x00", 3);
  if (target.is_address()) {
    request.push_back(target.kind() == base::UrlHost::Kind::Ipv4 ? '\x01' : '\x04');
    append_bytes(request, target.ip().bytes());
  } else {
    const std::string& name = target.name();
    if (name.size() > 255) return std::nullopt;
    request.push_back('\x03');
    request.push_back(static_cast<char>(name.size()));
    request += name;
  }
  append_port(request, port);
  return request;
}

std::optional<std::size_t> bound_address_size(std::uint8_t type, std::uint8_t name_length) {
  switch (type) {
    case 0x01: return 6;
    case 0x04: return 18;
    // The length byte is already read, so an 11-byte name leaves 13 bytes: the name and the port.
    case kAddressName: return static_cast<std::size_t>(name_length) + 2;
    default: return std::nullopt;
  }
}

}  // namespace socks5

namespace socks4 {

std::optional<std::string> connect_request(const base::UrlHost& target, std::uint16_t port) {
  if (target.kind() == base::UrlHost::Kind::Ipv6) return std::nullopt;
  std::string request("\x04\x01", 2);
  // SOCKS4 puts the port before the address, the reverse of SOCKS5.
  append_port(request, port);
  if (target.kind() == base::UrlHost::Kind::Ipv4) {
    append_bytes(request, target.ip().bytes());
    // Ends the empty user id, making 9 bytes in all.
    request.push_back('\0');
  } else {
    // The SOCKS4a marker address 0.0.0.1, an empty user id, then the name.
    request.append("\x00\x00\x00\x01\x00", 5);
    request += target.name();
    // The name ends at this zero byte and carries no length, so the 255-byte limit of SOCKS5 has
    // no counterpart here.
    request.push_back('\0');
  }
  return request;
}

}  // namespace socks4

}  // namespace rorer_edazuri::browser_proxy
