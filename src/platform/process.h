#pragma once
// Child processes: a command (program, arguments, environment edits, working folder, streams, a
// process group of its own), the handle of a started child (try-wait, bounded wait, kill), the
// console break and the process-tree kill. What the system tells about any process id is in
// process_table.h.
//
// Every descriptor made here is close-on-exec, and a child closes every descriptor it inherited
// beyond its three standard streams, so no child ever holds another child's pipe or a lock file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/time_limit.h"
#include "base/unique_fd.h"
#include "platform/process_id.h"
#include "platform/process_table.h"

namespace rorer_edazuri::platform {

namespace fs = std::filesystem;

enum class Stdio { Inherit, Null, Pipe };

// What a process is started with. Environment edits apply in order over the inherited environment,
// so a later edit of a name wins over an earlier one.
class Command {
 public:
  explicit Command(fs::path program) : program_(std::move(program)) {}

  Command& arg(std::string value) {
    args_.push_back(std::move(value));
    return *this;
  }
  Command& args(const std::vector<std::string>& values) {
    args_.insert(args_.end(), values.begin(), values.end());
    return *this;
  }
  Command& env(std::string name, std::string value) {
    env_edits_.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Command& env_remove(std::string name) {
    env_edits_.emplace_back(std::move(name), std::nullopt);
    return *this;
  }
  Command& current_dir(fs::path dir) {
    cwd_ = std::move(dir);
    return *this;
  }
  Command& stdin_mode(Stdio mode) { stdin_ = mode; return *this; }
  Command& stdout_mode(Stdio mode) { stdout_ = mode; return *this; }
  Command& stderr_mode(Stdio mode) { stderr_ = mode; return *this; }
  // The child leads a new process group, so a console break or a group kill reaches it alone.
  Command& new_process_group(bool on = true) { new_group_ = on; return *this; }

  const fs::path& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  const std::vector<std::pair<std::string, std::optional<std::string>>>& env_edits() const { return env_edits_; }
  const std::optional<fs::path>& working_dir() const { return cwd_; }
  Stdio stdin_stream() const { return stdin_; }
  Stdio stdout_stream() const { return stdout_; }
  Stdio stderr_stream() const { return stderr_; }
  bool in_new_process_group() const { return new_group_; }

  // The value `name` will have in the child: the last edit of it, else the inherited value.
  std::optional<std::string> effective_env(const std::string& name) const;
  // The child's whole environment as NAME=value entries.
  std::vector<std::string> build_environment() const;

 private:
  fs::path program_;
  std::vector<std::string> args_;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_edits_;
  std::optional<fs::path> cwd_;
  Stdio stdin_ = Stdio::Inherit;
  Stdio stdout_ = Stdio::Inherit;
  Stdio stderr_ = Stdio::Inherit;
  bool new_group_ = false;
};

// How a child ended: an exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  bool success() const { return code && *code == 0; }
  // "exit code: 3", or "signal: 9 (SIGKILL)".
  std::string to_text() const;
};

// "SIGKILL" for 9; "signal N" for a number without a name.
std::string signal_name(int signal);

// Tells when one process ends, without collecting it. Opened on a child that has not been
// collected, it names that process for good: its id being handed out again later changes nothing.
class ExitWatch {
 public:
  ExitWatch() = default;
  explicit ExitWatch(base::UniqueFd pidfd) : pidfd_(std::move(pidfd)) {}
  // The watch of a process already known to have ended: every wait answers true at once.
  static ExitWatch ended() {
    ExitWatch watch;
    watch.ended_ = true;
    return watch;
  }
  // True as soon as the process has ended; false when `limit` passed first. A watch that could
  // not be opened (an old kernel) sleeps at most 10 ms and answers false: a caller that looks at
  // the process after each wait still learns of its end, that much later.
  bool wait_for(std::chrono::milliseconds limit) const;

 private:
  base::UniqueFd pidfd_;
  bool ended_ = false;
};

// The exclusive owner of a started child. Dropping it never ends the process; a child that has not
// been reaped by then is left for the subreaper sweep.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  ProcessId pid() const { return pid_; }
  // The pipe ends of the child's streams, taken out once.
  base::UniqueFd take_stdout() { return std::move(stdout_); }
  base::UniqueFd take_stderr() { return std::move(stderr_); }
  base::UniqueFd take_stdin() { return std::move(stdin_); }

  // Nothing while the child runs; its status once it has ended (the status is kept).
  base::Result<std::optional<ExitStatus>> try_wait();
  // Waits at most `limit`; nothing when the child still runs then.
  base::Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);
  // Waits at most `limit` for the child to end without reaping it: an ended child stays a zombie,
  // so its id and its process group stay taken until try_wait() or wait() collects it, and
  // whatever is left of its group can still be ended safely.
  base::Result<std::optional<ExitStatus>> wait_for_exit_unreaped(std::chrono::milliseconds limit);
  base::Result<ExitStatus> wait();
  // A watch on the child's end; call it before the child is collected.
  ExitWatch exit_watch() const;
  // SIGKILL to the child itself (not its group).
  base::Status kill();

 private:
  friend base::Result<Child> spawn(const Command& command);
  ProcessId pid_ = -1;
  bool new_group_ = false;
  std::optional<ExitStatus> status_;
  base::UniqueFd stdin_;
  base::UniqueFd stdout_;
  base::UniqueFd stderr_;
};

base::Result<Child> spawn(const Command& command);

// The stand-in of a console break: SIGINT to the process group led by `pgid`.
base::Status send_console_break(ProcessId pgid);

// Ends `pid`, its process group and every descendant, the ones that left the group or lost their
// parent included (see process_family.h), with SIGKILL, and reaps those handed to us, waiting at
// most the family-end limit. The processes signalled are listed in the answer.
struct TreeKillReport {
  std::vector<ProcessId> signalled;
  bool all_gone = true;
};
TreeKillReport kill_process_tree(ProcessId pid);

// Every descendant of `pid` (children, their children, ...) as /proc shows them now.
std::vector<ProcessId> process_descendants(ProcessId pid);
// Every process whose group is `pgid`.
std::vector<ProcessId> process_group_members(ProcessId pgid);

// Makes this process the reaper of its orphaned descendants, so that a backend's grandchild is
// ours to end and reap when the backend dies first.
base::Status become_child_subreaper();
// One sweep of the child families (process_family.h); the number of zombies it reaped.
int reap_adopted_orphans();
// Whether a Child handle will wait for this process; sweeps never reap such a child.
bool owned_child(ProcessId pid);
// Children that some handle of ours will wait for; the orphan sweep leaves them alone.
void note_owned_child(ProcessId pid, bool owned);

}  // namespace rorer_edazuri::platform
