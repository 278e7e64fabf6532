#pragma once
// A listener in a process of its own, of a chosen address form and, when asked, of another user
// (the tests run as root; the child drops to the given uid before it makes its socket). It
// answers every request with one fixed answer and hands everything it received to the test, so a
// test can tell whether a secret reached it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace rorer_edazuri::testkit {

enum class ListenerForm {
  ipv4_loopback,      // 127.0.0.1:<port>
  ipv4_any,           // 0.0.0.0:<port>
  ipv6_dual_stack,    // [::]:<port>, taking IPv4 connections too
  ipv6_only_any,      // [::]:<port> with IPV6_V6ONLY: never reached through 127.0.0.1
  ipv4_mapped_any,    // [::ffff:0.0.0.0]:<port>: reached through 127.0.0.1
};

// The uid of "nobody", the other user of these tests.
inline constexpr uid_t kOtherUser = 65534;

class PortListener {
 public:
  // Throws when the child could not listen (the port is taken, or the form is not offered here).
  PortListener(ListenerForm form, std::uint16_t port, std::optional<uid_t> as_user, std::string answer);
  ~PortListener();
  PortListener(const PortListener&) = delete;
  PortListener& operator=(const PortListener&) = delete;

  pid_t pid() const { return pid_; }
  // Every byte received so far, over all connections.
  std::string received() const;

 private:
  pid_t pid_ = -1;
  int report_fd_ = -1;
  mutable std::mutex mutex_;
  mutable std::string received_;
};

// A client of another user: a child process that drops to `as_user`, connects to
// 127.0.0.1:<port>, sends `request` and reads until the other side closes or `limit` passes.
// Answers what it received and whether the other side closed; nothing when it could not connect.
struct OtherUserExchange {
  std::string received;
  bool closed = false;
};
std::optional<OtherUserExchange> exchange_as_user(uid_t as_user, std::uint16_t port, const std::string& request,
                                                  std::chrono::milliseconds limit);

// A plain HTTP answer with a body.
std::string http_answer(int status, const std::string& body);

}  // namespace rorer_edazuri::testkit
