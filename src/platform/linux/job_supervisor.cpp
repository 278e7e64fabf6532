#include "platform/job_supervisor.h"

#include "platform/process.h"
#include "platform/process_family.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace rorer_edazuri::platform {

namespace {

// One message on the pipe: an operation byte, a pid and its start time, written in one write() so
// that messages never interleave (PIPE_BUF makes writes this small atomic).
struct Message {
  char op;  // 'g' add a group, 'p' add a process, 'r' remove, 'a' arm, 'd' disarm
  pid_t pid;
  unsigned long long start;
};

constexpr int kMaxTracked = 4096;
constexpr int kMaxTargets = 8192;

// ---- what follows runs in the supervisor: a fork of a process that may have threads, so only
// system calls and code that allocates nothing ----

struct Stat {
  pid_t ppid;
  pid_t pgid;
  char state;
  unsigned long long start;
};

// Opens /proc/<pid>/<file> without the C library's allocating helpers.
int open_proc_file(pid_t pid, const char* file) {
  char path[48] = "/proc/";
  char digits[16];
  int n = 0;
  for (unsigned value = static_cast<unsigned>(pid); value > 0 || n == 0; value /= 10) {
    digits[n++] = static_cast<char>('0' + value % 10);
  }
  int at = 6;
  while (n > 0) path[at++] = digits[--n];
  path[at++] = '/';
  for (int i = 0; file[i] != '\0' && at < 47; ++i) path[at++] = file[i];
  path[at] = '\0';
  return ::open(path, O_RDONLY | O_CLOEXEC);
}

// /proc/<pid>/stat.
bool read_stat(pid_t pid, Stat& out) {
  int fd = open_proc_file(pid, "stat");
  if (fd < 0) return false;
  char text[1024];
  ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return false;
  text[got] = '\0';
  int close = -1;
  for (int i = 0; i < got; ++i) {
    if (text[i] == ')') close = i;
  }
  if (close < 0) return false;
  int field = 0;  // 0 is the state (field 3 of the file)
  unsigned long long value = 0;
  for (int i = close + 2; i <= got; ++i) {
    char c = i < got ? text[i] : ' ';
    if (c == ' ' || c == '\n') {
      if (field == 1) out.ppid = static_cast<pid_t>(value);
      if (field == 2) out.pgid = static_cast<pid_t>(value);
      if (field == 19) {
        out.start = value;
        return true;
      }
      ++field;
      value = 0;
      continue;
    }
    if (field == 0) out.state = c;
    if (c >= '0' && c <= '9') value = value * 10 + static_cast<unsigned long long>(c - '0');
  }
  return false;
}

struct Tracked {
  pid_t pid;
  bool group;
  unsigned long long start;
};

struct Targets {
  pid_t pid[kMaxTargets];
  int count = 0;
  bool contains(pid_t p) const {
    for (int i = 0; i < count; ++i) {
      if (pid[i] == p) return true;
    }
    return false;
  }
  bool holds_group(pid_t group) const {
    for (int i = 0; i < count; ++i) {
      Stat stat{};
      if (read_stat(pid[i], stat) && stat.state != 'Z' && stat.pgid == group) return true;
    }
    return false;
  }
  bool add(pid_t p) {
    if (count >= kMaxTargets || contains(p)) return false;
    pid[count++] = p;
    ::kill(p, SIGSTOP);  // a stopped process starts nothing more while we look
    return true;
  }
};

struct LinuxDirent64 {
  unsigned long long d_ino;
  long long d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

// Whether the process's environment names a family of the application (the variable's value
// starts with the application's family prefix). Only the start of the environment is read: the
// variable comes first.
bool names_our_family(pid_t pid, const char* marker, std::size_t marker_size) {
  int fd = open_proc_file(pid, "environ");
  if (fd < 0) return false;
  static char text[16384];
  ssize_t got = ::read(fd, text, sizeof text);
  ::close(fd);
  return got > 0 && ::memmem(text, static_cast<std::size_t>(got), marker, marker_size) != nullptr;
}

// One pass over the process table: every process whose parent is a target, whose group is a
// registered group, or (with a marker) whose environment names a family of ours, becomes a
// target. Answers whether any was added.
bool widen(Targets& targets, const Tracked* tracked, int count, const char* marker, std::size_t marker_size) {
  int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  bool added = false;
  alignas(8) char buffer[8192];
  for (;;) {
    long got = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (got <= 0) break;
    for (long offset = 0; offset < got;) {
      auto* entry = reinterpret_cast<LinuxDirent64*>(buffer + offset);
      offset += entry->d_reclen;
      pid_t pid = 0;
      bool number = entry->d_name[0] != '\0';
      for (const char* c = entry->d_name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
          number = false;
          break;
        }
        pid = pid * 10 + (*c - '0');
      }
      if (!number || pid <= 1 || targets.contains(pid)) continue;
      Stat stat{};
      if (!read_stat(pid, stat) || stat.state == 'Z') continue;
      bool take = targets.contains(stat.ppid);
      for (int i = 0; !take && i < count; ++i) take = tracked[i].group && stat.pgid == tracked[i].pid;
      if (!take && marker != nullptr) take = names_our_family(pid, marker, marker_size);
      if (take) added = targets.add(pid) || added;
    }
  }
  ::close(dir);
  return added;
}

// Every registered process that is still the one registered, its group, and every descendant
// found while they are stopped; then all of them at once.
void end_everything(const Tracked* tracked, int count, const char* marker, std::size_t marker_size) {
  static Targets targets;  // large: kept off the stack
  for (int i = 0; i < count; ++i) {
    Stat stat{};
    if (!read_stat(tracked[i].pid, stat) || stat.state == 'Z') continue;
    if (tracked[i].start != 0 && stat.start != tracked[i].start) continue;  // the id was given again
    targets.add(tracked[i].pid);
  }
  // The first pass also takes processes that name a family of ours: orphans whose parent died
  // before anything of ours learned of them.
  widen(targets, tracked, count, marker, marker_size);
  for (int round = 0; round < 64 && widen(targets, tracked, count, nullptr, 0); ++round) {
  }
  // A group is signalled as a whole only while a process we stopped still belongs to it: a group
  // id whose last member has gone may be given to someone else.
  for (int i = 0; i < count; ++i) {
    if (tracked[i].group && targets.holds_group(tracked[i].pid)) ::kill(-tracked[i].pid, SIGKILL);
  }
  for (int i = 0; i < targets.count; ++i) ::kill(targets.pid[i], SIGKILL);
}

// The supervisor's whole life. `marker` is "<family variable>=<the application's family prefix>".
[[noreturn]] void supervise(int read_fd, const char* marker, std::size_t marker_size) {
  ::setsid();  // a terminal's Ctrl-C to the application's group must not reach the supervisor
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, nullptr);
  ::sigaction(SIGTERM, &ignore, nullptr);
  ::sigaction(SIGHUP, &ignore, nullptr);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  ::prctl(PR_SET_NAME, "brix-job", 0, 0, 0);

  static Tracked tracked[kMaxTracked];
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
        if (count < kMaxTracked) tracked[count++] = Tracked{message.pid, message.op == 'g', message.start};
        break;
      case 'r':
        for (int i = 0; i < count; ++i) {
          if (tracked[i].pid == message.pid) {
            tracked[i] = tracked[count - 1];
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
  if (armed) end_everything(tracked, count, marker, marker_size);
  ::_exit(0);
}

// Never destroyed: threads that still run while the process exits (the family sweeper) ask for
// the supervisor; the kernel closes its pipe when the process ends, which is its signal.
std::mutex& installed_mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}
std::shared_ptr<JobSupervisor>& installed() {
  static auto* supervisor = new std::shared_ptr<JobSupervisor>();
  return *supervisor;
}

}  // namespace

base::Result<std::unique_ptr<JobSupervisor>> JobSupervisor::start() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return base::err(fmt::format("Could not create the supervisor pipe: {}", std::strerror(errno)));
  }
  base::UniqueFd read_end(fds[0]);
  base::UniqueFd write_end(fds[1]);
  // The supervisor says on this pipe when it has closed what it inherited: until then it holds
  // copies of every descriptor of ours, a lock file's too, and a lock we release would stay taken.
  int ready_fds[2];
  if (::pipe2(ready_fds, O_CLOEXEC) != 0) {
    return base::err(fmt::format("Could not create the supervisor pipe: {}", std::strerror(errno)));
  }
  base::UniqueFd ready_read(ready_fds[0]);
  base::UniqueFd ready_write(ready_fds[1]);
  // Made before the fork: the supervisor allocates nothing.
  std::string marker = std::string(kFamilyVariable) + "=" + family_name_prefix();
  pid_t pid = ::fork();
  if (pid < 0) return base::err(fmt::format("Could not start the supervisor process: {}", std::strerror(errno)));
  if (pid == 0) {
    // Nothing but the read end may stay open here: an inherited copy of the write end would keep
    // the pipe open after the application died, and inherited sockets or locks would outlive it.
    int keep = ::fcntl(read_end.get(), F_DUPFD, 10);
    int ready = ::fcntl(ready_write.get(), F_DUPFD, 10);
    ::dup2(keep, 3);
    ::dup2(ready, 4);
    ::close_range(5, ~0U, 0);
    for (int fd = 0; fd < 3; ++fd) {
      int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0 && null_fd != fd) {
        ::dup2(null_fd, fd);
        ::close(null_fd);
      }
    }
    char byte = 1;
    (void)!::write(4, &byte, 1);
    ::close(4);
    supervise(3, marker.c_str(), marker.size());
  }
  ready_write.reset();
  pollfd wait_ready{ready_read.get(), POLLIN, 0};
  int waited;
  do {
    waited = ::poll(&wait_ready, 1, static_cast<int>(kSupervisorStartLimit.get().count()));
  } while (waited < 0 && errno == EINTR);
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

base::Status JobSupervisor::send(char op, pid_t pid, unsigned long long start) {
  Message message{op, pid, start};
  for (;;) {
    ssize_t wrote = ::write(pipe_.get(), &message, sizeof message);
    if (wrote == static_cast<ssize_t>(sizeof message)) return {};
    if (wrote < 0 && errno == EINTR) continue;
    // MSG_NOSIGNAL does not exist for pipes; SIGPIPE is blocked by callers that care, and EPIPE
    // tells us the supervisor is gone.
    return base::err(wrote < 0 ? std::strerror(errno) : "short write to the supervisor");
  }
}

base::Status JobSupervisor::add(pid_t pid, bool whole_group, unsigned long long start) {
  std::lock_guard lock(mutex_);
  return send(whole_group ? 'g' : 'p', pid, start);
}

base::Status JobSupervisor::remove(pid_t pid) {
  std::lock_guard lock(mutex_);
  return send('r', pid, 0);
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
  auto sent = send(armed ? 'a' : 'd', 0, 0);
  if (sent) armed_ = armed;
  return sent;
}

void install_job_supervisor(std::shared_ptr<JobSupervisor> supervisor) {
  std::lock_guard lock(installed_mutex());
  installed() = std::move(supervisor);
}

std::shared_ptr<JobSupervisor> installed_job_supervisor() {
  std::lock_guard lock(installed_mutex());
  return installed();
}

}  // namespace rorer_edazuri::platform
