#pragma once
// The proxy's use of Asio in one place: C++20 coroutines on one io_context, errors as values
// (as_tuple) where a failure is an ordinary outcome, and a deadline helper that races an
// operation against a timer and cancels the loser.

#include <chrono>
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
