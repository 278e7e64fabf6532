#pragma once
// The backend update job's state, as far as start-up and quit need it.

#include "app/studio/job_process.h"

namespace rorer_edazuri {

// Managed state: the running backend-update child, if any.
struct UpdateProcess {
  base::Mutex<studio::JobData> data;
};

namespace update {

inline constexpr std::string_view kLogTarget = "rorer_edazuri::update";

bool is_update_running(UpdateProcess& state);
// Whether a managed repair is at work; false when the state's lock is poisoned.
bool is_repair_running(UpdateProcess& state);
// Raised by the managed repair when it begins and lowered when it ends.
void set_repair_running(UpdateProcess& state, bool running);
void stop_update_process(UpdateProcess& state);

}  // namespace update
}  // namespace rorer_edazuri
