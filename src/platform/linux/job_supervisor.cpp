#include "platform/job_supervisor.h"

#include "platform/job_supervisor_loop.h"
#include "platform/process.h"
#include "platform/process_family.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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
  std::string marker = std::string(kFamilyVariable) + "=" + family_name_prefix();

  // Nothing but the read end reaches the program: an inherited copy of the write end would keep
  // the pipe open after the application died, and inherited sockets or locks would outlive it.
  // The start returns once the program runs, so by then it holds nothing else of ours.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, read_end.get(), job_supervisor_wire::kPipeDescriptor);
  posix_spawn_file_actions_addclosefrom_np(&actions, job_supervisor_wire::kPipeDescriptor + 1);
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  // A session of its own (a terminal's Ctrl-C to our group must not reach it), no signal blocked,
  // and the default actions back.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string program_text = program.string();
  std::string name(kJobSupervisorProgramName);
  char* argv[] = {name.data(), marker.data(), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  int failed = ::posix_spawn(&pid, program_text.c_str(), &actions, &attributes, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) {
    return base::err(fmt::format("Could not start the supervisor program {}: {}", program_text, std::strerror(failed)));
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
