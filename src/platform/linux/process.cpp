#include "platform/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "platform/job_supervisor.h"
#include "base/text.h"
#include "platform/descriptor_limit.h"
#include "platform/linux/child_exec.h"
#include "platform/process_family.h"

extern char** environ;

namespace rorer_edazuri::platform {

namespace {

std::mutex g_owned_mutex;
// Never destroyed: handles dropped during static destruction still update it.
std::set<pid_t>& owned_children() {
  static auto* owned = new std::set<pid_t>();
  return *owned;
}


ExitStatus decode_status(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

std::optional<fs::path> find_in_path(const fs::path& program) {
  if (program.string().find('/') != std::string::npos) return program;
  const char* path_env = std::getenv("PATH");
  std::string search = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= search.size()) {
    std::size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    fs::path dir = search.substr(start, end - start);
    if (dir.empty()) dir = ".";
    fs::path candidate = dir / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

struct PipePair {
  base::UniqueFd read;
  base::UniqueFd write;
};

base::Result<PipePair> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::err(base::errno_text(errno));
  return PipePair{base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}

}  // namespace

bool owned_child(pid_t pid) {
  std::lock_guard lock(g_owned_mutex);
  return owned_children().contains(pid);
}

void note_owned_child(pid_t pid, bool owned) {
  std::lock_guard lock(g_owned_mutex);
  if (owned) {
    owned_children().insert(pid);
  } else {
    owned_children().erase(pid);
  }
}

std::optional<std::string> Command::effective_env(const std::string& name) const {
  for (auto it = env_edits_.rbegin(); it != env_edits_.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  const char* inherited = std::getenv(name.c_str());
  if (inherited == nullptr) return std::nullopt;
  return std::string(inherited);
}

std::vector<std::string> Command::build_environment() const {
  std::map<std::string, std::string> env;
  std::vector<std::string> order;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string name(text.substr(0, eq));
    if (!env.contains(name)) order.push_back(name);
    env[name] = std::string(text.substr(eq + 1));
  }
  for (const auto& [name, value] : env_edits_) {
    if (value) {
      if (!env.contains(name)) order.push_back(name);
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& name : order) {
    auto it = env.find(name);
    if (it != env.end()) out.push_back(name + "=" + it->second);
  }
  return out;
}

std::string ExitStatus::to_text() const {
  if (code) return fmt::format("exit code: {}", *code);
  if (signal) {
    const char* name = ::sigabbrev_np(*signal);
    return name ? fmt::format("signal: {} (SIG{})", *signal, name) : fmt::format("signal: {}", *signal);
  }
  return "unknown status";
}

std::string signal_name(int signal) {
  const char* name = ::sigabbrev_np(signal);
  return name ? fmt::format("SIG{}", name) : fmt::format("signal {}", signal);
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), new_group_(other.new_group_), status_(std::move(other.status_)),
      stdin_(std::move(other.stdin_)), stdout_(std::move(other.stdout_)), stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    this->~Child();
    new (this) Child(std::move(other));
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !status_) {
    // Not reaped by us: leave it to the orphan sweep, which only takes children nobody owns.
    note_owned_child(pid_, false);
  }
}

base::Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return base::err("the process handle is empty");
  int raw = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &raw, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return base::err(base::errno_text(errno));
  if (got == 0) return std::optional<ExitStatus>();
  status_ = decode_status(raw);
  // The supervisor keeps the child's group until nothing of it is left: the family sweep takes it off.
  note_owned_child(pid_, false);
  return status_;
}

base::Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds limit) {
  auto first = try_wait();
  if (!first || first->has_value()) return first;
  const ExitWatch watch = exit_watch();
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    (void)watch.wait_for(std::max(left, std::chrono::milliseconds(0)));
    auto status = try_wait();
    if (!status || status->has_value()) return status;
    if (std::chrono::steady_clock::now() >= deadline) return std::optional<ExitStatus>();
  }
}

namespace {
constexpr std::chrono::milliseconds kExitWatchFallbackStep{10};
}  // namespace

bool ExitWatch::wait_for(std::chrono::milliseconds limit) const {
  if (ended_) return true;
  if (!pidfd_) {
    std::this_thread::sleep_for(std::min(limit, kExitWatchFallbackStep));
    return false;
  }
  // A pidfd turns readable when its process ends.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{pidfd_.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) {
      // Not expected of a pidfd; the caller's next look decides, a step later.
      std::this_thread::sleep_for(std::min(limit, kExitWatchFallbackStep));
      return false;
    }
  }
}

ExitWatch Child::exit_watch() const {
  if (status_) return ExitWatch::ended();
  if (pid_ <= 0) return ExitWatch();
  return ExitWatch(base::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0))));
}

base::Result<std::optional<ExitStatus>> Child::wait_for_exit_unreaped(std::chrono::milliseconds limit) {
  if (status_) return status_;
  if (pid_ <= 0) return base::err("the process handle is empty");
  auto peek = [this]() -> base::Result<std::optional<ExitStatus>> {
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return base::err(base::errno_text(errno));
    if (info.si_pid == 0) return std::optional<ExitStatus>();
    ExitStatus status;
    if (info.si_code == CLD_EXITED) {
      status.code = info.si_status;
    } else {
      status.signal = info.si_status;
    }
    return std::optional<ExitStatus>(status);
  };
  std::optional<ExitWatch> watch;  // opened only when there is something to wait for
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto seen = peek();
    if (!seen || seen->has_value()) return seen;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::optional<ExitStatus>();
    if (!watch) watch = exit_watch();
    (void)watch->wait_for(left);
  }
}

base::Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return base::err("the process handle is empty");
  int raw = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &raw, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return base::err(base::errno_text(errno));
  status_ = decode_status(raw);
  note_owned_child(pid_, false);
  return *status_;
}

base::Status Child::kill() {
  if (status_) return {};
  if (pid_ <= 0) return base::err("the process handle is empty");
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return base::err(base::errno_text(errno));
  return {};
}

base::Result<Child> spawn(const Command& command) {
  auto program = find_in_path(command.program());
  if (!program) return base::err(fmt::format("{}: No such file or directory", command.program().string()));

  std::vector<std::string> argv_text;
  argv_text.push_back(command.program().string());
  for (const auto& a : command.arguments()) argv_text.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child and everything it starts carry the name of the family it heads.
  std::string family = new_family_name();
  std::vector<std::string> env_text = command.build_environment();
  std::string family_entry = std::string(kFamilyVariable) + "=";
  std::erase_if(env_text, [&](const std::string& entry) { return entry.rfind(family_entry, 0) == 0; });
  // First, so that a reader of the start of a long environment finds it.
  env_text.insert(env_text.begin(), family_entry + family);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string cwd = command.working_dir() ? command.working_dir()->string() : std::string();
  std::string program_text = program->string();

  PipePair in, out, err;
  auto make = [](Stdio mode, PipePair& pair) -> base::Status {
    if (mode != Stdio::Pipe) return {};
    auto made = make_pipe();
    if (!made) return std::move(made).take_error();
    pair = std::move(*made);
    return {};
  };
  if (auto s = make(command.stdin_stream(), in); !s) return std::move(s).take_error();
  if (auto s = make(command.stdout_stream(), out); !s) return std::move(s).take_error();
  if (auto s = make(command.stderr_stream(), err); !s) return std::move(s).take_error();
  auto exec_report = make_pipe();
  if (!exec_report) return std::move(exec_report).take_error();
  // The child waits for one byte on this pipe before it runs its program, so it is known and
  // registered before it can start anything; if we die first, it reads the end and gives up.
  auto go = make_pipe();
  if (!go) return std::move(go).take_error();
  base::UniqueFd null_fd;
  if (command.stdin_stream() == Stdio::Null || command.stdout_stream() == Stdio::Null ||
      command.stderr_stream() == Stdio::Null) {
    null_fd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd) return base::err(base::errno_text(errno));
  }
  bool new_group = command.in_new_process_group();

  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return base::err(base::errno_text(errno));
  if (pid == 0) {
    // The child: only async-signal-safe calls until exec.
    // Until the go byte arrives nothing of ours may have registered this child, so it must not
    // outlive us. The end of the go pipe is not enough on its own: a child another thread forks
    // meanwhile holds a copy of our write end until it runs its program, and it waits for its
    // own go byte, so two such children could wait for each other for ever. The parent-death
    // signal fires when the thread that forked us ends, and that thread stays in spawn() until
    // we have run our program; it is cleared before exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::getppid() != parent) ::_exit(127);  // gone before the signal was armed
    if (new_group) ::setpgid(0, 0);
    go->write.reset();
    char byte = 0;
    ssize_t got_go;
    do {
      got_go = ::read(go->read.get(), &byte, 1);
    } while (got_go < 0 && errno == EINTR);
    if (got_go != 1) ::_exit(127);
    // Registered now: from here on the supervisor ends us with the application.
    ::prctl(PR_SET_PDEATHSIG, 0, 0, 0, 0);
    child_exec::restore_default_signals();
    auto wire = [&](Stdio mode, int target, int pipe_end) {
      if (mode == Stdio::Pipe) ::dup2(pipe_end, target);
      if (mode == Stdio::Null) ::dup2(null_fd.get(), target);
    };
    wire(command.stdin_stream(), 0, in.read.get());
    wire(command.stdout_stream(), 1, out.write.get());
    wire(command.stderr_stream(), 2, err.write.get());
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      int report[2] = {0, errno};
      (void)!::write(exec_report->write.get(), report, sizeof report);
      ::_exit(127);
    }
    platform::restore_given_descriptor_limit();
    child_exec::close_inherited_descriptors_on_exec();
    ::execve(program_text.c_str(), argv.data(), envp.data());
    int report[2] = {1, errno};
    (void)!::write(exec_report->write.get(), report, sizeof report);
    ::_exit(127);
  }
  if (new_group) ::setpgid(pid, pid);  // both sides set it, so no signal can race the child's own call
  // Known and registered at once: a crash of ours from here on takes the child with it.
  note_owned_child(pid, true);
  unsigned long long start = track_family(pid, new_group, family);
  if (auto supervisor = installed_job_supervisor()) (void)supervisor->add(pid, new_group, start);
  go->read.reset();
  char byte = 1;
  ssize_t sent_go;
  do {
    sent_go = ::write(go->write.get(), &byte, 1);
  } while (sent_go < 0 && errno == EINTR);
  go->write.reset();
  exec_report->write.reset();
  in.read.reset();
  out.write.reset();
  err.write.reset();

  // The report pipe closes on a successful exec; otherwise it carries the failed step and errno.
  int report[2] = {0, 0};
  ssize_t got;
  do {
    got = ::read(exec_report->read.get(), report, sizeof report);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof report)) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    note_owned_child(pid, false);
    forget_family(pid);
    if (auto supervisor = installed_job_supervisor()) (void)supervisor->remove(pid);
    const std::string& what = report[0] == 0 ? cwd : program_text;
    return base::err(fmt::format("{}: {}", what, base::errno_text(report[1])));
  }

  Child child;
  child.pid_ = pid;
  child.new_group_ = new_group;
  child.stdin_ = std::move(in.write);
  child.stdout_ = std::move(out.read);
  child.stderr_ = std::move(err.read);
  return child;
}

base::Status send_console_break(pid_t pgid) {
  if (pgid <= 0) return base::err("Invalid process group.");
  if (::kill(-pgid, SIGINT) != 0) return base::err(base::errno_text(errno));
  return {};
}

std::vector<pid_t> process_descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children_of;
  for (const ProcessEntry& entry : process_entries()) children_of.emplace(entry.parent, entry.pid);
  std::vector<pid_t> found;
  std::vector<pid_t> queue{root};
  std::set<pid_t> seen{root};
  while (!queue.empty()) {
    pid_t current = queue.back();
    queue.pop_back();
    auto [first, last] = children_of.equal_range(current);
    for (auto it = first; it != last; ++it) {
      if (seen.insert(it->second).second) {
        found.push_back(it->second);
        queue.push_back(it->second);
      }
    }
  }
  return found;
}

std::vector<pid_t> process_group_members(pid_t pgid) {
  std::vector<pid_t> members;
  for (const ProcessEntry& entry : process_entries()) {
    if (entry.group == pgid) members.push_back(entry.pid);
  }
  return members;
}

TreeKillReport kill_process_tree(pid_t pid) {
  if (pid <= 0) return {};
  FamilyEnd end = end_family(pid);
  return TreeKillReport{std::move(end.signalled), end.all_gone};
}

base::Status become_child_subreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return base::err(base::errno_text(errno));
  return {};
}

int reap_adopted_orphans() { return sweep_families().reaped; }

}  // namespace rorer_edazuri::platform
