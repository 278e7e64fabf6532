#pragma once
// The one client of the studio backend. Every exchange the shell has with the backend on
// 127.0.0.1 goes through here: liveness and health, the desktop login, the signed-in health
// check, the shutdown and the probes. Sign-in, the owned-backend verification and the stop path
// call it, so the desktop secret and the tokens are handled in one place.
//
// One request per plain TCP connection to 127.0.0.1:<port>, "Connection: close", the whole answer
// read until the peer closes, then split into status and body (backend_answers.h). A request that
// carries the desktop secret or a token is sent only after the connection it travels on has been
// checked: the kernel's socket table names the user and the socket that accepted this very
// connection, and the socket must be held by the backend we started (or one of its descendants),
// or at least by a process of this user when no backend process is known. A port that changed
// hands between two requests can therefore never receive a credential meant for the first owner.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/backend/backend_answers.h"
#include "app/backend/desktop_backend_owner.h"
#include "app/backend/streamed_body.h"
#include "base/result.h"
#include "base/time_limit.h"

namespace rorer_edazuri::backend_client {

// The bounds of one exchange: the connect, each wait for the peer, and the whole exchange.
struct ExchangeLimits {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds io;
  std::chrono::milliseconds whole;

  // One bound for everything, as a request time-out of the given length.
  static ExchangeLimits within(std::chrono::nanoseconds timeout);
};

// The stop path's exchanges: 2 s to connect, 2000 ms per send or receive, and a whole exchange
// bounded too, so that a peer trickling bytes cannot hold a stop.
inline base::TimeLimit kStopConnectLimit{"loopback connect", std::chrono::seconds(2)};
inline base::TimeLimit kStopIoLimit{"loopback send or receive", std::chrono::milliseconds(2000)};
inline base::TimeLimit kStopExchangeLimit{"loopback exchange", std::chrono::seconds(10)};
ExchangeLimits stop_path_limits();

// Every answer the backend gives the shell is a small document (health, login, shutdown). Any
// local process can listen on a probed port, so an answer larger than this is cut off and counts
// as a failed exchange, rather than filling the memory within the time limit.
inline constexpr std::size_t kMaxAnswerBytes = 4 * 1024 * 1024;

inline base::TimeLimit kPortProbeLimit{"port accepts connections", std::chrono::milliseconds(150)};
// How long a connection that is to carry a credential may wait for the backend to take it
// (accept it); only then does the socket table say which process holds it.
inline base::TimeLimit kAcceptWaitLimit{"backend takes the connection", std::chrono::seconds(2)};

// Who may receive a credential: a process of this user, and when the backend's process is known,
// that process or one of its descendants.
struct Recipient {
  std::optional<std::uint32_t> backend_pid;
};

// A credential for one request, and the one place that turns it into a header line.
struct Credential {
  enum class Kind { bearer_token, desktop_secret };
  Kind kind = Kind::bearer_token;
  std::string value;
};
// "Authorization: Bearer <token>" or "X-Desktop-Secret: <secret>". A value holding a control
// character (a line break would let it write further headers) is refused with a sentence that
// does not quote it.
base::Result<std::string> credential_header(const Credential& credential);
// The credential a 2xx login answer gives for the next request (credential_answer's reading); the
// error is the reason code of an answer that gives none.
base::Result<Credential> credential_from_login(std::string_view body, std::string_view secret);
// Where the backend takes a shutdown with this credential: "/api/shutdown" for a token,
// "/api/desktop/shutdown" for the desktop secret.
std::string_view shutdown_path(const Credential& credential);

// {"secret":"<secret>"}, compact, with standard JSON escaping and UTF-8 left as it is.
std::string login_request_body(std::string_view secret);

enum class FailureKind {
  unreachable,        // nothing took the connection in time, or the exchange ran out of time
  refused_recipient,  // the connection's other end is not ours: nothing was sent
  other,
};

struct ExchangeResult {
  std::optional<RawHttpResponse> answer;
  FailureKind kind = FailureKind::other;
  std::string error;  // never quotes a credential
  // The failure was a wait that ran out of time (the connect, a send or receive, or the whole
  // exchange), as opposed to a refused or broken connection.
  bool timed_out = false;
  bool ok() const { return answer.has_value(); }
};

// A request without a credential (the probes): any status counts as an answer.
ExchangeResult exchange(std::uint16_t port, std::string_view method, std::string_view path,
                        const std::vector<std::string>& header_lines, std::string_view body,
                        const ExchangeLimits& limits, std::stop_token stop = {});

// POST /api/auth/desktop-login with the desktop secret, on a connection checked for `recipient`.
ExchangeResult desktop_login(std::uint16_t port, std::string_view secret, const Recipient& recipient,
                             const ExchangeLimits& limits);
// The same request with a text that is no desktop secret, to see that the backend refuses it;
// nothing needs protecting, so the connection is not checked.
ExchangeResult invalid_secret_login(std::uint16_t port, std::string_view not_a_secret, const ExchangeLimits& limits,
                                    std::stop_token stop = {});
// A request carrying `credential`, on a connection checked for `recipient`.
ExchangeResult send_with_credential(std::uint16_t port, std::string_view method, std::string_view path,
                                    const Credential& credential, const Recipient& recipient,
                                    const ExchangeLimits& limits);

// The same request for an answer of any size, handed to `body` as it arrives (its head, then its
// body piece by piece, chunked coding decoded): nothing is held whole. `connect` bounds the
// connect, `idle` each wait for the next bytes; there is no limit on the whole. The error is the
// first of: the connection's, the check of its other end, `body`'s handlers, the answer's form.
base::Status stream_with_credential(std::uint16_t port, std::string_view method, std::string_view path,
                                    const Credential& credential, const Recipient& recipient,
                                    std::chrono::milliseconds connect, std::chrono::milliseconds idle,
                                    StreamedBody& body);

// True when a connection to 127.0.0.1:<port> is accepted within the port-probe limit.
bool port_accepts_connections(std::uint16_t port);

// One connection attempt to 127.0.0.1:<port> within `limit`, closed at once; nothing is sent.
enum class PortConnect { accepted, refused, timed_out, failed };
PortConnect connect_once(std::uint16_t port, std::chrono::milliseconds limit);

// The stop path's check of an owned port: /api/liveness (on 404 /api/health) answers a health
// document of the recorded owner that has every capability the shell needs.
bool probe_owned_port(const desktop_backend_owner::DesktopBackendOwnership& ownership, std::uint16_t port);

}  // namespace rorer_edazuri::backend_client
