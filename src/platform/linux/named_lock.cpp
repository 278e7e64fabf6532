#include "platform/named_lock.h"

#include <sys/file.h>

#include <cerrno>
#include <cstring>

#include "base/fs.h"
#include "platform/runtime_dir.h"

namespace rorer_edazuri::platform {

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
  return Attempt{Outcome::Held, NamedLock(std::string(name), std::move(*fd)), {}};
}

}  // namespace rorer_edazuri::platform
