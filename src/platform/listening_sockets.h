#pragma once
// Which local process listens on a loopback TCP port. Before the shell hands the desktop secret to
// a port it asks the system who holds the listening socket there: a process of another user, or a
// process that is not the backend we started, must never receive it.

#include <sys/types.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace rorer_edazuri::platform {

struct TcpListener {
  std::uint64_t inode = 0;
  uid_t uid = 0;
};

// The listening TCP sockets of this network namespace that accept connections to 127.0.0.1:<port>:
// bound to 127.0.0.1 or to any IPv4 address, or dual-stack to any IPv6 address or the mapped
// loopback address.
std::vector<TcpListener> loopback_listeners(std::uint16_t port);

// Parses one table in the kernel's text form (the tcp or tcp6 file of /proc/net) and keeps the
// listening sockets that take connections to 127.0.0.1:<port>. Malformed lines are skipped.
std::vector<TcpListener> parse_tcp_table(std::string_view text, bool ipv6, std::uint16_t port);

// Whether the process holds the socket with this inode among its open descriptors. False when its
// descriptors cannot be read (it ended, or belongs to someone else).
bool process_holds_socket(pid_t pid, std::uint64_t inode);

}  // namespace rorer_edazuri::platform
