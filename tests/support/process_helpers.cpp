#include "support/process_helpers.h"

#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace rorer_edazuri::testkit {

namespace {

bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
}

}  // namespace

std::string read_line(int fd, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  char c;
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
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::size_t threads_named(std::string_view name) {
  const std::string_view kept = name.substr(0, 15);
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    // A thread that ended while the folder was listed has no name to read.
    if (std::getline(comm, line) && line == kept) ++count;
  }
  return count;
}

}  // namespace rorer_edazuri::testkit
