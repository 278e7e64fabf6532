#pragma once
// The installer job: runs the install script from the application's resource folder, watches it
// (its end is seen when it happens; every 100 ms the heartbeat after five minutes of silence and
// the twelve-hour limit are looked at), reads its
// output on two threads, and ends with success, a request for elevation, a stop on purpose or a
// failure, each with its events, its diagnostics attempt and its answer.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/backend/app_reach.h"
#include "app/studio/installer_command.h"
#include "app/studio/installer_output.h"
#include "app/studio/job_process.h"
#include "app/studio/job_slot.h"
#include "base/result.h"
#include "base/time_limit.h"

namespace rorer_edazuri::host {
class AppHandle;
}

namespace rorer_edazuri {

struct InstallData : studio::JobData {
  // The packages the installer last asked to have installed with elevation.
  std::vector<std::string> elevation_packages;
};

// Managed state: the running installer child, if any, and what its run left for the next step.
struct InstallProcess {
  // The studio's one job slot; the start-up shares it with the update's state, so an install, an
  // update and a repair exclude one another.
  explicit InstallProcess(std::shared_ptr<studio::JobSlot> slot = studio::JobSlot::make()) : job_slot_(std::move(slot)) {}

  studio::JobSlot& job_slot() { return *job_slot_; }

  base::Mutex<InstallData> data;
  // The run's output readers are not joined when their output outlives the installer; they reach
  // the application only through here, and its way out cuts them off.
  process::AppReach app_reach;

 private:
  std::shared_ptr<studio::JobSlot> job_slot_;
};

namespace install {

inline constexpr std::string_view kLogTarget = "rorer_edazuri::install";

// How often the watch looks at the heartbeat and the limit; the installer's end does not wait for it.
inline base::TimeLimit kPollInterval{"installer poll interval", std::chrono::milliseconds(100)};

inline constexpr std::string_view kNeedsElevation = "NEEDS_ELEVATION";
inline constexpr std::string_view kInstallStopped = "Installation stopped.";
inline constexpr std::string_view kAlreadyRunning = "Installation is already running.";
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";
// The backend build this application expects, handed to the installer and the update.
inline constexpr std::string_view kExpectedBackendBuild = "2026.10.11+202612110121.brix";

bool is_install_running(InstallProcess& state);
// The attempt held in the state, taken out of it (nothing when there is none or the lock is
// poisoned): the one an installer run that ended asking for elevation kept open.
std::optional<diagnostics::AttemptRef> take_attempt(InstallProcess& state);
// The repair group of the attempt a repair's installer step kept open, taken out of the state with
// the attempt; nothing, and the state as it was, when it holds no attempt of a repair group.
std::optional<std::string> take_kept_repair_group(InstallProcess& state);
// Marks the run as stopped on purpose, takes the child out and ends its process tree.
void stop_install_process(InstallProcess& state);
void clear_install_attempt(InstallProcess& state);
// A copy of the packages; empty when the lock is poisoned.
std::vector<std::string> elevation_packages(InstallProcess& state);

struct InstallerRun {
  host::AppHandle* app = nullptr;  // events and the resource folder
  std::shared_ptr<InstallProcess> state;
  std::shared_ptr<DiagnosticsSnapshot> diagnostics;
  bool repair = false;
  std::optional<std::string> repair_group;
  InstallOptions options;
};

// Runs the installer to its end, under the ticket of the install or the repair that holds the
// studio's job slot. Blocking: callers run it on the blocking pool.
base::Status run_installer(const InstallerRun& run, const studio::JobTicket& ticket);

void emit_install_progress(host::AppHandle* app, bool repair, std::string_view text);
void emit_install_complete(host::AppHandle* app);
void emit_install_failed(host::AppHandle* app, std::string_view message, bool disk_full);

}  // namespace install
}  // namespace rorer_edazuri
