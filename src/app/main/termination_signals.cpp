#include "app/main/termination_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "base/thread.h"
#include "base/unique_fd.h"

namespace rorer_edazuri::main {

namespace {

constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
// The byte the destructor writes to end the watcher; no signal has number 0.
constexpr unsigned char kStopWatcher = 0;

// The write end of the pipe, read by the signal handler. Process-wide because a signal handler can
// reach nothing else; -1 while no watcher runs.
std::atomic<int> g_signal_pipe{-1};

extern "C" void on_termination_signal(int number) {
  int saved_errno = errno;
  int fd = g_signal_pipe.load();
  if (fd >= 0) {
    auto byte = static_cast<unsigned char>(number);
    (void)!::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

}  // namespace

struct TerminationSignals::State {
  base::UniqueFd read_end;
  base::UniqueFd write_end;
  base::NamedThread watcher;
};

TerminationSignals::TerminationSignals(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<TerminationSignals> TerminationSignals::install() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "Ctrl+C will end the app without stopping its processes: %s\n", std::strerror(errno));
    return nullptr;
  }
  auto state = std::make_unique<State>();
  state->read_end = base::UniqueFd(fds[0]);
  state->write_end = base::UniqueFd(fds[1]);
  g_signal_pipe.store(state->write_end.get());

  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  sigemptyset(&action.sa_mask);
  // One clean exit per run; the next signal ends the process even if that exit hangs.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  for (int number : kSignals) ::sigaction(number, &action, nullptr);
  return std::unique_ptr<TerminationSignals>(new TerminationSignals(std::move(state)));
}

void TerminationSignals::attach(host::AppHandle& app) {
  int read_fd = state_->read_end.get();
  auto watcher = base::NamedThread::spawn("termination-signals", [read_fd, &app] {
    for (;;) {
      unsigned char byte = 0;
      ssize_t got = ::read(read_fd, &byte, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || byte == kStopWatcher) return;
      log::info(log::kRootTarget, "Received {}; the app is shutting down", ::strsignal(byte));
      app.exit(0);
    }
  });
  if (!watcher) {
    log::warn(log::kRootTarget, "Ctrl+C will end the app without stopping its processes: {}", watcher.error());
    for (int number : kSignals) ::signal(number, SIG_DFL);
    return;
  }
  state_->watcher = std::move(*watcher);
}

TerminationSignals::~TerminationSignals() {
  for (int number : kSignals) ::signal(number, SIG_DFL);
  g_signal_pipe.store(-1);
  if (state_->watcher.joinable()) {
    unsigned char stop = kStopWatcher;
    (void)!::write(state_->write_end.get(), &stop, 1);
    state_->watcher.join();
  }
}

}  // namespace rorer_edazuri::main
