#pragma once
// The backend update job: runs the managed command-line tool's "studio update" under the runtime
// lock, passes its progress to the front end, records the run as a diagnostics attempt and answers
// its outcome. A staged runtime update left by an earlier release is settled first.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/backend/app_reach.h"
#include "app/studio/job_process.h"
#include "app/studio/job_slot.h"
#include "base/result.h"
#include "base/time_limit.h"

namespace rorer_edazuri::host {
class AppHandle;
}

namespace rorer_edazuri {

// Managed state: the running backend-update child, if any.
struct UpdateProcess {
  // The studio's one job slot, shared with the installer's state (see InstallProcess).
  explicit UpdateProcess(std::shared_ptr<studio::JobSlot> slot = studio::JobSlot::make()) : job_slot_(std::move(slot)) {}

  studio::JobSlot& job_slot() { return *job_slot_; }

  base::Mutex<studio::JobData> data;
  // The run's output readers reach the application only through here (see InstallProcess).
  process::AppReach app_reach;

 private:
  std::shared_ptr<studio::JobSlot> job_slot_;
};

namespace update {

inline constexpr std::string_view kLogTarget = "rorer_edazuri::update";

// How often the watch looks at the run limit; the update's end does not wait for it.
inline base::TimeLimit kPollInterval{"update poll interval", std::chrono::milliseconds(100)};
inline base::TimeLimit kUpdateLimit{"update run limit", std::chrono::hours(2)};

inline constexpr std::string_view kUpdateStopped = "Update stopped.";
inline constexpr std::string_view kBinaryMissing = "BRIX Bot binary not found. Cannot run update.";
inline constexpr std::string_view kStagedUpdateWaiting =
    "An unfinished background update from an earlier release is still waiting on a running backend. Quit BRIX "
    "Bot, reopen it, and update again.";

bool is_update_running(UpdateProcess& state);
// Whether a managed repair holds the studio's job slot.
bool is_repair_running(UpdateProcess& state);
void stop_update_process(UpdateProcess& state);
void clear_update_attempt(UpdateProcess& state);

struct UpdateRun {
  host::AppHandle* app = nullptr;
  std::shared_ptr<UpdateProcess> state;
  std::shared_ptr<DiagnosticsSnapshot> diagnostics;
  std::optional<std::string> repair_group;
};

// Runs the update to its end, under the ticket of the update or the repair that holds the
// studio's job slot; nothing on success, else the failure text. Blocking.
base::Status run_backend_update(const UpdateRun& run, const studio::JobTicket& ticket);

}  // namespace update
}  // namespace rorer_edazuri
