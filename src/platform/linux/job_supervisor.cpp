#include "platform/job_supervisor.h"

#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace rorer_edazuri::platform {

namespace {

// One message on the pipe: an operation byte and a pid, written in one write() so that messages
// never interleave (PIPE_BUF makes writes this small atomic).
struct Message {
  char op;  // 'g' add a group, 'p' add a process, 'r' remove, 'a' arm, 'd' disarm
  pid_t pid;
};

constexpr int kMaxTracked = 4096;

// The supervisor's whole life. Only async-signal-safe calls: it runs in a fork of a process that
// may already have threads.
[[noreturn]] void supervise(int read_fd) {
  ::setsid();  // a terminal's Ctrl-C to the application's group must not reach the supervisor
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, nullptr);
  ::sigaction(SIGTERM, &ignore, nullptr);
  ::sigaction(SIGHUP, &ignore, nullptr);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  ::prctl(PR_SET_NAME, "brix-job", 0, 0, 0);

  pid_t tracked[kMaxTracked];
  bool group[kMaxTracked];
  int count = 0;
  bool armed = true;
  for (;;) {
    Message message;
    ssize_t got = ::read(read_fd, &message, sizeof message);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof message)) break;  // closed: the application is gone
    switch (message.op) {
      case 'g':
      case 'p':
        if (count < kMaxTracked) {
          tracked[count] = message.pid;
          group[count] = message.op == 'g';
          ++count;
        }
        break;
      case 'r':
        for (int i = 0; i < count; ++i) {
          if (tracked[i] == message.pid) {
            tracked[i] = tracked[count - 1];
            group[i] = group[count - 1];
            --count;
            break;
          }
        }
        break;
      case 'a': armed = true; break;
      case 'd': armed = false; break;
      default: break;
    }
  }
  if (armed) {
    for (int i = 0; i < count; ++i) {
      if (group[i]) ::kill(-tracked[i], SIGKILL);
      ::kill(tracked[i], SIGKILL);
    }
  }
  ::_exit(0);
}

std::mutex g_installed_mutex;
std::shared_ptr<JobSupervisor> g_installed;

}  // namespace

base::Result<std::unique_ptr<JobSupervisor>> JobSupervisor::start() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return base::err(fmt::format("Could not create the supervisor pipe: {}", std::strerror(errno)));
  }
  base::UniqueFd read_end(fds[0]);
  base::UniqueFd write_end(fds[1]);
  pid_t pid = ::fork();
  if (pid < 0) return base::err(fmt::format("Could not start the supervisor process: {}", std::strerror(errno)));
  if (pid == 0) {
    // Nothing but the read end may stay open here: an inherited copy of the write end would keep
    // the pipe open after the application died, and inherited sockets or locks would outlive it.
    int keep = read_end.get();
    if (keep != 3) {
      ::dup2(keep, 3);
      keep = 3;
    }
    ::close_range(4, ~0U, 0);
    for (int fd = 0; fd < 3; ++fd) {
      int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0 && null_fd != fd) {
        ::dup2(null_fd, fd);
        ::close(null_fd);
      }
    }
    supervise(keep);
  }
  read_end.reset();
  note_owned_child(pid, true);
  // A write to the pipe of a supervisor that died must answer EPIPE, not end the application.
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);
  }
  return std::unique_ptr<JobSupervisor>(new JobSupervisor(pid, std::move(write_end)));
}

JobSupervisor::~JobSupervisor() {
  // Closing the pipe is the supervisor's signal; with kill-on-close armed our children go with it.
  pipe_.reset();
  int status = 0;
  while (::waitpid(supervisor_pid_, &status, 0) < 0 && errno == EINTR) {
  }
  note_owned_child(supervisor_pid_, false);
}

base::Status JobSupervisor::send(char op, pid_t pid) {
  Message message{op, pid};
  for (;;) {
    ssize_t wrote = ::write(pipe_.get(), &message, sizeof message);
    if (wrote == static_cast<ssize_t>(sizeof message)) return {};
    if (wrote < 0 && errno == EINTR) continue;
    // MSG_NOSIGNAL does not exist for pipes; SIGPIPE is blocked by callers that care, and EPIPE
    // tells us the supervisor is gone.
    return base::err(wrote < 0 ? std::strerror(errno) : "short write to the supervisor");
  }
}

base::Status JobSupervisor::add(pid_t pid, bool whole_group) {
  std::lock_guard lock(mutex_);
  return send(whole_group ? 'g' : 'p', pid);
}

base::Status JobSupervisor::remove(pid_t pid) {
  std::lock_guard lock(mutex_);
  return send('r', pid);
}

base::Result<bool> JobSupervisor::kill_on_close() {
  std::lock_guard lock(mutex_);
  int status = 0;
  pid_t gone = ::waitpid(supervisor_pid_, &status, WNOHANG);
  if (gone == supervisor_pid_ || (gone < 0 && errno == ECHILD)) {
    return base::err("the supervisor process has ended");
  }
  return armed_;
}

base::Status JobSupervisor::set_kill_on_close(bool armed) {
  std::lock_guard lock(mutex_);
  auto sent = send(armed ? 'a' : 'd', 0);
  if (sent) armed_ = armed;
  return sent;
}

void install_job_supervisor(std::shared_ptr<JobSupervisor> supervisor) {
  std::lock_guard lock(g_installed_mutex);
  g_installed = std::move(supervisor);
}

std::shared_ptr<JobSupervisor> installed_job_supervisor() {
  std::lock_guard lock(g_installed_mutex);
  return g_installed;
}

}  // namespace rorer_edazuri::platform
