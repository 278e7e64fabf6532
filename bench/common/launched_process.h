#pragma once
// A real program started by a benchmark with the environment this process has at that moment (a
// testkit::TempHome in scope gives it a fresh HOME of its own). The clock starts just before the
// fork, so a figure taken from it includes the exec and everything the program does to start.
// When the run is over the program and everything it started are ended and reaped; a benchmark
// that starts programs makes itself their subreaper first (platform::become_child_subreaper), so
// that what a program leaves behind as orphans is still its to end.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace rorer_edazuri::bench {

using Clock = std::chrono::steady_clock;

class LaunchedProcess {
 public:
  // Where the program's standard output and error go: a pipe this object reads, or a file.
  struct Output {
    std::optional<std::filesystem::path> file;
  };

  static base::Result<std::unique_ptr<LaunchedProcess>> start(const std::filesystem::path& program,
                                                              const std::vector<std::string>& args, Output output);
  // Ends the program and its tree if that has not been done.
  ~LaunchedProcess();
  LaunchedProcess(const LaunchedProcess&) = delete;
  LaunchedProcess& operator=(const LaunchedProcess&) = delete;

  int pid() const { return pid_; }
  Clock::time_point started() const { return started_; }
  bool running();

  // Reads the piped output until a line holding `text` arrives; answers when that line was read,
  // or nothing when the output ended or `limit` passed first.
  std::optional<Clock::time_point> wait_for_line(std::string_view text, std::chrono::milliseconds limit);

  // Asks the program to end (SIGTERM) and gives it `grace` to exit; then kills whatever is still
  // alive below this process (the program, what it started, and the orphans this process adopted
  // as the subreaper: a benchmark runs one program at a time) and reaps them all.
  void end(std::chrono::milliseconds grace);

 private:
  LaunchedProcess(int pid, int output_fd, Clock::time_point started)
      : pid_(pid), output_fd_(output_fd), started_(started) {}
  bool reap_root(int flags);

  int pid_;
  int output_fd_;
  Clock::time_point started_;
  bool exited_ = false;
  bool ended_ = false;
  std::string pending_;
};

}  // namespace rorer_edazuri::bench
