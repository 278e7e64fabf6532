// Connections taken off a listener of this process: what the kernel tells with each one (where it
// came from, the listener's options) and who opened it, asked again and again through one
// socket-table socket.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "base/unique_fd.h"
#include "platform/loopback_connection.h"
#include "platform/socket_descriptors.h"

namespace rorer_edazuri::platform {
namespace {

int option_of(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &size), 0);
  return value;
}

void turn_on(int fd, int level, int name) {
  int on = 1;
  ASSERT_EQ(::setsockopt(fd, level, name, &on, sizeof on), 0);
}

Ipv4Endpoint local_end(int fd) {
  sockaddr_in addr{};
  socklen_t size = sizeof addr;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size), 0);
  return {ntohl(addr.sin_addr.s_addr), ntohs(addr.sin_port)};
}

struct Listener {
  base::UniqueFd fd;
  Ipv4Endpoint end;

  Listener() {
    auto opened = open_tcp_socket(SocketFamily::ipv4);
    EXPECT_TRUE(opened);
    fd = std::move(opened).value();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd.get(), 16), 0);
    end = local_end(fd.get());
  }

  // A client connected to it, its connection not yet accepted.
  base::UniqueFd connect_client() const {
    base::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(end.address);
    addr.sin_port = htons(end.port);
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return client;
  }
};

TEST(AcceptedConnections, TheKernelNamesThePeerAndTheListenersOptionsCarryOver) {
  for (bool listener_options : {true, false}) {
    SCOPED_TRACE(listener_options ? "options set on the listener" : "no options on the listener");
    Listener listener;
    if (listener_options) {
      turn_on(listener.fd.get(), SOL_SOCKET, SO_KEEPALIVE);
      turn_on(listener.fd.get(), IPPROTO_TCP, TCP_NODELAY);
    }
    auto client = listener.connect_client();
    auto taken = accept_connection(listener.fd.get());
    ASSERT_EQ(taken.kind, AcceptedConnection::Kind::accepted);
    ASSERT_TRUE(taken.ipv4_peer);
    auto client_end = local_end(client.get());
    EXPECT_EQ(taken.ipv4_peer->address, client_end.address);
    EXPECT_EQ(taken.ipv4_peer->port, client_end.port);
    // The proxy relies on this instead of setting them on every connection it accepts.
    EXPECT_EQ(option_of(taken.connection.get(), SOL_SOCKET, SO_KEEPALIVE) != 0, listener_options);
    EXPECT_EQ(option_of(taken.connection.get(), IPPROTO_TCP, TCP_NODELAY) != 0, listener_options);
  }
}

TEST(AcceptedConnections, OneSocketTableSocketAnswersForEveryConnection) {
  Listener listener;
  SocketTable table;
  std::vector<base::UniqueFd> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(listener.connect_client());
    auto taken = accept_connection(listener.fd.get());
    ASSERT_EQ(taken.kind, AcceptedConnection::Kind::accepted);
    Ipv4ConnectionEnds ends{listener.end.address, listener.end.port, taken.ipv4_peer->address, taken.ipv4_peer->port};
    for (int asked = 0; asked < 2; ++asked) {
      auto end = table.connecting_end_of(ends);
      ASSERT_TRUE(end) << end.error();
      ASSERT_TRUE(end->has_value());
      EXPECT_EQ((*end)->uid, current_user_id());
      EXPECT_NE((*end)->inode, 0u) << "the client's socket is held by this process";
      auto once = connecting_end_of(ends);
      ASSERT_TRUE(once && once->has_value());
      EXPECT_EQ((*once)->inode, (*end)->inode) << "the one-off question gives the same answer";
    }
    // Ends that no connection has (the listener's port at both ends) are answered as none, and
    // the socket goes on answering.
    Ipv4ConnectionEnds made_up = ends;
    made_up.remote_port = listener.end.port;
    auto none = table.connecting_end_of(made_up);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->has_value());
  }
}

// A listener is stopped for every holder of it: a program that starts while the listener is open
// holds a copy of it until its exec has let go, and a listener merely closed would go on taking
// connections nobody serves for that long. A copy held here stands for that program's.
TEST(AcceptedConnections, AStoppedListenerRefusesWhileACopyOfItIsStillOpen) {
  Listener listener;
  auto copy = duplicate_socket(listener.fd.get());
  ASSERT_TRUE(copy);
  auto waiting = listener.connect_client();
  stop_listening(listener.fd.get());
  listener.fd.reset();

  char byte = 0;
  EXPECT_EQ(::recv(waiting.get(), &byte, 1, 0), -1) << "a connection waiting to be accepted is reset";
  EXPECT_EQ(errno, ECONNRESET);
  base::UniqueFd late(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(listener.end.address);
  addr.sin_port = htons(listener.end.port);
  EXPECT_EQ(::connect(late.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), -1) << "the port still takes connections";
  EXPECT_EQ(errno, ECONNREFUSED);
}

}  // namespace
}  // namespace rorer_edazuri::platform
