#include "platform/pipe_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace rorer_edazuri::platform {

base::Result<std::size_t> PipeReader::read_some(char* buffer, std::size_t size) {
  for (;;) {
    ssize_t got = ::read(pipe_.get(), buffer, size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EPIPE) return std::size_t{0};
    if (got < 0) return base::err(std::strerror(errno));
    return static_cast<std::size_t>(got);
  }
}

void PipeReader::drain() {
  char buffer[8192];
  for (;;) {
    auto got = read_some(buffer, sizeof buffer);
    if (!got || *got == 0) return;
  }
}

bool PipeReader::read_until(std::chrono::steady_clock::time_point deadline, std::string& out, std::size_t keep) {
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{pipe_.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t n = ::read(pipe_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    if (out.size() < keep) out.append(buffer, std::min(static_cast<std::size_t>(n), keep - out.size()));
  }
}

}  // namespace rorer_edazuri::platform
