/*
 * Reads descriptors against a time limit, polls conditions, and takes snapshots of this process's
 * threads from /proc/self/task. The readers turn their limit into one deadline, and wait_readable
 * spends what is left of it before each read, so a writer that trickles bytes cannot stretch the
 * total. threads_of_this_process gathers what threads_named counts and asleep_in_event_wait
 * judges.
 */
#include "support/process_helpers.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace rorer_edazuri::testkit {

namespace {

bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
  // Rounded down, so less than a millisecond left counts as passed, and poll never gets a negative
  // timeout, which would wait without end.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  // A hang-up also makes poll return above zero; the caller's read then finds the end of the
  // stream.
  return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
}

}  // namespace

std::string read_line(int fd, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  char c;
  // One byte at a time, so that nothing after the line feed is taken from the descriptor and the
  // next reader starts at the following line.
  while (wait_readable(fd, deadline) && ::read(fd, &c, 1) == 1) {
    if (c == '\n') break;
    line += c;
  }
  return line;
}

ReadToEnd read_to_end(int fd, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  ReadToEnd result;
  char buffer[4096];
  while (wait_readable(fd, deadline)) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) {
      // Only a read of 0 is the writer's close; an error (-1) or a passed deadline leaves this
      // false.
      result.closed_cleanly = got == 0;
      break;
    }
    result.bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return result;
}

std::string read_all(int fd, std::chrono::milliseconds limit) { return read_to_end(fd, limit).bytes; }

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    // One last look, for a condition that came true after the check above.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::size_t threads_named(std::string_view name) {
  // Cut as the kernel cuts it: "background-worker" is looked up as "background-work".
  const std::string_view kept = name.substr(0, 15);
  std::size_t count = 0;
  for (const auto& thread : threads_of_this_process()) count += thread.name == kept;
  return count;
}

std::vector<ThreadActivity> threads_of_this_process() {
  std::vector<ThreadActivity> threads;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    ThreadActivity thread;
    std::ifstream comm(task.path() / "comm");
    std::ifstream stat(task.path() / "stat");
    std::string stat_line;
    // A thread that ended while the folder was listed has nothing to read.
    if (!std::getline(comm, thread.name) || !std::getline(stat, stat_line)) continue;
    // "pid (name) S ...": the name may hold spaces and parentheses, the state follows the last ')'.
    auto name_end = stat_line.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat_line.size()) continue;
    // In "7 (a) b) S 1" the last ')' is at 7, so the state is at 9.
    thread.state = stat_line[name_end + 2];
    // "232 0x5 ..." while it waits in a call, "running" while it runs.
    std::ifstream call(task.path() / "syscall");
    long number = -1;
    // A failed parse of "running" would store 0, which can be a real call number, so only a
    // successful one replaces the -1.
    if (call >> number) thread.system_call = number;
    threads.push_back(std::move(thread));
  }
  return threads;
}

bool asleep_in_event_wait(const ThreadActivity& thread) {
  if (thread.state != 'S') return false;
  // The calls differ between architectures: some have no plain epoll_wait.
  std::set<long> waits{SYS_epoll_pwait};
#ifdef SYS_epoll_wait
  waits.insert(SYS_epoll_wait);
#endif
#ifdef SYS_epoll_pwait2
  waits.insert(SYS_epoll_pwait2);
#endif
  // State 'S' alone also fits a thread waiting for a lock; the call number tells them apart.
  return waits.contains(thread.system_call);
}

}  // namespace rorer_edazuri::testkit
