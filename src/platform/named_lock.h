#pragma once
// Machine-visible named locks, taken without waiting: the stand-in of named mutexes. Each name is
// a lock file in the user's runtime folder held with flock(); the lock dies with its holder, so a
// holder that was killed leaves the lock free for the next taker.
//
// A holder removes its lock file when it lets go, while it still holds it, so no file stays behind
// for every name ever used. A taker may therefore lock a file that was removed after it opened it:
// the lock counts only when the file it locked is still the one at the path, and otherwise it
// tries again with the file there now.

#include <string>
#include <string_view>
#include <optional>
#include <variant>

#include "base/result.h"
#include "base/unique_fd.h"

namespace rorer_edazuri::platform {

class NamedLock {
 public:
  enum class Outcome { Held, Busy, Failed };

  // Held: the lock is ours until the object is dropped. Busy: someone else holds it (another
  // process, or another handle of this process). Failed: `error` says why it could not be tried.
  struct Attempt;
  static Attempt try_acquire(std::string_view name);

  NamedLock(NamedLock&&) noexcept = default;
  NamedLock& operator=(NamedLock&& other) noexcept;
  ~NamedLock() { release(); }

  const std::string& name() const { return name_; }

 private:
  NamedLock(std::string name, std::string file, base::UniqueFd fd)
      : name_(std::move(name)), file_(std::move(file)), fd_(std::move(fd)) {}
  // Removes the lock file (unless something else has taken its place) and lets go of the lock.
  void release() noexcept;

  std::string name_;
  std::string file_;
  base::UniqueFd fd_;
};

struct NamedLock::Attempt {
  // For Failed: whether the lock file could not be opened, or could be opened but not locked.
  enum class Step { open, lock };
  Outcome outcome;
  std::optional<NamedLock> lock;
  std::string error;  // the operating system's text, for Failed
  Step failed_step = Step::open;
};

// The lock file that stands for `name` (the name with path separators replaced).
base::Result<std::string> named_lock_file(std::string_view name);

}  // namespace rorer_edazuri::platform
