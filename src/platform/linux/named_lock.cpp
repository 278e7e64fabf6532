#include "platform/named_lock.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs.h"
#include "platform/runtime_dir.h"

namespace rorer_edazuri::platform {

namespace {

// How often a taker starts again because the file it locked was removed by a holder letting go.
// Each round means another process took and released the lock meanwhile; so many rounds in a row
// mean the lock is in constant use, and it is answered as busy.
constexpr int kTakeRounds = 64;

// Whether `fd` is the file at `path` now (not one removed or replaced since it was opened).
bool still_at_path(const base::UniqueFd& fd, const std::string& path) {
  struct stat held {};
  struct stat there {};
  if (::fstat(fd.get(), &held) != 0 || ::lstat(path.c_str(), &there) != 0) return false;
  return held.st_dev == there.st_dev && held.st_ino == there.st_ino;
}

}  // namespace

base::Result<std::string> named_lock_file(std::string_view name) {
  auto dir = user_runtime_dir();
  if (!dir) return std::move(dir).take_error();
  std::string file;
  for (char c : name) file += (c == '\\' || c == '/') ? '-' : c;
  return (*dir / (file + ".lock")).string();
}

NamedLock::Attempt NamedLock::try_acquire(std::string_view name) {
  auto file = named_lock_file(name);
  if (!file) return Attempt{Outcome::Failed, std::nullopt, file.error()};
  for (int round = 0; round < kTakeRounds; ++round) {
    // Whatever else stands at the lock's place (a folder, a pipe, a link) is set aside for a lock file.
    auto fd = base::open_lock_file(*file, "rorer_edazuri::named_lock");
    if (!fd) return Attempt{Outcome::Failed, std::nullopt, fd.error()};
    int rc;
    do {
      rc = ::flock(fd->get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (errno == EWOULDBLOCK) return Attempt{Outcome::Busy, std::nullopt, {}};
      return Attempt{Outcome::Failed, std::nullopt, std::strerror(errno), Attempt::Step::lock};
    }
    if (still_at_path(*fd, *file)) return Attempt{Outcome::Held, NamedLock(std::string(name), *file, std::move(*fd)), {}};
  }
  return Attempt{Outcome::Busy, std::nullopt, {}};
}

NamedLock& NamedLock::operator=(NamedLock&& other) noexcept {
  if (this != &other) {
    release();
    name_ = std::move(other.name_);
    file_ = std::move(other.file_);
    fd_ = std::move(other.fd_);
  }
  return *this;
}

void NamedLock::release() noexcept {
  if (!fd_) return;
  // Removed while still held: a taker that opened this file meanwhile either finds it locked, or
  // locks it after we are gone and then sees that it is no longer the file at the path. A file
  // that took its place (someone moved ours away) is not ours to remove.
  if (still_at_path(fd_, file_)) ::unlink(file_.c_str());
  fd_.reset();
}

}  // namespace rorer_edazuri::platform
