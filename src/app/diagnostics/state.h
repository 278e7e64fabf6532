#pragma once
// The diagnostics snapshot of the current run: the run's own id and start time, the installer and
// backend-update attempts, the backend session (or the last failure to start one) and the last
// desktop-auth failure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/diagnostics/phase_log.h"
#include "base/sync.h"

namespace rorer_edazuri {

namespace diagnostics {

struct BackendSessionRecord {
  std::optional<std::string> session_id;
  std::string kind;  // "managed", "adopted" or "attached_external"
  std::optional<std::uint16_t> requested_port;
  std::optional<std::uint16_t> port;
  std::optional<std::uint64_t> generation;
  std::optional<std::uint64_t> started_at_ms;
  std::optional<std::string> step;
  std::optional<std::string> note;
  std::optional<std::uint64_t> recorded_at_ms;
  std::optional<std::string> exit_status;
  bool intentional_stop = false;
  std::optional<std::uint64_t> ended_at_ms;
  std::optional<std::string> terminal_reason;
};

struct AuthFailureRecord {
  std::string stage;
  std::string message;
  std::optional<std::uint16_t> port;
  std::uint64_t failed_at_ms = 0;
};

// One installer or backend-update run.
struct AttemptRecord {
  std::string flow;  // "install" or "update"
  std::string attempt_id;
  std::uint64_t started_at_ms = 0;
  std::optional<std::uint64_t> ended_at_ms;
  std::optional<std::string> exit_status;
  std::optional<std::string> last_error;
  bool intentional_stop = false;  // once set it stays set
};

// The result of the latest desktop preflight.
struct PreflightRecord {
  std::string disposition;
  std::optional<std::string> reason;
  std::optional<std::string> managed_bin;
  std::uint64_t at_ms = 0;
  std::optional<std::uint16_t> port;
  bool can_auto_repair = false;
  bool operator==(const PreflightRecord&) const = default;
};

// Names one attempt; the job states keep a copy while their child runs.
struct AttemptRef {
  std::string flow;
  std::string attempt_id;
  bool operator==(const AttemptRef&) const = default;
};

// At most this many displaced install attempts are kept, oldest dropped first.
inline constexpr std::size_t kAttemptHistoryLimit = 200;

struct SnapshotData {
  std::string app_session_id;
  std::uint64_t app_started_at_ms = 0;
  std::optional<AttemptRecord> install;
  std::optional<AttemptRecord> update;
  std::vector<AttemptRecord> install_history;  // oldest first
  std::optional<BackendSessionRecord> backend;
  std::optional<AuthFailureRecord> last_auth_failure;
  std::optional<PreflightRecord> last_preflight;
};

// Every character but ASCII letters, digits, '_', '-' and '.' becomes one '_'.
std::string sanitize_file_component(std::string_view text);

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a UTF-8 boundary.
std::string_view utf8_prefix_bytes(std::string_view text, std::size_t max_bytes);
// The text, or its longest prefix within `max_bytes` followed by " [truncated]".
std::string truncate_text(std::string_view text, std::size_t max_bytes);

}  // namespace diagnostics

// Managed state: the whole snapshot behind one mutex. A new snapshot carries the run's id
// ("app-<ms>-<seq>") and its start time; every record is empty.
struct DiagnosticsSnapshot {
  DiagnosticsSnapshot();
  base::Mutex<diagnostics::SnapshotData> data;
  // The folder of the phase logs; the studio home's logs folder unless a test points elsewhere.
  std::optional<std::filesystem::path> logs_dir_override;
};

namespace diagnostics::state {

// "<flow>-<unix ms>-<sequence>", the flow sanitised; one process-wide sequence for every id.
std::string new_attempt_id(std::string_view flow);

// Opens a new attempt of `flow` ("install" or "update"): an update replaces the update slot; an
// install moves the current install attempt to the history first.
AttemptRef begin_attempt(DiagnosticsSnapshot& snapshot, std::string_view flow);
// Closes the attempt the reference names (nothing when it names none): the end time at its first
// close, the exit status and last error when given, the intentional-stop mark ORed in.
void finish_attempt(DiagnosticsSnapshot& snapshot, const AttemptRef& attempt, std::optional<std::string> exit_status,
                    bool intentional_stop, std::optional<std::string> last_error);

struct BackendSession {
  std::string session_id;
  phase_log::PhaseLogHandle log;
};

// Starts the record of a spawned backend and opens its phase log.
BackendSession begin_backend_session(DiagnosticsSnapshot& snapshot, std::uint16_t requested_port,
                                     std::uint64_t generation);
// A failed step of starting the managed backend.
void record_managed_backend(DiagnosticsSnapshot& snapshot, std::uint16_t requested_port,
                            std::optional<std::uint64_t> generation, std::string_view step, std::string_view note);
// The end of a backend session; the caller holds the snapshot lock.
void record_backend_exit(SnapshotData& data, std::string_view session_id, std::optional<std::string> exit_status,
                         bool intentional_stop, std::optional<std::string> terminal_reason);
void record_auth_failure(SnapshotData& data, std::string stage, std::string message, std::optional<std::uint16_t> port);
void mark_backend_attached_external(DiagnosticsSnapshot& snapshot, std::uint16_t port);
// A backend of an earlier run that this application adopted: replaces the backend record.
void record_adopted_backend(DiagnosticsSnapshot& snapshot, std::string session_id, std::uint16_t port,
                            std::uint64_t generation, std::uint64_t at_ms);
// Why the backend session of `generation` ended, when its record has no reason yet; the end time
// is set with it. The first declared reason of a session wins.
void record_backend_terminal_reason(DiagnosticsSnapshot& snapshot, std::uint64_t generation, std::string_view reason);
// Replaces the last desktop preflight result.
void record_last_preflight(DiagnosticsSnapshot& snapshot, PreflightRecord record);

}  // namespace diagnostics::state
}  // namespace rorer_edazuri
