#pragma once
// The proxy's use of Asio in one place: C++20 coroutines on one io_context, errors as values
// (as_tuple) where a failure is an ordinary outcome, and two deadlines: one that races any
// operation against a timer and cancels the loser, and a cheaper one for a step on one socket.

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "app/browser_net/proxy/proxy_options.h"
#include "platform/socket_descriptors.h"

namespace rorer_edazuri::browser_proxy {

using asio::awaitable;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// The result of an operation that finished in a race; a box of its own, because the race's
// operators flatten an operation's variant result into theirs.
template <class T>
struct Finished {
  T value;
};

// The awaited value is named before it is boxed: g++ 12 destroys the temporaries of an awaited
// value inside a braced initialiser twice.
template <class T>
awaitable<Finished<T>> finish(awaitable<T> operation) {
  T value = co_await std::move(operation);
  co_return Finished<T>{std::move(value)};
}

// The result of `operation`, or nothing when `deadline` passed first (the operation is then
// cancelled). The operation must not fail by throwing: a thrown error would keep the race open
// until the deadline.
template <class T>
awaitable<std::optional<T>> within(Clock::time_point deadline, awaitable<T> operation) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto outcome = co_await (finish(std::move(operation)) || timer.async_wait(use_tuple));
  if (outcome.index() == 0) co_return std::optional<T>(std::move(std::get<0>(outcome).value));
  co_return std::nullopt;
}

// Cuts short whatever waits on one socket once a deadline passes: a step that waits on that socket
// alone needs no race against a timer (which runs the step and the timer as coroutines of their
// own, several allocations for every step). A cancellation from outside still reaches the step as
// before. The step ends with an error when cut; `passed()` tells the deadline was the cause.
class SocketDeadline {
 public:
  SocketDeadline(tcp::socket& socket, Clock::time_point deadline)
      : timer_(socket.get_executor(), deadline), state_(std::make_shared<State>(socket)) {
    // The wait may end after this object: it holds only the state, which says when it is over.
    timer_.async_wait([state = state_](const asio::error_code& error) {
      if (error || state->over) return;
      state->passed = true;
      asio::error_code ignored;
      state->socket.cancel(ignored);
    });
  }
  ~SocketDeadline() { state_->over = true; }
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;

  bool passed() const { return state_->passed; }

 private:
  struct State {
    explicit State(tcp::socket& socket) : socket(socket) {}
    tcp::socket& socket;
    bool over = false;
    bool passed = false;
  };
  asio::steady_timer timer_;  // its wait is cancelled with it
  std::shared_ptr<State> state_;
};

// A TCP socket for `protocol`, close-on-exec from its creation (Asio's own open() makes it
// without the flag, and a process another thread starts meanwhile would keep it). Closed when
// the socket is destroyed.
inline std::optional<tcp::socket> open_socket(const asio::any_io_executor& executor, const tcp& protocol) {
  auto family = protocol == tcp::v4() ? platform::SocketFamily::ipv4 : platform::SocketFamily::ipv6;
  auto fd = platform::open_tcp_socket(family);
  if (!fd) return std::nullopt;
  tcp::socket socket(executor);
  asio::error_code error;
  socket.assign(protocol, fd->get(), error);
  if (error) return std::nullopt;
  fd->release();
  return socket;
}

inline tcp::endpoint to_endpoint(const SocketAddress& address) {
  if (address.ip.is_v4()) return {asio::ip::address_v4(address.ip.v4_value()), address.port};
  asio::ip::address_v6::bytes_type bytes{};
  auto raw = address.ip.bytes();
  std::copy(raw.begin(), raw.end(), bytes.begin());
  return {asio::ip::address_v6(bytes), address.port};
}

inline base::IpAddress to_ip(const asio::ip::address& address) {
  if (address.is_v4()) return base::IpAddress::v4(address.to_v4().to_uint());
  auto bytes = address.to_v6().to_bytes();
  base::IpAddress::Ipv6Groups groups{};
  for (std::size_t i = 0; i < groups.size(); ++i) {
    groups[i] = static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
  }
  return base::IpAddress::v6(groups);
}

}  // namespace rorer_edazuri::browser_proxy
