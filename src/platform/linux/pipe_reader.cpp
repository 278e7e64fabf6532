/*
 * Reads pipes and tells whether a process holds one open. pipe_id turns an open end into its inode
 * number, which holds_pipe then looks for among the descriptors of a process. PipeReader reads
 * piece by piece, to the end, or up to a deadline.
 */
#include "platform/pipe_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace rorer_edazuri::platform {

std::optional<PipeId> pipe_id(const base::UniqueFd& end) {
  struct stat facts {};
  if (!end || ::fstat(end.get(), &facts) != 0 || !S_ISFIFO(facts.st_mode)) return std::nullopt;
  return PipeId{static_cast<unsigned long long>(facts.st_ino)};
}

bool holds_pipe(ProcessId pid, const std::vector<PipeId>& pipes) {
  // Each open descriptor of a process is a link in /proc/<pid>/fd; a pipe's reads "pipe:[<inode>]".
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(folder.c_str());
  // A process that has ended, or whose folder we may not read, is answered as not holding the
  // pipe.
  if (dir == nullptr) return false;
  bool held = false;
  char target[64];
  while (!held) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    ssize_t length = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target - 1);
    // "." and ".." are no links, so readlinkat fails on them and they are passed over here.
    if (length <= 0) continue;
    target[length] = '\0';
    unsigned long long inode = 0;
    if (std::sscanf(target, "pipe:[%llu]", &inode) != 1) continue;
    held = std::find(pipes.begin(), pipes.end(), PipeId{inode}) != pipes.end();
  }
  ::closedir(dir);
  return held;
}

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
    // Waiting at most a second at a time keeps a far deadline within the range of int; the loop
    // then looks at the clock again.
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t n = ::read(pipe_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    // Reading goes on once keep is reached, so the writer doesn't block on a full pipe. With keep
    // 10 and 8 bytes in out, a read of 5 adds 2 and drops 3.
    if (out.size() < keep) out.append(buffer, std::min(static_cast<std::size_t>(n), keep - out.size()));
  }
}

}  // namespace rorer_edazuri::platform
