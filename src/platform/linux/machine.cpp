#include "platform/machine.h"

#include <limits.h>
#include <unistd.h>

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

}  // namespace rorer_edazuri::platform
