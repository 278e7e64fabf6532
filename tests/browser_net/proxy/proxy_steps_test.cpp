// The proxy's small pieces under its connections, on a real loopback connection: the deadline that
// cuts a step on one socket short, and the buffers a lane lends its connections.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "app/browser_net/proxy/proxy_asio.h"
#include "app/browser_net/proxy/relay_buffers.h"

namespace rorer_edazuri::browser_proxy {
namespace {

using namespace std::chrono_literals;

// Both ends of a loopback connection on one I/O context.
struct Connection {
  asio::io_context io;
  tcp::socket near{io};
  tcp::socket far{io};

  Connection() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    near.connect(acceptor.local_endpoint());
    acceptor.accept(far);
  }
};

// What one read of `socket` under a deadline came to.
struct ReadOutcome {
  asio::error_code error;
  std::string bytes;
  bool deadline_passed = false;
};

awaitable<void> read_within(tcp::socket& socket, Clock::time_point deadline, std::optional<ReadOutcome>& outcome) {
  SocketDeadline limit(socket, deadline);
  char buffer[64];
  auto [error, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
  outcome = ReadOutcome{error, std::string(buffer, n), limit.passed()};
}

TEST(SocketDeadline, CutsAWaitingStepShortAndOnlyThat) {
  const struct {
    const char* name;
    bool peer_writes_first;
    Clock::duration limit;
    bool cut;
  } cases[] = {
      {"nothing comes before the deadline", false, 50ms, true},
      {"the bytes are there before the deadline", true, 1h, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection;
    if (c.peer_writes_first) asio::write(connection.far, asio::buffer(std::string("hello")));
    std::optional<ReadOutcome> outcome;
    asio::co_spawn(connection.io, read_within(connection.near, Clock::now() + c.limit, outcome), asio::detached);
    connection.io.run();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->deadline_passed, c.cut);
    if (c.cut) {
      EXPECT_EQ(outcome->error, asio::error::operation_aborted);
    } else {
      EXPECT_FALSE(outcome->error);
      EXPECT_EQ(outcome->bytes, "hello");
    }
  }
}

TEST(SocketDeadline, ADeadlineThatEndedLeavesTheSocketAlone) {
  Connection connection;
  std::optional<ReadOutcome> first;
  std::optional<ReadOutcome> second;
  asio::steady_timer later(connection.io);
  auto steps = [&]() -> awaitable<void> {
    asio::write(connection.far, asio::buffer(std::string("one")));
    // The first deadline ends with its step (its bytes are there already) ...
    co_await read_within(connection.near, Clock::now() + 50ms, first);
    // ... so it cannot cut the next read, which waits well past it without one of its own.
    later.expires_after(300ms);
    later.async_wait([&](asio::error_code) { asio::write(connection.far, asio::buffer(std::string("two"))); });
    char buffer[64];
    auto [error, n] = co_await connection.near.async_read_some(asio::buffer(buffer), use_tuple);
    second = ReadOutcome{error, std::string(buffer, n), false};
  };
  asio::co_spawn(connection.io, steps(), asio::detached);
  connection.io.run();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->bytes, "one");
  EXPECT_FALSE(second->error) << second->error.message();
  EXPECT_EQ(second->bytes, "two");
}

TEST(RelayBuffers, LentBuffersComeBackUpToWhatThePoolKeeps) {
  RelayBuffers pool(2);
  std::set<char*> kept;
  {
    auto a = pool.take();
    auto b = pool.take();
    auto c = pool.take();
    EXPECT_EQ(a.bytes().size(), kRelayBufferSize);
    EXPECT_EQ((std::set<char*>{a.bytes().data(), b.bytes().data(), c.bytes().data()}.size()), 3u);
    EXPECT_EQ(pool.idle(), 0u);
    // Given back in the reverse order: c and b are kept, a is freed.
    kept = {b.bytes().data(), c.bytes().data()};
  }
  EXPECT_EQ(pool.idle(), 2u);
  auto again = pool.take();
  auto another = pool.take();
  EXPECT_EQ((std::set<char*>{again.bytes().data(), another.bytes().data()}), kept) << "what was kept is lent again";
  EXPECT_EQ(pool.idle(), 0u);
}

}  // namespace
}  // namespace rorer_edazuri::browser_proxy
