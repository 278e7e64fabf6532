#include "common/launched_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/process.h"

namespace rorer_edazuri::bench {

namespace {

// Redirects standard output and error in the child (only async-signal-safe calls); the copies
// dup2 makes are inherited across the exec, `fd` itself closes with it.
void redirect_output(int fd) {
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
}

}  // namespace

base::Result<std::unique_ptr<LaunchedProcess>> LaunchedProcess::start(const std::filesystem::path& program,
                                                                      const std::vector<std::string>& args,
                                                                      Output output) {
  int fds[2] = {-1, -1};
  if (output.file) {
    fds[1] = ::open(output.file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fds[1] < 0) return base::err("The output file " + output.file->string() + " could not be opened: " + std::strerror(errno) + ".");
  } else if (::pipe2(fds, O_CLOEXEC) != 0) {
    return base::err(std::string("No pipe for the program's output could be made: ") + std::strerror(errno) + ".");
  }
  std::vector<std::string> line{program.string()};
  line.insert(line.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : line) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const auto started = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    redirect_output(fds[1]);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  const int error = errno;
  ::close(fds[1]);
  if (pid < 0) {
    if (fds[0] >= 0) ::close(fds[0]);
    return base::err(std::string("The program could not be started: ") + std::strerror(error) + ".");
  }
  return std::unique_ptr<LaunchedProcess>(new LaunchedProcess(pid, fds[0], started));
}

LaunchedProcess::~LaunchedProcess() {
  if (!ended_) end(std::chrono::seconds(10));
  if (output_fd_ >= 0) ::close(output_fd_);
}

bool LaunchedProcess::reap_root(int flags) {
  if (exited_) return true;
  int status = 0;
  const pid_t got = ::waitpid(pid_, &status, flags);
  if (got == pid_ || (got < 0 && errno == ECHILD)) exited_ = true;
  return exited_;
}

bool LaunchedProcess::running() { return !reap_root(WNOHANG); }

std::optional<Clock::time_point> LaunchedProcess::wait_for_line(std::string_view text,
                                                                std::chrono::milliseconds limit) {
  if (output_fd_ < 0) return std::nullopt;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Whole lines first: one read may bring several, and the one wanted may be among them.
    for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
      const bool found = std::string_view(pending_).substr(0, end).find(text) != std::string_view::npos;
      pending_.erase(0, end + 1);
      if (found) return Clock::now();
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{output_fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(output_fd_, buffer, sizeof buffer);
    if (got == 0) return std::nullopt;
    if (got > 0) pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

void LaunchedProcess::end(std::chrono::milliseconds grace) {
  ended_ = true;
  if (!reap_root(WNOHANG)) {
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + grace;
    while (!reap_root(WNOHANG) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Whatever is left: the program itself when it did not exit, what it started below it, and
  // what it left as orphans with this process. Killed and reaped until none is left; a process
  // still starting a child as it dies shows up in the next round.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    // One program runs at a time, so everything below this process is the program's.
    const auto left = platform::process_descendants(platform::current_process_id());
    if (left.empty() || Clock::now() > deadline) break;
    for (int pid : left) ::kill(pid, SIGKILL);
    reap_root(0);
    // Reaps every child of this process that has ended (the adopted orphans among them).
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace rorer_edazuri::bench
