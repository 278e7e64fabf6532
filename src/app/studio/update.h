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
void stop_update_process(UpdateProcess& state);

}  // namespace update
}  // namespace rorer_edazuri
