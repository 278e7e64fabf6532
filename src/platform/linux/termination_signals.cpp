#include "platform/termination_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/thread.h"
#include "base/unique_fd.h"

namespace rorer_edazuri::platform {

namespace {

constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
// The byte the destructor writes to end the watcher; no signal has number 0.
constexpr unsigned char kStopWatcher = 0;

// The write end of the pipe, read by the signal handler. Process-wide because a signal handler can
// reach nothing else; -1 while no watcher is installed.
std::atomic<int> g_signal_pipe{-1};

// Only writes the signal's number to the pipe: all a signal handler may safely do.
extern "C" void on_termination_signal(int number) {
  int saved_errno = errno;
  int fd = g_signal_pipe.load();
  if (fd >= 0) {
    auto byte = static_cast<unsigned char>(number);
    (void)!::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

void restore_default_actions() {
  for (int number : kSignals) ::signal(number, SIG_DFL);
}

}  // namespace

struct TerminationSignalWatcher::State {
  base::UniqueFd read_end;
  base::UniqueFd write_end;
  base::NamedThread thread;
};

TerminationSignalWatcher::TerminationSignalWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

base::Result<std::unique_ptr<TerminationSignalWatcher>> TerminationSignalWatcher::install() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::err(std::strerror(errno));
  auto state = std::make_unique<State>();
  state->read_end = base::UniqueFd(fds[0]);
  state->write_end = base::UniqueFd(fds[1]);
  g_signal_pipe.store(state->write_end.get());

  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  sigemptyset(&action.sa_mask);
  // One handled request per run; the next signal ends the process even if the way out hangs.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  for (int number : kSignals) ::sigaction(number, &action, nullptr);
  return std::unique_ptr<TerminationSignalWatcher>(new TerminationSignalWatcher(std::move(state)));
}

base::Status TerminationSignalWatcher::start(Handler handler) {
  int read_fd = state_->read_end.get();
  auto thread = base::NamedThread::spawn("termination-signals", [read_fd, handler = std::move(handler)] {
    for (;;) {
      unsigned char byte = 0;
      ssize_t got = ::read(read_fd, &byte, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || byte == kStopWatcher) return;
      handler(::strsignal(byte));
    }
  });
  if (!thread) {
    restore_default_actions();
    return base::err(thread.error());
  }
  state_->thread = std::move(*thread);
  return {};
}

TerminationSignalWatcher::~TerminationSignalWatcher() {
  restore_default_actions();
  g_signal_pipe.store(-1);
  if (state_->thread.joinable()) {
    unsigned char stop = kStopWatcher;
    (void)!::write(state_->write_end.get(), &stop, 1);
    state_->thread.join();
  }
}

}  // namespace rorer_edazuri::platform
