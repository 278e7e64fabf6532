#include "platform/machine.h"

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

}  // namespace rorer_edazuri::platform
