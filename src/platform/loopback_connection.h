#pragma once
// Plain TCP connections to 127.0.0.1 on an exact port: connect, send and read within time limits
// that can be cut short from another thread. IPv4 loopback only: never a host name, never IPv6.
//
// Beside it, who accepted a connection: the kernel's socket table is asked for the other end of
// this very connection (by its address pair), which gives the user that owns it and its inode. A
// port can change hands between two connections; the answer for one connection cannot.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace rorer_edazuri::platform {

// Why a network step failed, for callers that treat an unreachable peer apart from others: a
// connection refused (nothing listens), another failure to connect, a wait that ran out of time
// (the connect's included), a stop request, anything else.
enum class NetFailure { none, refused, connect, timeout, cancelled, other };

struct NetError {
  NetFailure kind = NetFailure::other;
  std::string text;  // the operating system's words, or ours for a time-out or a cancellation
};

template <class T>
struct NetResult {
  std::optional<T> value;
  NetError error;
  bool ok() const { return value.has_value(); }
};

class LoopbackConnection {
 public:
  // Connects to 127.0.0.1:<port>, waiting at most `limit`. A stop request ends the wait at once.
  static NetResult<LoopbackConnection> open(std::uint16_t port, std::chrono::milliseconds limit,
                                            std::stop_token stop = {});

  LoopbackConnection(LoopbackConnection&&) noexcept = default;
  LoopbackConnection& operator=(LoopbackConnection&&) noexcept = default;

  std::uint16_t port() const { return port_; }
  std::uint16_t local_port() const { return local_port_; }

  // Sends every byte; each wait for room is bounded by `io_limit`.
  NetResult<bool> send_all(std::string_view bytes, std::chrono::milliseconds io_limit, std::stop_token stop = {});
  // Reads what has arrived into `into`, waiting at most `io_limit` for the first byte; 0 when the
  // peer has closed. For answers handed on piece by piece, however long they are.
  NetResult<std::size_t> read_some(std::span<char> into, std::chrono::milliseconds io_limit, std::stop_token stop = {});
  // Reads until the peer closes. Each wait for data is bounded by `io_limit`, the whole read by
  // `deadline`; a peer that keeps trickling bytes is cut off there, and one that sends more than
  // `max_bytes` is cut off at once (an error), before it can fill the memory.
  NetResult<std::string> read_to_end(std::chrono::milliseconds io_limit, std::chrono::steady_clock::time_point deadline,
                                     std::size_t max_bytes, std::stop_token stop = {});

 private:
  LoopbackConnection(base::UniqueFd fd, std::uint16_t port, std::uint16_t local_port)
      : fd_(std::move(fd)), port_(port), local_port_(local_port) {}
  base::UniqueFd fd_;
  std::uint16_t port_ = 0;
  std::uint16_t local_port_ = 0;
};

// True when something accepts a connection to 127.0.0.1:<port> within `limit`; nothing is sent.
bool loopback_port_accepts(std::uint16_t port, std::chrono::milliseconds limit);

// Those of `ports` (in their order) where something accepts a connection to 127.0.0.1 within
// `limit`; nothing is sent. Every connect is started at once and all are waited for together on
// the calling thread, so a range of silent ports costs one wait, not one thread or one wait each.
// A port whose connection fails for any reason, or is still pending at the limit, is left out.
std::vector<std::uint16_t> loopback_ports_accepting(const std::vector<std::uint16_t>& ports,
                                                    std::chrono::milliseconds limit);

// The socket at the other end of a connection of ours, as the kernel's socket table shows it.
struct AcceptedEnd {
  std::uint32_t uid = 0;
  // Zero until the peer has taken the connection with accept(): until then no process holds it.
  std::uint64_t inode = 0;
};

// One exact query of the kernel's socket table (NETLINK_SOCK_DIAG) for the socket whose local
// address is 127.0.0.1:<port> and whose remote address is our end of the connection. Nothing
// when the kernel knows no such connection (it was closed); an error when it cannot be asked.
base::Result<std::optional<AcceptedEnd>> accepted_end_of(const LoopbackConnection& connection);

// The two IPv4 ends of a TCP connection as one side sees them, addresses in host order.
struct Ipv4ConnectionEnds {
  std::uint32_t local_address = 0;
  std::uint16_t local_port = 0;
  std::uint32_t remote_address = 0;
  std::uint16_t remote_port = 0;
};

// The same exact query for a connection that one of our listeners accepted: the socket at the
// other end, whose local address is our remote one. It tells which user opened the connection.
base::Result<std::optional<AcceptedEnd>> connecting_end_of(const Ipv4ConnectionEnds& accepted);

// The same question asked again and again through one socket of its own, for a thread that asks
// for every connection it accepts: opening a socket for each question would double the work of
// a short connection. The socket is opened on first use and again after a failure. One thread at
// a time.
class SocketTable {
 public:
  base::Result<std::optional<AcceptedEnd>> connecting_end_of(const Ipv4ConnectionEnds& accepted);

 private:
  base::UniqueFd fd_;
  std::uint32_t sequence_ = 0;
};

// Whether the process holds the socket with this inode among its open descriptors. False when its
// descriptors cannot be read (it ended, or belongs to someone else).
bool process_holds_socket(std::uint32_t pid, std::uint64_t inode);

// The user this process acts as (the effective uid).
std::uint32_t current_user_id();

}  // namespace rorer_edazuri::platform
