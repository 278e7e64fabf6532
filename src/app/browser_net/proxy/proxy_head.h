#pragma once
// The first thing a browser sends to the local proxy: a request head, either "CONNECT host:port"
// for a tunnel or a plain request whose target is an absolute http (or ws) URL. This module finds
// where a head ends in the bytes read so far and reads it into a ProxyRequestHead; it does no I/O.
// The same head search serves an upstream proxy's answer to CONNECT.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"

namespace rorer_edazuri::browser_proxy {

struct ProxyRequestHead {
  // Lower case, international names in their ASCII form, IPv4 dotted, IPv6 in brackets.
  std::string host;
  // The explicit port, else 80.
  std::uint16_t port = 80;
  // The method as sent (case kept); absent for CONNECT, which is how a CONNECT is told apart.
  std::optional<std::string> method;
  // Plain requests only: the absolute target, always http (a ws URL is read as http).
  std::optional<base::Url> url;
  // Plain requests only: the third token of the request line as sent, HTTP/1.0 or HTTP/1.1.
  std::string version;
  // Plain requests only: a Host line naming the target's host (and its port when the target gives
  // one), then the kept header lines in their order, each as received plus CR LF. The browser's
  // Host lines and the hop-by-hop lines (Connection, Keep-Alive, Proxy-Connection,
  // Proxy-Authorization, and every header a Connection line names but Upgrade) are gone.
  std::string headers;
  // Plain requests only: a kept header line is named Upgrade.
  bool upgrade = false;
  // Set by the handler for a CONNECT to port 80 whose tunnel carries plain HTTP; it then routes
  // by an http:// URL rather than an https:// one.
  bool plain_tunnel = false;

  bool is_connect() const { return !method.has_value(); }
};

// A complete head split from what followed it in the same reads.
struct RawHead {
  std::string text;  // up to and including the first CR LF CR LF
  std::string rest;  // bytes read past the head, possibly none
};

// Collects the reads of one head. After each read the caller asks `state()`: a complete head, a
// buffer that has grown past the limit without one, or a need for more bytes. The limit is tested
// only while no end is found, so a head whose end arrives in the read that crosses the limit is
// still complete.
class HeadBuffer {
 public:
  enum class State { need_more, complete, too_large };

  void append(std::string_view bytes) { buffer_.append(bytes); }
  State state();
  // Only after `state()` answered complete.
  RawHead take();
  std::size_t size() const { return buffer_.size(); }

 private:
  std::string buffer_;
  std::size_t head_end_ = 0;
};

// The offset just past the first CR LF CR LF in `bytes`, or nothing.
std::optional<std::size_t> find_head_end(std::string_view bytes);

// Reads a head into a ProxyRequestHead; nothing when the request line, the target or its URL is
// not a proxy request, the method is not a token, the version is not HTTP/1.0 or HTTP/1.1, a line
// of the head holds a CR or LF outside a CR LF, or a NUL, a header line is not a name (a token)
// directly followed by a colon, or a header's value holds a control character other than a tab
// (the handler answers those with 400).
std::optional<ProxyRequestHead> parse_request_head(std::string_view head);

// The answers the proxy gives itself: "HTTP/1.1 <status>" and "Connection: close", with an empty
// body, or with a sentence for the user as plain text.
std::string local_answer(std::string_view status, std::string_view sentence = {});
inline constexpr std::string_view kBadRequest = "400 Bad Request";
inline constexpr std::string_view kForbidden = "403 Forbidden";
inline constexpr std::string_view kBadGateway = "502 Bad Gateway";
inline constexpr std::string_view kServiceUnavailable = "503 Service Unavailable";
// The answer that opens a tunnel; no Content-Length and no Connection line.
inline constexpr std::string_view kTunnelEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

}  // namespace rorer_edazuri::browser_proxy
