#pragma once
// Reading a child's output in tests without hanging when the child misbehaves.

#include <chrono>
#include <functional>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace rorer_edazuri::testkit {

// One line (without its line feed) from `fd`, or what arrived before `limit` passed or the stream ended.
std::string read_line(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Everything until the stream ends or `limit` passes.
std::string read_all(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Everything until the stream ends or `limit` passes, and whether it ended with the writer's
// close (rather than an error such as a reset, or the time running out).
struct ReadToEnd {
  std::string bytes;
  bool closed_cleanly = false;
};
ReadToEnd read_to_end(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Polls `condition` every few milliseconds until it holds or `limit` passes; answers the last value.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(5));
// How many threads of this process carry `name` as their system name (at most 15 characters are
// kept). A test waits for a worker to have ended by it, rather than for a fixed time.
std::size_t threads_named(std::string_view name);

// What a thread of this process is doing, as the kernel shows it.
struct ThreadActivity {
  std::string name;  // its system name
  char state = '?';  // 'R' running or ready to run, 'S' asleep, 'D' in a wait that cannot be broken, ...
  long system_call = -1;  // the system call it is in while it does not run; -1 while it runs
};
// Every thread of this process (but one that ends while they are read).
std::vector<ThreadActivity> threads_of_this_process();
// Whether `thread` sleeps in a wait for events (epoll): an event loop with nothing left to do.
bool asleep_in_event_wait(const ThreadActivity& thread);

}  // namespace rorer_edazuri::testkit
