/*
 * Pushes a buffer through write, advancing past each accepted piece; an empty buffer succeeds
 * without a system call.
 */
#include "base/write_all.h"

#include <unistd.h>

#include <cerrno>

#include "base/text.h"

namespace rorer_edazuri::base {

Status write_all(int fd, std::string_view contents) {
  const char* data = contents.data();
  std::size_t left = contents.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno_text(errno));
    }
    // Looping on zero could spin forever, since nothing would advance.
    if (n == 0) return err("the disk accepted no more bytes");
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace rorer_edazuri::base
