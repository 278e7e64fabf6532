#include "platform/detached_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/descriptor_limit.h"
#include "platform/linux/child_exec.h"

extern char** environ;

namespace rorer_edazuri::platform {

namespace {

// In the forked children: only async-signal-safe calls.
void report_and_exit(int fd, int code) {
  (void)!::write(fd, &code, sizeof code);
  ::_exit(127);
}

}  // namespace

base::Status spawn_detached(const DetachedCommand& command) {
  if (!command.program.is_absolute()) {
    return base::err(fmt::format("{}: the program must be given by its full path", command.program.string()));
  }
  std::string program = command.program.string();
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string cwd = command.working_dir.string();

  // The report pipe closes without a word when exec succeeds (close-on-exec) and carries errno when
  // any step before it fails.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return base::err(base::errno_text(errno));
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) {
    int code = errno;
    ::close(report[0]);
    ::close(report[1]);
    return base::err(base::errno_text(code));
  }

  pid_t middle = ::fork();
  if (middle < 0) {
    int code = errno;
    ::close(report[0]);
    ::close(report[1]);
    ::close(null_fd);
    return base::err(base::errno_text(code));
  }
  if (middle == 0) {
    // A new session leaves our process group and terminal; the second fork makes the program an
    // orphan that is nobody's child of ours and can never take a controlling terminal.
    if (::setsid() < 0) report_and_exit(report[1], errno);
    pid_t program_pid = ::fork();
    if (program_pid < 0) report_and_exit(report[1], errno);
    if (program_pid > 0) ::_exit(0);
    child_exec::restore_default_signals();
    for (int fd = 0; fd < 3; ++fd) ::dup2(null_fd, fd);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) report_and_exit(report[1], errno);
    platform::restore_given_descriptor_limit();
    child_exec::close_inherited_descriptors_on_exec();
    ::execve(program.c_str(), argv.data(), environ);
    report_and_exit(report[1], errno);
  }
  ::close(report[1]);
  ::close(null_fd);
  int raw = 0;
  while (::waitpid(middle, &raw, 0) < 0 && errno == EINTR) {
  }
  int code = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof code)) return base::err(fmt::format("{}: {}", program, base::errno_text(code)));
  if (!WIFEXITED(raw) || WEXITSTATUS(raw) != 0) return base::err(fmt::format("{}: the start did not complete", program));
  return {};
}

}  // namespace rorer_edazuri::platform
