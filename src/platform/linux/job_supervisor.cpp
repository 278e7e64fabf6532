#include "platform/job_supervisor.h"

#include "platform/descriptor_limit.h"
#include "platform/job_supervisor_loop.h"
#include "platform/linux/child_exec.h"
#include "platform/process.h"
#include "platform/process_family.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace rorer_edazuri::platform {

namespace fs = std::filesystem;

namespace {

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

fs::path job_supervisor_program() {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return fs::path(kJobSupervisorProgramName);
  return self.parent_path() / kJobSupervisorProgramName;
}

base::Result<std::unique_ptr<JobSupervisor>> JobSupervisor::start() { return start(job_supervisor_program()); }

base::Result<std::unique_ptr<JobSupervisor>> JobSupervisor::start(const fs::path& program) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return base::err(fmt::format("Could not create the supervisor pipe: {}", std::strerror(errno)));
  }
  base::UniqueFd read_end(fds[0]);
  base::UniqueFd write_end(fds[1]);
  // Carries the error of a failed exec; a successful one closes it.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return base::err(fmt::format("Could not create the supervisor pipe: {}", std::strerror(errno)));
  }
  base::UniqueFd report_read(fds[0]);
  base::UniqueFd report_write(fds[1]);
  base::UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return base::err(fmt::format("Could not open /dev/null for the supervisor: {}", std::strerror(errno)));
  std::string marker = std::string(kFamilyVariable) + "=" + family_name_prefix();
  std::string program_text = program.string();
  std::string name(kJobSupervisorProgramName);
  char* argv[] = {name.data(), marker.data(), nullptr};
  char* envp[] = {nullptr};

  // Started between fork and exec rather than by posix_spawn, which cannot give a program the
  // open-file limit the application was given back (see descriptor_limit.h).
  pid_t pid = ::fork();
  if (pid < 0) return base::err(fmt::format("Could not start the supervisor program {}: {}", program_text, std::strerror(errno)));
  if (pid == 0) {
    // The child: only async-signal-safe calls until exec. A session of its own (a terminal's
    // Ctrl-C to our group must not reach it), no signal blocked, the default actions back.
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(sig, &dfl, nullptr);
    }
    // Nothing but the read end reaches the program: an inherited copy of the write end would
    // keep the pipe open after the application died, and inherited sockets or locks would
    // outlive it. Both descriptors it keeps are first moved above the ones they go to.
    const int above = job_supervisor_wire::kPipeDescriptor + 1;
    int pipe_copy = ::fcntl(read_end.get(), F_DUPFD_CLOEXEC, above);
    int null_copy = ::fcntl(null_fd.get(), F_DUPFD_CLOEXEC, above);
    int report_copy = ::fcntl(report_write.get(), F_DUPFD_CLOEXEC, above);
    if (pipe_copy < 0 || null_copy < 0 || report_copy < 0) ::_exit(127);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null_copy, fd);
    ::dup2(pipe_copy, job_supervisor_wire::kPipeDescriptor);
    child_exec::close_inherited_descriptors_on_exec();
    ::fcntl(job_supervisor_wire::kPipeDescriptor, F_SETFD, 0);
    restore_given_descriptor_limit();
    ::execve(program_text.c_str(), argv, envp);
    int error = errno;
    (void)!::write(report_copy, &error, sizeof error);
    ::_exit(127);
  }
  report_write.reset();
  read_end.reset();
  // The start returns once the program runs, so by then it holds nothing else of ours.
  int error = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof error)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return base::err(fmt::format("Could not start the supervisor program {}: {}", program_text, std::strerror(error)));
  }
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
  job_supervisor_wire::Message message{op, pid, start};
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
