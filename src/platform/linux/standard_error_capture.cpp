#include "platform/standard_error_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/thread.h"
#include "base/unique_fd.h"

namespace rorer_edazuri::platform {

struct StandardErrorCapture::State {
  base::UniqueFd original;   // what standard error was before
  base::UniqueFd read_end;   // the pipe that standard error now is
  base::UniqueFd stop_read;  // closing stop_write ends the reader
  base::UniqueFd stop_write;
  LineHandler on_line;
  base::NamedThread reader;

  // Reads until told to stop; then takes what is already in the pipe and ends. Writers that are
  // still alive then (helpers that outlive the shell) find the pipe closed.
  void read_lines() {
    std::string pending;
    char buffer[4096];
    bool stopping = false;
    for (;;) {
      if (!stopping) {
        pollfd waits[2] = {{read_end.get(), POLLIN, 0}, {stop_read.get(), POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0 && errno != EINTR) break;
        if (waits[1].revents != 0) {
          stopping = true;
          ::fcntl(read_end.get(), F_SETFL, ::fcntl(read_end.get(), F_GETFL) | O_NONBLOCK);
        }
      }
      ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN && !stopping) continue;
      if (got <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(got));
      hand_over_lines(pending);
    }
    if (!pending.empty()) on_line(pending);
  }

  void hand_over_lines(std::string& pending) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = pending.find('\n', start);
      const std::size_t limit = start + kMaxLine;
      if (end != std::string::npos && end <= limit) {
        on_line(std::string_view(pending).substr(start, end - start));
        start = end + 1;
      } else if (pending.size() >= limit) {
        on_line(std::string_view(pending).substr(start, kMaxLine));
        start = limit;
      } else {
        break;
      }
    }
    pending.erase(0, start);
  }
};

StandardErrorCapture::StandardErrorCapture(std::unique_ptr<State> state) : state_(std::move(state)) {}

base::Result<std::unique_ptr<StandardErrorCapture>> StandardErrorCapture::start(LineHandler on_line) {
  auto state = std::make_unique<State>();
  state->on_line = std::move(on_line);
  state->original = base::UniqueFd(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
  if (!state->original) return base::err(std::string("standard error cannot be kept: ") + std::strerror(errno));
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return base::err(std::string("no pipe for standard error: ") + std::strerror(errno));
  state->read_end = base::UniqueFd(pipe_fds[0]);
  base::UniqueFd write_end(pipe_fds[1]);
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return base::err(std::string("no pipe for standard error: ") + std::strerror(errno));
  state->stop_read = base::UniqueFd(pipe_fds[0]);
  state->stop_write = base::UniqueFd(pipe_fds[1]);
  State* raw = state.get();
  auto reader = base::NamedThread::spawn("standard-error", [raw] { raw->read_lines(); });
  if (!reader) return std::move(reader).take_error();
  state->reader = std::move(*reader);
  // From here on this process and every child it starts write their standard error into the pipe
  // (dup2 leaves the new descriptor 2 inheritable, as standard error must be).
  if (::dup2(write_end.get(), STDERR_FILENO) < 0) {
    int code = errno;
    state->stop_write.reset();
    state->reader.join();
    return base::err(std::string("standard error cannot be captured: ") + std::strerror(code));
  }
  return std::unique_ptr<StandardErrorCapture>(new StandardErrorCapture(std::move(state)));
}

void StandardErrorCapture::give_back() noexcept { ::dup2(state_->original.get(), STDERR_FILENO); }

StandardErrorCapture::~StandardErrorCapture() {
  give_back();
  state_->stop_write.reset();
  state_->reader.join();
}

}  // namespace rorer_edazuri::platform
