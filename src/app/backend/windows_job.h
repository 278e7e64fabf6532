#pragma once
// The application's job: every child the application starts is ended when the application ends,
// however it ends. Created once, early at start-up; see platform/job_supervisor.h for how.
//
// Kill-on-close is normally armed. The self-update clears it before handing over to the installer
// (which must outlive us) and the backend spawn re-arms it when the application kept running.

#include <memory>

#include "base/result.h"
#include "platform/job_supervisor.h"

namespace rorer_edazuri::windows_job {

inline constexpr std::string_view kLogTarget = "rorer_edazuri::windows_job";

// The job, created on the first call; nothing when it could not be created (then children are
// ended only by the explicit stop paths).
std::shared_ptr<platform::JobSupervisor> app_job();

// Whether the job would end our children on close; an error when it cannot be asked.
base::Result<bool> kill_on_close_armed();

// Arms kill-on-close again. Success without a job.
base::Status rearm_job_cleanup();

// Clears kill-on-close so that the next child (the installer) survives our exit.
base::Status suspend_job_cleanup();

}  // namespace rorer_edazuri::windows_job
