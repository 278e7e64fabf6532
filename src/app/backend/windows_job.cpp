#include "app/backend/windows_job.h"

#include <mutex>

#include "base/log.h"
#include "platform/process.h"
#include "platform/process_family.h"

namespace rorer_edazuri::windows_job {

namespace {

struct JobSlot {
  std::once_flag once;
  std::shared_ptr<platform::JobSupervisor> job;
};

// Never destroyed, like the supervisor it holds: the job lasts as long as the process.
JobSlot& slot() {
  static auto* s = new JobSlot();
  return *s;
}

}  // namespace

std::shared_ptr<platform::JobSupervisor> app_job() {
  JobSlot& s = slot();
  std::call_once(s.once, [&s] {
    // Orphaned grandchildren of a backend come to us, so a stop can end and reap them; the
    // sweeper keeps track of what our children start and collects the orphans that end.
    (void)platform::become_child_subreaper();
    platform::start_family_sweeper();
    auto started = platform::JobSupervisor::start();
    if (!started) {
      log::warn(kLogTarget,
                "Could not start the child-process supervisor; what the shell started is ended only by its explicit stops: {}",
                started.error());
      return;
    }
    s.job = std::shared_ptr<platform::JobSupervisor>(std::move(*started));
    platform::install_job_supervisor(s.job);
    log::info(kLogTarget, "Child-process supervisor started: what the shell starts is ended with it, even if the shell crashes");
  });
  return s.job;
}

base::Result<bool> kill_on_close_armed() {
  auto job = app_job();
  if (!job) return base::err("the application job does not exist");
  return job->kill_on_close();
}

base::Status rearm_job_cleanup() {
  auto job = app_job();
  if (!job) return {};
  if (auto armed = job->kill_on_close(); !armed) return base::err(armed.error());
  if (auto set = job->set_kill_on_close(true); !set) return set;
  log::info(kLogTarget, "Child cleanup re-armed after the updater did not exit");
  return {};
}

base::Status suspend_job_cleanup() {
  auto job = app_job();
  if (!job) return {};
  if (auto cleared = job->set_kill_on_close(false); !cleared) return cleared;
  log::info(kLogTarget, "Child cleanup suspended for the update installer's launch");
  return {};
}

}  // namespace rorer_edazuri::windows_job
