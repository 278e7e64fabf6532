#pragma once
// The stop path's own minimal HTTP/1.1 client: one request per plain TCP connection to 127.0.0.1
// on an exact port, "Connection: close", the whole answer read until the peer closes. It never
// goes through a proxy or a host name, and it blocks its caller within fixed time limits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/backend/desktop_backend_owner.h"
#include "base/result.h"
#include "base/time_limit.h"

namespace rorer_edazuri::desktop_backend_owner {

inline base::TimeLimit kLoopbackConnectLimit{"loopback connect", std::chrono::seconds(2)};
inline base::TimeLimit kLoopbackIoLimit{"loopback send or receive", std::chrono::milliseconds(2000)};
inline base::TimeLimit kPortProbeLimit{"port accepts connections", std::chrono::milliseconds(150)};
// The whole exchange, connect to close: a peer that keeps trickling bytes must not hold a stop path.
inline base::TimeLimit kLoopbackExchangeLimit{"loopback exchange", std::chrono::seconds(10)};

struct RawHttpResponse {
  std::uint16_t status = 0;
  std::string body;
};

base::Result<RawHttpResponse> raw_http_request(std::uint16_t port, std::string_view method, std::string_view path,
                                               const std::vector<std::string>& header_lines, std::string_view body);
// Where the bytes stop being UTF-8, in the decoder's words; nothing when they are valid.
std::optional<std::string> utf8_error_text(std::string_view bytes);
// Parses a whole answer: status from the status line's second word, body after the first CRLFCRLF.
base::Result<RawHttpResponse> parse_raw_http_response(std::string_view bytes);

bool port_accepts_connections(std::uint16_t port);
bool probe_owned_port(const DesktopBackendOwnership& ownership, std::uint16_t port);

struct TokenOutcome {
  std::string access_token;
};
struct MultiLoginOutcome {
  std::string secret;
};
struct InvalidOutcome {
  std::string reason;
};
using DesktopLoginOutcome = std::variant<TokenOutcome, MultiLoginOutcome, InvalidOutcome>;

DesktopLoginOutcome parse_login_response(std::string_view body, std::string_view secret);
std::string login_response_error(std::string_view reason);

}  // namespace rorer_edazuri::desktop_backend_owner
