#include "support/port_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace rorer_edazuri::testkit {

namespace {

// The child's whole life; only plain system calls, as it is a fork of a threaded process.
[[noreturn]] void serve(ListenerForm form, std::uint16_t port, std::optional<uid_t> as_user, const std::string& answer,
                        int ready_fd, int report_fd) {
  if (as_user) {
    // Raw calls: the C library's own setuid would try to reach threads this fork does not have.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, *as_user, *as_user, *as_user) != 0 ||
        ::syscall(SYS_setresuid, *as_user, *as_user, *as_user) != 0) {
      ::_exit(3);
    }
  }
  bool v6 = form == ListenerForm::ipv6_dual_stack || form == ListenerForm::ipv6_only_any ||
            form == ListenerForm::ipv4_mapped_any;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int rc;
  if (v6) {
    int only = form == ListenerForm::ipv6_only_any ? 1 : 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    if (form == ListenerForm::ipv4_mapped_any) {
      addr.sin6_addr.s6_addr[10] = 0xff;
      addr.sin6_addr.s6_addr[11] = 0xff;
    }
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = form == ListenerForm::ipv4_any ? htonl(INADDR_ANY) : htonl(INADDR_LOOPBACK);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0 || ::listen(fd, 16) != 0) ::_exit(4);
  char ok = 'y';
  (void)!::write(ready_fd, &ok, 1);
  ::close(ready_fd);
  for (;;) {
    int client = ::accept(fd, nullptr, nullptr);
    if (client < 0) continue;
    // Read the request until its head and a short body have arrived or the client goes quiet.
    char buffer[4096];
    for (;;) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 300) <= 0) break;
      ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      (void)!::write(report_fd, buffer, static_cast<std::size_t>(n));
      if (::memmem(buffer, static_cast<std::size_t>(n), "\r\n\r\n", 4) != nullptr) {
        // The head is complete; a body, if any, came with it or follows at once.
        pollfd more{client, POLLIN, 0};
        if (::poll(&more, 1, 50) <= 0) break;
      }
    }
    (void)!::write(client, answer.data(), answer.size());
    ::shutdown(client, SHUT_WR);
    ::close(client);
  }
}

// The client's whole life, in the same plain calls. It writes one status byte ('n': no
// connection, 'c': closed by the other side, 't': time ran out) and then what it received.
[[noreturn]] void exchange_child(uid_t as_user, std::uint16_t port, const std::string& request, int limit_ms,
                                 int report_fd) {
  if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, as_user, as_user, as_user) != 0 ||
      ::syscall(SYS_setresuid, as_user, as_user, as_user) != 0) {
    ::_exit(3);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    (void)!::write(report_fd, "n", 1);
    ::_exit(0);
  }
  (void)!::write(fd, request.data(), request.size());
  // No allocation here: another thread of the parent may have held the allocator's lock.
  char status = 't';
  static char received[65536];
  std::size_t used = 0;
  while (used < sizeof received) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, limit_ms) <= 0) break;
    ssize_t n = ::read(fd, received + used, sizeof received - used);
    if (n <= 0) {
      status = 'c';
      break;
    }
    used += static_cast<std::size_t>(n);
  }
  (void)!::write(report_fd, &status, 1);
  (void)!::write(report_fd, received, used);
  ::_exit(0);
}

}  // namespace

std::optional<OtherUserExchange> exchange_as_user(uid_t as_user, std::uint16_t port, const std::string& request,
                                                  std::chrono::milliseconds limit) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(report[0]);
    exchange_child(as_user, port, request, static_cast<int>(limit.count()), report[1]);
  }
  ::close(report[1]);
  std::string all;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(report[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (all.empty()) throw std::runtime_error("the other user's client failed to start");
  if (all[0] == 'n') return std::nullopt;
  return OtherUserExchange{all.substr(1), all[0] == 'c'};
}

PortListener::PortListener(ListenerForm form, std::uint16_t port, std::optional<uid_t> as_user, std::string answer) {
  int ready[2];
  int report[2];
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::close(ready[0]);
    ::close(report[0]);
    serve(form, port, as_user, answer, ready[1], report[1]);
  }
  ::close(ready[1]);
  ::close(report[1]);
  report_fd_ = report[0];
  char ok = 0;
  pollfd p{ready[0], POLLIN, 0};
  bool listening = ::poll(&p, 1, 10000) > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 'y';
  ::close(ready[0]);
  if (!listening) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(report_fd_);
    throw std::runtime_error("the test listener could not listen on port " + std::to_string(port));
  }
}

PortListener::~PortListener() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  ::close(report_fd_);
}

std::string PortListener::received() const {
  // The child reports what it read before it answers, so whatever a finished request carried is
  // already in the pipe.
  std::lock_guard lock(mutex_);
  char buffer[4096];
  for (;;) {
    pollfd p{report_fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
    ssize_t n = ::read(report_fd_, buffer, sizeof buffer);
    if (n <= 0) break;
    received_.append(buffer, static_cast<std::size_t>(n));
  }
  return received_;
}

std::string http_answer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " Answer\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace rorer_edazuri::testkit
