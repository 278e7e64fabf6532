#pragma once
// The installer and the backend update each run as one child at a time; their states say whether
// one runs, whether the user asked it to stop, and which diagnostics attempt it belongs to. The
// quit flow asks whether a job runs and stops it; the jobs themselves fill these states in.

#include <optional>
#include <string>
#include <string_view>

#include "app/diagnostics/state.h"
#include "base/sync.h"
#include "platform/process.h"

namespace rorer_edazuri::studio {

struct JobData {
  std::optional<platform::Child> child;
  bool stopped_by_request = false;
  // The diagnostics attempt of the running job.
  std::optional<diagnostics::AttemptRef> attempt;
  // The update state's repair-in-progress flag: raised by the managed repair for its whole run;
  // the installer's record never raises it.
  bool repair_in_progress = false;
};

// True when a child is held; false when the lock is poisoned.
bool job_running(base::Mutex<JobData>& data);

// Sets the stopped-by-request mark, takes the child out, logs "Stopping <what> process group
// (pid N)" and ends its process tree. Takes a poisoned lock with a warning; never fails.
void stop_job(base::Mutex<JobData>& data, std::string_view what, std::string_view log_target);

}  // namespace rorer_edazuri::studio
