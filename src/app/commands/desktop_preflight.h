#pragma once
// The desktop preflight: what the front end asks before it starts, adopts or repairs the local
// studio backend. It looks at the managed install, at backends already answering on the usual
// ports and at the ownership record an earlier run may have left, then at the backend this
// application holds, and answers one report. A verified backend of this install left by an earlier
// run is adopted: it becomes the application's backend, its session is recorded and a watchdog
// starts for it (never while the application is stopping what it owns).

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "app/backend/backend_state.h"
#include "app/backend/shutdown_flag.h"
#include "app/diagnostics/state.h"
#include "app/studio/install.h"
#include "app/studio/launch_cli_probe.h"
#include "app/studio/preflight_outcomes.h"
#include "app/studio/update.h"
#include "base/result.h"
#include "base/time_limit.h"
#include "host/command_declaration.h"

namespace rorer_edazuri::commands {

inline constexpr std::string_view kLogTarget = "rorer_edazuri::commands";

// Each backend probe of the preflight itself.
inline base::TimeLimit kPreflightProbeLimit{"desktop preflight backend probe", std::chrono::seconds(2)};

struct PreflightStates {
  host::AppHandle* app = nullptr;
  std::shared_ptr<BackendProcess> state;
  std::shared_ptr<ShutdownFlag> shutdown;
  std::shared_ptr<UpdateProcess> update;
  std::shared_ptr<InstallProcess> install;
  std::shared_ptr<DiagnosticsSnapshot> diagnostics;
  // The launch-time hand-over; only the first preflight of a run takes it.
  preflight::managed::LaunchProbeSlot* launch = nullptr;
  // Starts the watchdog of an adopted backend's generation, after the ShutdownFlag was lowered;
  // false when that generation is watched already (or is no longer the current one). The command
  // starts the application's own watchdogs.
  std::function<bool(std::uint64_t generation)> start_watchdog;
};

// The report, or the text of a poisoned backend state or a failed adoption.
base::Result<preflight::DesktopPreflightReport> run_desktop_preflight(const PreflightStates& states);

// The preflight command, declared with its body.
host::CommandDeclarations preflight_command_declarations();

}  // namespace rorer_edazuri::commands
