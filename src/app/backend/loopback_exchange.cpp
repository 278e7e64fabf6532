#include "app/backend/loopback_exchange.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "app/backend/backend_health.h"
#include "base/json.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace rorer_edazuri::desktop_backend_owner {

namespace {

std::string os_error(int code) { return std::strerror(code); }

// A connected socket to 127.0.0.1:port, or the connect error (errno) within `limit`.
base::Result<base::UniqueFd> connect_loopback(std::uint16_t port, std::chrono::milliseconds limit, int& error_code) {
  // A non-blocking socket lets connect() return at once, so the poll below bounds the wait by
  // `limit` and not by the system's own connect time-out.
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    error_code = errno;
    return base::err(os_error(errno));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // EINPROGRESS means the handshake is still running; any other error is final, such as a
    // refusal reported straight away.
    if (errno != EINPROGRESS) {
      error_code = errno;
      return base::err(os_error(errno));
    }
    pollfd p{fd.get(), POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
      error_code = ETIMEDOUT;
      return base::err(os_error(ETIMEDOUT));
    }
    // Poll also wakes when the connect has failed, so readiness alone proves nothing. SO_ERROR
    // holds the real outcome, with 0 for a connected socket.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (ready < 0 || so_error != 0) {
      error_code = ready < 0 ? errno : so_error;
      return base::err(os_error(error_code));
    }
  }
  // Back to blocking mode: the send loop of raw_http_request treats EAGAIN as a failure, which on
  // a non-blocking socket would merely mean a full buffer.
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

bool is_unicode_space_run_char(char c) { return base::is_ascii_whitespace(c); }

}  // namespace

// Walks the text one sequence at a time: the lead byte fixes the width and the range of the second
// byte, and later bytes must lie in 0x80 to 0xBF. Empty text is valid.
std::optional<std::string> utf8_error_text(std::string_view bytes) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t i = 0;
  while (i < bytes.size()) {
    unsigned char lead = at(i);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
      width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
      // After 0xE0 a second byte below 0xA0 would encode a code point that fits in two bytes. The
      // 0xF0 limit does the same for three bytes, and the 0xF4 limit stops at U+10FFFF.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= bytes.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      unsigned char c = at(i + k);
      bool ok = k == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
      // `k` counts the bytes that were good before the bad one: E2 82 41 at the start gives
      // "invalid utf-8 sequence of 2 bytes from index 0", while E2 82 at the end of the text is
      // reported as incomplete.
      if (!ok) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += width;
  }
  return std::nullopt;
}

// "HTTP/1.1 200 OK", a blank line and "{}" give status 200 and body "{}". Just the head must be
// UTF-8; the body is copied byte for byte.
base::Result<RawHttpResponse> parse_raw_http_response(std::string_view bytes) {
  std::size_t end = bytes.size() >= 4 ? bytes.find("\r\n\r\n") : std::string_view::npos;
  if (end == std::string_view::npos) return base::err("HTTP response missing header terminator");
  std::string_view head = bytes.substr(0, end);
  if (auto bad = utf8_error_text(head)) return base::err(std::move(*bad));
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_unicode_space_run_char(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_unicode_space_run_char(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  if (words.size() < 2) return base::err("HTTP response missing status");
  std::string_view code = words[1];
  // One leading plus sign is accepted, so "+200" reads as 200. A number above 65535 is refused
  // below because it would not survive the cast to 16 bits.
  if (!code.empty() && code[0] == '+') code.remove_prefix(1);
  auto value = base::parse_u64(code);
  if (!value || *value > std::numeric_limits<std::uint16_t>::max()) return base::err("HTTP response missing status");
  return RawHttpResponse{static_cast<std::uint16_t>(*value), std::string(bytes.substr(end + 4))};
}

// Any status counts as success here; an error means that no parsable answer arrived. Callers check
// the status themselves.
base::Result<RawHttpResponse> raw_http_request(std::uint16_t port, std::string_view method, std::string_view path,
                                               const std::vector<std::string>& header_lines, std::string_view body) {
  // Taken before connecting, so the time spent on connect and send shortens what is left for
  // receiving.
  auto deadline = std::chrono::steady_clock::now() + kLoopbackExchangeLimit.get();
  int connect_error = 0;
  auto connected = connect_loopback(port, kLoopbackConnectLimit.get(), connect_error);
  if (!connected) return base::err(fmt::format("connect to 127.0.0.1:{}: {}", port, connected.error()));
  base::UniqueFd fd = std::move(*connected);
  timeval tv{};
  auto io = kLoopbackIoLimit.get();
  tv.tv_sec = io.count() / 1000;
  // The remainder in milliseconds becomes microseconds: 2500 ms would give 2 s and 500000 µs.
  tv.tv_usec = (io.count() % 1000) * 1000;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return base::err(os_error(errno));
  }
  // "Connection: close" is what lets the receive loop take end of stream as the end of the answer.
  // Entries of `header_lines` come without a line ending, since CRLF is added to each.
  std::string request = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\nConnection: close\r\n",
                                    method, path, port, body.size());
  for (const auto& line : header_lines) request += line + "\r\n";
  request += "\r\n";
  request += body;
  std::size_t sent = 0;
  while (sent < request.size()) {
    // send() may take part of the request, so `sent` marks where the next call resumes.
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that could end the
    // process.
    ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::err(os_error(errno));
    if (n == 0) return base::err("failed to write whole buffer");
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buffer[8192];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return base::err(fmt::format("the exchange with 127.0.0.1:{} took longer than {} ms", port,
                                   kLoopbackExchangeLimit.get().count()));
    }
    // Each receive waits at most the I/O limit, and never past the exchange's deadline.
    auto wait = std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(io));
    pollfd p{fd.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      // A wait shorter than the I/O limit was cut by the deadline. With 500 ms left, poll waits
      // 500 ms, and the next round reports the whole exchange as too long; a full wait without
      // data is an I/O time-out instead.
      if (wait < io) continue;  // the deadline check above reports it
      return base::err(os_error(EAGAIN));
    }
    ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ESHUTDOWN) break;
    if (n < 0) return base::err(os_error(errno));
    if (n == 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  // A peer that closes early also lands here, and the parser refuses the answer if the blank line
  // after the head is missing.
  return parse_raw_http_response(answer);
}

// Sends no request. A refusal and a time-out both give false.
bool port_accepts_connections(std::uint16_t port) {
  int error_code = 0;
  return connect_loopback(port, kPortProbeLimit.get(), error_code).ok();
}

// True needs a 2xx answer, a body that parses as liveness, a match with the ownership metadata and
// no capability error. Any failure on the way counts as not owned.
bool probe_owned_port(const DesktopBackendOwnership& ownership, std::uint16_t port) {
  auto first = raw_http_request(port, "GET", "/api/liveness", {}, {});
  if (!first) return false;
  RawHttpResponse answer = std::move(*first);
  // Just a 404 leads to the second path; another error status, such as 500, is final.
  if (answer.status == 404) {
    auto second = raw_http_request(port, "GET", "/api/health", {}, {});
    if (!second) return false;
    answer = std::move(*second);
  }
  if (answer.status < 200 || answer.status > 299) return false;
  auto liveness = parse_liveness(answer.body);
  if (!liveness) return false;
  return liveness_is_owned(*liveness, ownership.metadata) && !liveness_capability_error(*liveness);
}

// A token wins over the other fields. Without one, `login_required` must be true and `login_mode`
// must be "multi", and then the caller's secret is handed back in the outcome. Everything else,
// including a body that is not a JSON object, is invalid.
DesktopLoginOutcome parse_login_response(std::string_view body, std::string_view secret) {
  auto parsed = base::parse_json_strict(body);
  if (parsed && parsed->is_object()) {
    if (auto token = base::require_string(*parsed, "access_token"); token) return TokenOutcome{*token};
    auto required = base::require_bool(*parsed, "login_required");
    auto mode = base::require_string(*parsed, "login_mode");
    if (required && mode && *required && *mode == "multi") return MultiLoginOutcome{std::string(secret)};
  }
  return InvalidOutcome{"desktop_auth_token_response_invalid"};
}

std::string login_response_error(std::string_view reason) {
  return fmt::format("desktop login response invalid: {}", reason);
}

}  // namespace rorer_edazuri::desktop_backend_owner
