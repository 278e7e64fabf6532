/*
 * Lifts the soft limit on open files to the hard limit and remembers the earlier value, so that a
 * forked child can put it back. Raise and restore share one atomic, and a restore with no recorded
 * raise changes nothing. A separate probe tells whether another descriptor can still be opened.
 */
#include "platform/descriptor_limit.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/text.h"

namespace rorer_edazuri::platform {

namespace {

// The soft limit the process was started with, once it has been raised; 0 before. Written once
// at start, read in forked children, where only a lock-free load is safe.
std::atomic<rlim_t> given_soft_limit{0};
static_assert(std::atomic<rlim_t>::is_always_lock_free);

base::Result<DescriptorLimit> limit_error(int error) {
  return base::err("The limit on open files could not be read or changed: " + base::errno_text(error) + ".");
}

}  // namespace

base::Result<DescriptorLimit> descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return limit_error(errno);
  return DescriptorLimit{limit.rlim_cur, limit.rlim_max};
}

base::Result<DescriptorLimit> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return limit_error(errno);
  if (limit.rlim_cur != limit.rlim_max) {
    rlim_t given = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return limit_error(errno);
    rlim_t expected = 0;
    // Only the first raise is recorded: after 1024 goes to 4096, a later exchange no longer finds
    // 0 and 1024 stays.
    given_soft_limit.compare_exchange_strong(expected, given);
  }
  return DescriptorLimit{limit.rlim_cur, limit.rlim_max};
}

bool descriptor_table_full() {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  // EMFILE is this process's limit, ENFILE the whole system's; another failure, such as a missing
  // /dev/null, does not count as full.
  return errno == EMFILE || errno == ENFILE;
}

void restore_given_descriptor_limit() noexcept {
  rlim_t given = given_soft_limit.load();
  if (given == 0) return;
  rlimit limit{};
  // A soft limit above the hard one would be refused, so the current limits then stay.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || given > limit.rlim_max) return;
  limit.rlim_cur = given;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace rorer_edazuri::platform
