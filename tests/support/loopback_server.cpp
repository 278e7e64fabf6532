/*
 * Runs a small HTTP server for tests on one background thread, and offers a probe for whether a
 * port accepts connections. The constructor binds and listens before it starts the thread, so a
 * client can connect as soon as the object exists. The thread takes one connection at a time: it
 * reads a request, calls the handler, writes the answer and closes. A slow handler therefore holds
 * up later clients, and whatever it touches is used from the server's thread.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <stdexcept>

namespace rorer_edazuri::testkit {

// The range 0 to 0 has a span of one and yields port 0, which asks the system for a free port.
LoopbackServer::LoopbackServer(Handler handler) : LoopbackServer(std::move(handler), PortRange{0, 0}) {}

LoopbackServer::LoopbackServer(Handler handler, PortRange range) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(range.every_address ? INADDR_ANY : INADDR_LOOPBACK);
  // A free port of the range, tried from a random place in it (tests beside this one take others).
  const unsigned span = range.last >= range.first ? range.last - range.first + 1u : 1u;
  const unsigned start = static_cast<unsigned>(std::random_device{}()) % span;
  bool bound = false;
  for (unsigned i = 0; i < span && !bound; ++i) {
    // The offset wraps inside the range, so each port is tried once at most. For 20000 to 32767
    // the span is 12768; a start of 12767 tries 32767 first and then 20000.
    addr.sin_port = htons(static_cast<std::uint16_t>(range.first + (start + i) % span));
    bound = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  if (!bound || ::listen(listen_fd_, 64) != 0) throw std::runtime_error("the test server could not listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  // Read back from the socket, because a bind to port 0 leaves the choice to the system.
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
  // The thread sees the flag after its 50 ms poll or after the connection in hand. It is joined
  // before the listening socket is closed, as it still uses that descriptor.
  stopping_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::string LoopbackServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string LoopbackServer::answer(int status, const std::string& reason, const std::string& body,
                                   const std::string& extra_headers) {
  // Each extra header must bring its own CRLF, because the blank line that ends the head follows
  // directly.
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

void LoopbackServer::serve() {
  while (!stopping_) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    std::string data;
    char buffer[8192];
    SeenRequest request;
    while (true) {
      pollfd cfd{fd, POLLIN, 0};
      // Two seconds without data end the read, and the handler is still called with what was
      // parsed; the head is empty if its blank line never came.
      if (::poll(&cfd, 1, 2000) <= 0) break;
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
      auto end = data.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      request.head = data.substr(0, end);
      std::size_t length = 0;
      auto pos = request.head.find("Content-Length:");
      if (pos == std::string::npos) pos = request.head.find("content-length:");
      // The header name with its colon is 15 characters, and stoul skips the space after it.
      if (pos != std::string::npos) length = std::stoul(request.head.substr(pos + 15));
      // The four bytes are the blank line, so this compares the body bytes received so far with
      // the announced length.
      if (data.size() - end - 4 < length) continue;
      request.body = data.substr(end + 4, length);
      break;
    }
    auto sp1 = request.head.find(' ');
    auto sp2 = request.head.find(' ', sp1 + 1);
    if (sp1 != std::string::npos && sp2 != std::string::npos) {
      request.method = request.head.substr(0, sp1);
      // "GET /a HTTP/1.1" gives the method GET and the target /a.
      request.target = request.head.substr(sp1 + 1, sp2 - sp1 - 1);
    }
    std::string reply = handler_(request);
    (void)!::write(fd, reply.data(), reply.size());
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
}

bool accepts_connections(const std::string& address) {
  // Splits at the last colon. An address without one is refused, while a port that is not a number
  // makes stoi throw.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &to.sin_addr);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return connected;
}

}  // namespace rorer_edazuri::testkit
