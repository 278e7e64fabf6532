#include "app/backend/backend_client.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "app/backend/backend_health.h"
#include "platform/loopback_connection.h"
#include "platform/process.h"

namespace rorer_edazuri::backend_client {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kControlCharacterRefusal =
    "The sign-in credential holds a control character and cannot be sent in a request header.";

bool has_control_character(std::string_view text) {
  for (char c : text) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xc3 would be negative there,
    // fall below 0x20 and be refused.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

ExchangeResult failed(FailureKind kind, std::string text, bool timed_out = false) {
  return ExchangeResult{std::nullopt, kind, std::move(text), timed_out};
}
ExchangeResult failed(const platform::NetError& error, std::string text);

FailureKind kind_of(platform::NetFailure failure) {
  // Refused, failed and timed-out connects mean that nobody answered; the timeout kind also covers
  // a send or read that ran out of time, as run() passes those errors through here too.
  switch (failure) {
    case platform::NetFailure::refused:
    case platform::NetFailure::connect:
    case platform::NetFailure::timeout:
      return FailureKind::unreachable;
    default:
      return FailureKind::other;
  }
}

// The backend's process and everything it started.
bool held_by_backend_tree(std::uint32_t backend_pid, std::uint64_t inode) {
  if (platform::process_holds_socket(backend_pid, inode)) return true;
  // A child of the backend may be the one that accepted the connection, so its descendants are
  // searched when the backend itself does not hold the socket.
  for (platform::ProcessId pid : platform::process_descendants(static_cast<platform::ProcessId>(backend_pid))) {
    if (platform::process_holds_socket(static_cast<std::uint32_t>(pid), inode)) return true;
  }
  return false;
}

// Why this connection must not carry a credential, or nothing when its other end is ours.
std::optional<std::string> refusal(const platform::LoopbackConnection& connection, const Recipient& recipient) {
  std::uint16_t port = connection.port();
  // Polls until the connection has an owner or the wait limit passes. Each round that reaches the
  // end of the loop doubles the pause up to its cap: 1, 2, 4, 8, 16, then 20 ms.
  auto deadline = Clock::now() + kAcceptWaitLimit.get();
  auto pause = milliseconds(1);
  for (;;) {
    auto end = platform::accepted_end_of(connection);
    if (!end) return fmt::format("who took the connection to 127.0.0.1:{} cannot be told: {}", port, end.error());
    if (!end->has_value()) {
      return fmt::format("the system knows no connection to 127.0.0.1:{} of ours; it was closed at once", port);
    }
    const platform::AcceptedEnd& other = **end;
    // Any local user can open a loopback port; only our own user may read the secret anyway.
    if (other.uid != platform::current_user_id()) {
      return fmt::format("the process listening on 127.0.0.1:{} belongs to another user", port);
    }
    if (!recipient.backend_pid) return std::nullopt;
    // An inode of 0 is read as not yet accepted and leads to another round; any other value
    // settles the matter at once, for or against.
    if (other.inode != 0) {
      if (held_by_backend_tree(*recipient.backend_pid, other.inode)) return std::nullopt;
      return fmt::format("the process listening on 127.0.0.1:{} is not the backend this application started", port);
    }
    if (Clock::now() >= deadline) {
      return fmt::format("the process listening on 127.0.0.1:{} did not take the connection within {} ms", port,
                         kAcceptWaitLimit.get().count());
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, milliseconds(20));
  }
}

ExchangeResult failed(const platform::NetError& error, std::string text) {
  return failed(kind_of(error.kind), std::move(text), error.kind == platform::NetFailure::timeout);
}

// Holds views and pointers into the caller's data, so everything it refers to must live until
// run() returns; header_lines alone is a copy.
struct Outgoing {
  std::string_view method;
  std::string_view path;
  std::vector<std::string> header_lines;
  std::string_view body;
  const Credential* credential = nullptr;  // its header is added once the connection is checked
  const Recipient* recipient = nullptr;     // set for every request that carries a secret
};

ExchangeResult run(std::uint16_t port, const Outgoing& out, const ExchangeLimits& limits, std::stop_token stop) {
  std::optional<std::string> credential_line;
  if (out.credential != nullptr) {
    // Formed before connecting, so a credential that cannot be sent opens no connection.
    auto line = credential_header(*out.credential);
    if (!line) return failed(FailureKind::other, line.error());
    credential_line = std::move(*line);
  }
  auto started = Clock::now();
  auto deadline = started + limits.whole;
  // The connect may not use more than the whole exchange is allowed: with 5000 ms to connect and
  // 2000 ms in all, it gets 2000.
  auto opened = platform::LoopbackConnection::open(port, std::min(limits.connect, limits.whole), stop);
  if (!opened.ok()) {
    return failed(opened.error, fmt::format("connect to 127.0.0.1:{}: {}", port, opened.error.text));
  }
  platform::LoopbackConnection& connection = *opened.value;
  // Must come before anything is sent: for a login the secret is in the body, for other requests
  // in the credential line.
  if (out.recipient != nullptr) {
    if (auto refused = refusal(connection, *out.recipient)) return failed(FailureKind::refused_recipient, *refused);
  }

  // Asks the backend to close after answering, since the read below runs to the end of the stream
  // and no length in the answer's head is looked at.
  std::string request = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\nConnection: close\r\n",
                                    out.method, out.path, port, out.body.size());
  for (const auto& line : out.header_lines) request += line + "\r\n";
  if (credential_line) request += *credential_line + "\r\n";
  request += "\r\n";
  request += out.body;
  auto sent = connection.send_all(request, limits.io, stop);
  if (!sent.ok()) return failed(sent.error, sent.error.text);

  auto received = connection.read_to_end(limits.io, deadline, kMaxAnswerBytes, stop);
  if (!received.ok()) {
    // Two limits can run out here. Past the deadline it is the whole exchange that took too long,
    // and the text says so; before it, a single read waited longer than limits.io and keeps the
    // connection's own text.
    if (received.error.kind == platform::NetFailure::timeout && Clock::now() >= deadline) {
      return failed(FailureKind::unreachable,
                    fmt::format("the exchange with 127.0.0.1:{} took longer than {} ms", port, limits.whole.count()),
                    true);
    }
    return failed(received.error, received.error.text);
  }
  auto parsed = parse_raw_http_response(*received.value);
  if (!parsed) return failed(FailureKind::other, parsed.error());
  return ExchangeResult{std::move(*parsed), FailureKind::other, {}};
}

}  // namespace

ExchangeLimits ExchangeLimits::within(std::chrono::nanoseconds timeout) {
  // Rounded up and never below 1 ms: 1.2 ms becomes 2 ms, and a zero or negative timeout becomes 1
  // ms instead of no time at all.
  auto ms = std::max(milliseconds(1), std::chrono::ceil<milliseconds>(timeout));
  return ExchangeLimits{ms, ms, ms};
}

ExchangeLimits stop_path_limits() {
  return ExchangeLimits{kStopConnectLimit.get(), kStopIoLimit.get(), kStopExchangeLimit.get()};
}

base::Result<std::string> credential_header(const Credential& credential) {
  // A CR or LF inside the value would end the header line and let the rest pass as further
  // headers.
  if (has_control_character(credential.value)) return base::err(std::string(kControlCharacterRefusal));
  switch (credential.kind) {
    case Credential::Kind::bearer_token: return "Authorization: Bearer " + credential.value;
    case Credential::Kind::desktop_secret: return "X-Desktop-Secret: " + credential.value;
  }
  return base::err(std::string(kControlCharacterRefusal));
}

base::Result<Credential> credential_from_login(std::string_view body, std::string_view secret) {
  auto outcome = credential_answer(read_login_answer(body), secret);
  if (auto* token = std::get_if<TokenOutcome>(&outcome)) {
    return Credential{Credential::Kind::bearer_token, std::move(token->access_token)};
  }
  if (auto* multi = std::get_if<MultiLoginOutcome>(&outcome)) {
    return Credential{Credential::Kind::desktop_secret, std::move(multi->secret)};
  }
  return base::err(std::get<InvalidOutcome>(outcome).reason);
}

std::string_view shutdown_path(const Credential& credential) {
  // The path has to fit the header credential_header() writes: the bearer token goes to one
  // shutdown path, the desktop secret to the other.
  return credential.kind == Credential::Kind::bearer_token ? "/api/shutdown" : "/api/desktop/shutdown";
}

std::string login_request_body(std::string_view secret) {
  std::string out = "{\"secret\":\"";
  for (char ch : secret) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += "\"}";
  return out;
}

ExchangeResult exchange(std::uint16_t port, std::string_view method, std::string_view path,
                        const std::vector<std::string>& header_lines, std::string_view body,
                        const ExchangeLimits& limits, std::stop_token stop) {
  // No recipient is set, so the other end is not checked: a secret must not be passed in the
  // headers or body of this call.
  Outgoing out{method, path, header_lines, body};
  return run(port, out, limits, std::move(stop));
}

ExchangeResult desktop_login(std::uint16_t port, std::string_view secret, const Recipient& recipient,
                             const ExchangeLimits& limits) {
  std::string body = login_request_body(secret);
  Outgoing out{"POST", "/api/auth/desktop-login", {"Content-Type: application/json"}, body};
  out.recipient = &recipient;
  return run(port, out, limits, {});
}

ExchangeResult invalid_secret_login(std::uint16_t port, std::string_view not_a_secret, const ExchangeLimits& limits,
                                    std::stop_token stop) {
  std::string body = login_request_body(not_a_secret);
  Outgoing out{"POST", "/api/auth/desktop-login", {"Content-Type: application/json"}, body};
  return run(port, out, limits, std::move(stop));
}

ExchangeResult send_with_credential(std::uint16_t port, std::string_view method, std::string_view path,
                                    const Credential& credential, const Recipient& recipient,
                                    const ExchangeLimits& limits) {
  Outgoing out{method, path, {}, {}};
  out.credential = &credential;
  out.recipient = &recipient;
  return run(port, out, limits, {});
}

base::Status stream_with_credential(std::uint16_t port, std::string_view method, std::string_view path,
                                    const Credential& credential, const Recipient& recipient,
                                    std::chrono::milliseconds connect, std::chrono::milliseconds idle,
                                    StreamedBody& body) {
  auto line = credential_header(credential);
  if (!line) return std::move(line).take_error();
  auto opened = platform::LoopbackConnection::open(port, connect);
  if (!opened.ok()) return base::err(fmt::format("connect to 127.0.0.1:{}: {}", port, opened.error.text));
  platform::LoopbackConnection& connection = *opened.value;
  if (auto refused = refusal(connection, recipient)) return base::err(*refused);
  const std::string request =
      fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n{}\r\n\r\n", method, path, port, *line);
  auto sent = connection.send_all(request, idle);
  if (!sent.ok()) return base::err(sent.error.text);
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    // The idle limit is given anew to each read and there is no limit on the whole, so a long body
    // goes on as long as something keeps arriving.
    auto got = connection.read_some(buffer, idle);
    if (!got.ok()) {
      if (got.error.kind == platform::NetFailure::timeout) {
        return base::err(fmt::format("nothing arrived from 127.0.0.1:{} for {} ms", port, idle.count()));
      }
      return base::err(got.error.text);
    }
    // A read of 0 bytes is the peer's closing; the body then judges whether it may end there.
    if (*got.value == 0) return body.closed();
    if (auto fed = body.feed(std::string_view(buffer.data(), *got.value)); !fed) return fed;
    // The body has ended by its own measure: what a peer sends after it is not read.
    if (body.complete()) return {};
  }
}

bool port_accepts_connections(std::uint16_t port) { return platform::loopback_port_accepts(port, kPortProbeLimit.get()); }

PortConnect connect_once(std::uint16_t port, std::chrono::milliseconds limit) {
  auto opened = platform::LoopbackConnection::open(port, limit);
  if (opened.ok()) return PortConnect::accepted;
  switch (opened.error.kind) {
    case platform::NetFailure::refused:
      return PortConnect::refused;
    case platform::NetFailure::timeout:
      return PortConnect::timed_out;
    default:
      return PortConnect::failed;
  }
}

bool probe_owned_port(const desktop_backend_owner::DesktopBackendOwnership& ownership, std::uint16_t port) {
  auto limits = stop_path_limits();
  auto first = exchange(port, "GET", "/api/liveness", {}, {}, limits);
  if (!first.ok()) return false;
  RawHttpResponse answer = std::move(*first.answer);
  // Only a 404 leads to the second path; another error status is final. Both requests go without a
  // credential, as the owner of the port is still unknown.
  if (answer.status == 404) {
    auto second = exchange(port, "GET", "/api/health", {}, {}, limits);
    if (!second.ok()) return false;
    answer = std::move(*second.answer);
  }
  if (answer.status < 200 || answer.status > 299) return false;
  auto liveness = desktop_backend_owner::parse_liveness(answer.body);
  if (!liveness) return false;
  // Being ours is not enough: a backend that matches the ownership metadata but shows a capability
  // error also gives false.
  return desktop_backend_owner::liveness_is_owned(*liveness, ownership.metadata) &&
         !desktop_backend_owner::liveness_capability_error(*liveness);
}

}  // namespace rorer_edazuri::backend_client
