// The scan of loopback ports with every connect waited for at once, against real sockets of this
// process: listening ones, closed ones and one whose queue of connections is full.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "base/unique_fd.h"
#include "platform/loopback_connection.h"

namespace rorer_edazuri::platform {
namespace {

using namespace std::chrono_literals;

// A socket bound to 127.0.0.1 on a port the system chose; listening when `backlog` is given.
struct BoundSocket {
  base::UniqueFd fd;
  std::uint16_t port = 0;

  explicit BoundSocket(std::optional<int> backlog) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    if (backlog) {
      EXPECT_EQ(::listen(fd.get(), *backlog), 0);
    }
  }
};

// A port bound but not listening: a connect there is refused at once.
std::uint16_t refusing_port(std::vector<BoundSocket>& keep) { return keep.emplace_back(std::nullopt).port; }

TEST(LoopbackScan, FindsTheListeningPortsInTheirOrderAndLeavesOutRefusedAndStuckOnes) {
  std::vector<BoundSocket> keep;
  keep.reserve(8);
  BoundSocket first(16);
  BoundSocket second(16);
  // A listener that never accepts, with its queue filled: a further connect gets no answer.
  BoundSocket full(0);
  std::vector<base::UniqueFd> queued;
  for (int i = 0; i < 4; ++i) {
    base::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(full.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    queued.push_back(std::move(client));
  }
  const std::uint16_t refused = refusing_port(keep);

  const std::vector<std::uint16_t> ports = {second.port, refused, full.port, first.port};
  EXPECT_EQ(loopback_ports_accepting(ports, 300ms), (std::vector<std::uint16_t>{second.port, first.port}));
  EXPECT_EQ(loopback_ports_accepting({refused, refusing_port(keep)}, 2s), std::vector<std::uint16_t>{});
  EXPECT_EQ(loopback_ports_accepting({}, 2s), std::vector<std::uint16_t>{});
  // The scan's connection waits in the listener's queue, already closed, with nothing sent.
  base::UniqueFd taken(::accept(first.fd.get(), nullptr, nullptr));
  ASSERT_TRUE(taken);
  char byte = 0;
  EXPECT_EQ(::recv(taken.get(), &byte, 1, 0), 0);
}

}  // namespace
}  // namespace rorer_edazuri::platform
