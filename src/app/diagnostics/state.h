#pragma once
// The diagnostics snapshot of the current run, as far as the backend's supervision records it:
// the backend session (or the last failure to start one) and the last desktop-auth failure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/diagnostics/phase_log.h"
#include "base/sync.h"

namespace rorer_edazuri {

namespace diagnostics {

struct BackendSessionRecord {
  std::optional<std::string> session_id;
  std::string kind;  // "managed" or "attached_external"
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

struct SnapshotData {
  std::optional<BackendSessionRecord> backend;
  std::optional<AuthFailureRecord> last_auth_failure;
};

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a UTF-8 boundary.
std::string_view utf8_prefix_bytes(std::string_view text, std::size_t max_bytes);
// The text, or its longest prefix within `max_bytes` followed by " [truncated]".
std::string truncate_text(std::string_view text, std::size_t max_bytes);

}  // namespace diagnostics

// Managed state: the whole snapshot behind one mutex.
struct DiagnosticsSnapshot {
  base::Mutex<diagnostics::SnapshotData> data;
  // The folder of the phase logs; the studio home's logs folder unless a test points elsewhere.
  std::optional<std::filesystem::path> logs_dir_override;
};

namespace diagnostics::state {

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

}  // namespace diagnostics::state
}  // namespace rorer_edazuri
