#include "app/studio/job_process.h"

#include "base/log.h"

namespace rorer_edazuri::studio {

bool job_running(base::Mutex<JobData>& data) {
  auto guard = data.lock();
  if (guard.was_poisoned()) return false;
  return guard->child.has_value();
}

void stop_job(base::Mutex<JobData>& data, std::string_view what, std::string_view log_target) {
  std::optional<platform::Child> child;
  {
    auto guard = data.lock();
    if (guard.was_poisoned()) log::warn(log_target, "The {} state lock was poisoned; stopping it anyway", what);
    guard->stopped_by_request = true;
    child = std::move(guard->child);
    guard->child.reset();
  }
  if (!child) return;
  log::info(log_target, "Stopping {} process group (pid {})", what, child->pid());
  platform::kill_process_tree(child->pid());
  // The tree kill reaped what it could; a child it could not reap is left for the orphan sweep.
  (void)child->wait_for(std::chrono::milliseconds(0));
}

}  // namespace rorer_edazuri::studio
