#pragma once
// The crash-safety net for child processes. A small supervisor program of its own (brix-job,
// beside the application's executable), started before the application starts any child, holds
// the read end of a pipe whose write end only this process has. It is a program of its own rather
// than a fork: a fork of the application would keep every library the application maps, and
// each page the application writes later would be copied for it. Every child the application starts is registered with it, and so is every descendant the
// family sweep learns of (process_family.h). When the pipe closes, because this process ended in
// any way (SIGKILL included), the supervisor stops every registered process, group and
// descendant it can find, then kills them all, as long as kill-on-close is armed, and exits.
//
// Kill-on-close can be cleared (so that a handed-over installer outlives us) and re-armed.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "base/result.h"
#include "base/unique_fd.h"
#include "platform/process_id.h"

namespace rorer_edazuri::platform {

inline constexpr const char* kJobSupervisorProgramName = "brix-job";

// The supervisor program beside this process's executable.
std::filesystem::path job_supervisor_program();

class JobSupervisor {
 public:
  // Starts the supervisor program (job_supervisor_program() unless named); fails with a sentence
  // naming the program when it cannot run.
  static base::Result<std::unique_ptr<JobSupervisor>> start();
  static base::Result<std::unique_ptr<JobSupervisor>> start(const std::filesystem::path& program);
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
