#pragma once
// Starting the studio backend and watching it: the spawn under the runtime lock, the two output
// readers (lines to the front end and the phase log, port announcements to validation, the end
// of output to a crash report), the start watchdog and the port validation.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "app/backend/backend_state.h"
#include "app/diagnostics/state.h"
#include "app/backend/shutdown_flag.h"
#include "base/delayed_tasks.h"
#include "base/result.h"
#include "base/time_limit.h"
#include "host/app_handle.h"

namespace rorer_edazuri::process {

// The limits of a backend's start; tests shorten them.
inline base::TimeLimit kStartDeadline{"backend start deadline", std::chrono::seconds(300)};
inline base::TimeLimit kWatchdogTick{"backend start watchdog tick", std::chrono::seconds(1)};
inline base::TimeLimit kValidationFirstPause{"port validation first pause", std::chrono::milliseconds(250)};
inline base::TimeLimit kValidationPauseCap{"port validation pause cap", std::chrono::seconds(5)};
inline base::TimeLimit kValidationAttemptCap{"port validation attempt cap", std::chrono::seconds(10)};
inline base::TimeLimit kExitPollInterval{"backend exit poll interval", std::chrono::milliseconds(100)};

inline constexpr std::size_t kTimeoutLinesShown = 20;

struct BackendContext {
  host::AppHandle* app = nullptr;
  std::shared_ptr<BackendProcess> state;
  std::shared_ptr<ShutdownFlag> shutdown;
  std::shared_ptr<DiagnosticsSnapshot> diagnostics;
  // The pauses between port validation attempts, one timer thread for all of them.
  std::shared_ptr<base::DelayedTasks> timer = std::make_shared<base::DelayedTasks>("backend-timer");
};

// Starts the backend on `port`; the generation of the new backend, or the sentence saying why not.
base::Result<std::uint64_t> spawn_backend(const BackendContext& context, std::uint16_t port);

// The argument list after the launcher: "studio --api-only -H 127.0.0.1 -p <port>".
std::vector<std::string> backend_arguments(std::uint16_t port);

// Thread bodies and the validation task, exposed for the tests of their rules.
struct ReaderInputs {
  BackendContext context;
  std::uint64_t generation = 0;
  std::chrono::steady_clock::time_point deadline;
  std::string session_id;
  diagnostics::phase_log::PhaseLogHandle log;
};
void read_backend_stdout(ReaderInputs inputs, base::UniqueFd pipe);
void read_backend_stderr(ReaderInputs inputs, base::UniqueFd pipe);
void run_start_watchdog(const BackendContext& context, std::uint64_t generation,
                        diagnostics::phase_log::PhaseLogHandle log);
void validate_backend_port(const BackendContext& context, std::string session_id, std::uint64_t generation,
                           std::uint16_t port, std::chrono::steady_clock::time_point deadline);

// The timeout message for the given last lines.
std::string start_timeout_message(const std::string& joined_lines, std::chrono::milliseconds deadline);

}  // namespace rorer_edazuri::process
