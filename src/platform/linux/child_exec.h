#pragma once
// Steps every forked child takes before exec, shared by the ways this platform starts programs.
// Only async-signal-safe calls: the parent may have had other threads when it forked.

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <unistd.h>

namespace rorer_edazuri::platform::child_exec {

// The program starts with no signal blocked and the signals we handle or ignore at their defaults.
inline void restore_default_signals() {
  sigset_t all;
  sigemptyset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
  }
}

// Nothing beyond the three standard streams reaches the program (pipes, sockets, lock files).
inline void close_inherited_descriptors_on_exec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 4096; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

}  // namespace rorer_edazuri::platform::child_exec
