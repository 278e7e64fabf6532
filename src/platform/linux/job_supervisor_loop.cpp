#include "platform/job_supervisor_loop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// The supervisor program's own code: it links nothing else of the application, so the process
// holds little more than the C library. It allocates nothing after its start, so that nothing
// can fail once the application has gone.

namespace rorer_edazuri::platform {

namespace {

using job_supervisor_wire::Message;

constexpr int kMaxTracked = 4096;
constexpr int kMaxTargets = 8192;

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

}  // namespace

int run_job_supervisor(int read_fd, const char* marker) {
  const std::size_t marker_size = std::strlen(marker);
  // The application started us in a session of our own, so a terminal's Ctrl-C to its group does
  // not reach us; what else a terminal or a dying parent sends is ignored too.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, nullptr);
  ::sigaction(SIGTERM, &ignore, nullptr);
  ::sigaction(SIGHUP, &ignore, nullptr);
  ::sigaction(SIGPIPE, &ignore, nullptr);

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
  return 0;
}


}  // namespace rorer_edazuri::platform
