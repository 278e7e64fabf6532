#include "platform/machine.h"

#include <limits.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"

namespace rorer_edazuri::platform {

std::string release_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__arm__)
  return "linux-armv7";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__riscv) && __riscv_xlen == 64
  return "linux-riscv64";
#else
  return "linux-unknown";
#endif
}

std::string host_name() {
  // A name of the longest length comes without its terminating NUL: the buffer has room for one.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::optional<bool> is_own_address(const base::IpAddress& address) {
  // Binding is the system's own test, up to date at every call, and a few system calls where
  // listing every interface's addresses costs a netlink dump that grows with their number.
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto bytes = address.bytes();
  if (address.is_v4()) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    std::memcpy(&v4->sin_addr, bytes.data(), 4);
    length = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    std::memcpy(&v6->sin6_addr, bytes.data(), 16);
    length = sizeof *v6;
  }
  base::UniqueFd probe(::socket(storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe) return std::nullopt;
  if (::bind(probe.get(), reinterpret_cast<const sockaddr*>(&storage), length) == 0) return true;
  if (errno == EADDRNOTAVAIL) return false;
  return std::nullopt;
}

}  // namespace rorer_edazuri::platform
