#pragma once
// The crash-safety net for child processes. A small supervisor process, forked before the
// application starts any child, holds the read end of a pipe whose write end only this process
// has. Every child the application starts is registered with it, and so is every descendant the
// family sweep learns of (process_family.h). When the pipe closes, because this process ended in
// any way (SIGKILL included), the supervisor stops every registered process, group and
// descendant it can find, then kills them all, as long as kill-on-close is armed, and exits.
//
// Kill-on-close can be cleared (so that a handed-over installer outlives us) and re-armed.

#include <memory>
#include <mutex>
#include <optional>

#include "base/result.h"
#include "base/time_limit.h"
#include "base/unique_fd.h"
#include "platform/process_id.h"

namespace rorer_edazuri::platform {

// How long start() waits for the supervisor to have closed the descriptors it inherited.
inline base::TimeLimit kSupervisorStartLimit{"job supervisor start", std::chrono::seconds(10)};

class JobSupervisor {
 public:
  // Forks the supervisor. Call before threads that could hold locks the child would need; the
  // supervisor itself only reads the pipe and sends signals.
  static base::Result<std::unique_ptr<JobSupervisor>> start();
  ~JobSupervisor();
  JobSupervisor(const JobSupervisor&) = delete;
  JobSupervisor& operator=(const JobSupervisor&) = delete;

  // A child to end with us: its whole group when it leads one, else the process alone. `start` is
  // its start time in clock ticks after boot (0 when unknown): a process with the same id but
  // another start time is someone else and is left alone.
  base::Status add(ProcessId pid, bool whole_group, unsigned long long start = 0);
  base::Status add_process(ProcessId pid, unsigned long long start) { return add(pid, false, start); }
  base::Status remove(ProcessId pid);

  // Whether the supervisor would kill on close. Fails when the supervisor is gone.
  base::Result<bool> kill_on_close();
  base::Status set_kill_on_close(bool armed);

  ProcessId supervisor_pid() const { return supervisor_pid_; }

 private:
  JobSupervisor(ProcessId pid, base::UniqueFd pipe) : supervisor_pid_(pid), pipe_(std::move(pipe)) {}
  base::Status send(char op, ProcessId pid, unsigned long long start);

  std::mutex mutex_;
  ProcessId supervisor_pid_;
  base::UniqueFd pipe_;
  bool armed_ = true;
};

// The process-wide supervisor that spawn() registers children with, when one is installed.
void install_job_supervisor(std::shared_ptr<JobSupervisor> supervisor);
std::shared_ptr<JobSupervisor> installed_job_supervisor();

}  // namespace rorer_edazuri::platform
