#include "app/studio/update.h"

namespace rorer_edazuri::update {

bool is_update_running(UpdateProcess& state) { return studio::job_running(state.data); }

bool is_repair_running(UpdateProcess& state) {
  auto guard = state.data.lock();
  if (guard.was_poisoned()) return false;
  return guard->repair_in_progress;
}

void set_repair_running(UpdateProcess& state, bool running) {
  auto guard = state.data.lock();
  guard->repair_in_progress = running;
}

void stop_update_process(UpdateProcess& state) { studio::stop_job(state.data, "update", kLogTarget); }

}  // namespace rorer_edazuri::update
