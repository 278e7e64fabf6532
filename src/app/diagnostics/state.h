#pragma once
// The diagnostics snapshot of the current run: every install, backend update and repair attempt
// with its steps and markers, the repair groups, the current backend session (or the last failure
// to start one), the last desktop sign-in failure and the last preflight result, with the phase log
// files each attempt and session left on disk. It lives in memory only; the support report reads a
// copy of it.
//
// No operation fails its caller: a record that cannot be found (displaced, replaced, never begun)
// is left alone, and a poisoned lock is used as it is.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/diagnostics/phase_log.h"
#include "base/sync.h"

namespace rorer_edazuri {

namespace diagnostics {

// Lists of an attempt keep at most this many entries, dropping the oldest and counting them.
inline constexpr std::size_t kAttemptListLimit = 200;
inline constexpr std::size_t kElevationPackageLimit = 100;
// At most this many displaced install attempts, and this many repair groups, are kept.
inline constexpr std::size_t kAttemptHistoryLimit = 200;
inline constexpr std::size_t kRepairGroupLimit = 200;
// Texts kept in the records are cut to this many bytes.
inline constexpr std::size_t kRecordTextBytes = 4096;

// A bounded list of texts that counts what it dropped from its front.
struct BoundedTexts {
  std::vector<std::string> items;
  std::uint64_t dropped = 0;
  void push(std::string text);
};

// One installer, backend-update or repair child run.
struct AttemptRecord {
  std::optional<std::uint64_t> ended_at_ms;
  std::string flow;  // "install", "update" or "repair"
  std::string attempt_id;
  // The phase log segment files of this attempt that exist, in the order they were opened.
  std::vector<std::filesystem::path> log_segments;
  std::vector<std::string> elevation_packages;
  BoundedTexts steps;
  BoundedTexts progress_details;
  BoundedTexts diag_markers;
  std::optional<std::string> repair_group_id;
  std::optional<std::string> child_type;  // "install" or "update" inside a repair
  std::optional<std::string> exit_status;
  std::optional<std::string> last_error;
  std::uint64_t started_at_ms = 0;
  bool intentional_stop = false;  // once set it stays set
};

// One run of the managed repair, with its update and installer attempts as children.
struct RepairGroupRecord {
  std::optional<std::uint64_t> ended_at_ms;
  std::string repair_group_id;
  std::vector<AttemptRecord> children;  // oldest first
  std::optional<std::string> final_status;
  std::optional<std::string> last_error;
  std::uint64_t started_at_ms = 0;
};

// The backend this application runs, adopted or attached to.
struct BackendSessionRecord {
  std::optional<std::uint64_t> generation;
  std::optional<std::uint64_t> started_at_ms;
  std::optional<std::uint64_t> ended_at_ms;
  std::string backend_kind;  // "managed", "adopted" or "attached_external"
  std::vector<std::filesystem::path> log_segments;
  std::optional<std::string> session_id;
  std::optional<std::string> exit_status;
  std::optional<std::string> terminal_reason;  // the first reason given wins
  std::optional<std::string> last_error;       // of a start that failed
  std::optional<std::uint16_t> requested_port;
  std::optional<std::uint16_t> reported_port;  // the port known to be served
  bool intentional_stop = false;
};

struct AuthFailureRecord {
  std::string stage;
  std::string message;
  std::uint64_t failed_at_ms = 0;
  std::optional<std::uint16_t> port;
};

// The result of the latest desktop preflight.
struct PreflightRecord {
  std::string disposition;
  std::optional<std::string> reason;
  std::optional<std::filesystem::path> managed_bin;
  bool managed_bin_exists = false;  // set with managed_bin, meaningful only with it
  std::uint64_t recorded_at_ms = 0;
  std::optional<std::uint16_t> port;
  bool can_auto_repair = false;
  bool operator==(const PreflightRecord&) const = default;
};

// Names one attempt and carries its phase log; the job states and reader threads keep copies.
struct AttemptRef {
  std::string flow;
  std::string attempt_id;
  std::optional<std::string> repair_group_id;
  std::optional<std::string> child_type;
  phase_log::PhaseLogHandle phase_log;
  bool operator==(const AttemptRef& other) const {
    return flow == other.flow && attempt_id == other.attempt_id && repair_group_id == other.repair_group_id;
  }
};

// Names a managed backend session and carries its phase log.
struct BackendSessionRef {
  std::string session_id;
  phase_log::PhaseLogHandle phase_log;
};

struct SnapshotData {
  std::optional<AttemptRecord> install;
  std::optional<AttemptRecord> update;
  std::optional<BackendSessionRecord> backend;
  std::string app_session_id;
  std::vector<AttemptRecord> install_history;    // oldest first
  std::vector<RepairGroupRecord> repair_groups;  // oldest first
  std::optional<PreflightRecord> last_preflight;
  std::optional<AuthFailureRecord> auth_failure;
  std::uint64_t app_started_at_ms = 0;
};

// Every character but ASCII letters, digits, '_', '-' and '.' becomes one '_'.
std::string sanitize_file_component(std::string_view text);

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a UTF-8 boundary.
std::string_view utf8_prefix_bytes(std::string_view text, std::size_t max_bytes);
// What a text cut by truncate_text ends with.
inline constexpr std::string_view kTextTruncated = " [truncated]";
// The text, or its longest prefix within `max_bytes` followed by " [truncated]".
std::string truncate_text(std::string_view text, std::size_t max_bytes);

}  // namespace diagnostics

// Managed state: the whole snapshot behind one mutex. A new snapshot carries the run's id
// ("app-<ms>-<seq>") and its start time; every record is empty. Phase logs hold it weakly, to list
// the segments they open and delete.
struct DiagnosticsSnapshot : std::enable_shared_from_this<DiagnosticsSnapshot> {
  DiagnosticsSnapshot();
  base::Mutex<diagnostics::SnapshotData> data;
  // The folder of the phase logs; the studio home's logs folder unless a test points elsewhere.
  std::optional<std::filesystem::path> logs_dir_override;
  // The sequence every id of this run counts on, from 1.
  std::atomic<std::uint64_t> id_sequence{0};
};

namespace diagnostics::state {

// "<prefix>-<unix ms>-<sequence>", the prefix sanitised; one sequence for every id of the snapshot.
std::string new_attempt_id(DiagnosticsSnapshot& snapshot, std::string_view prefix);

// Opens a new attempt of `flow` and its phase log. Inside a repair group the attempt becomes the
// group's newest child (the group is made when missing); otherwise an update replaces the update
// slot and an install moves the current install attempt to the history first.
AttemptRef begin_attempt(DiagnosticsSnapshot& snapshot, std::string_view flow,
                         std::optional<std::string> repair_group_id = std::nullopt,
                         std::optional<std::string> child_type = std::nullopt);
// An attempt of the flow "repair", child of `repair_group_id` with the role `child_type`.
AttemptRef begin_repair_attempt(DiagnosticsSnapshot& snapshot, const std::string& repair_group_id,
                                const std::string& child_type);
// Closes the attempt the reference names (nothing when it names none): the end time at its first
// close, the exit status and last error when given, the intentional-stop mark ORed in.
void finish_attempt(DiagnosticsSnapshot& snapshot, const AttemptRef& attempt, std::optional<std::string> exit_status,
                    bool intentional_stop, std::optional<std::string> last_error);
// Installer protocol records of the attempt, each text cut to 4096 bytes.
void record_step(DiagnosticsSnapshot& snapshot, const AttemptRef& attempt, std::string_view text);
void record_progress_detail(DiagnosticsSnapshot& snapshot, const AttemptRef& attempt, std::string_view text);
void record_diag_marker(DiagnosticsSnapshot& snapshot, const AttemptRef& attempt, std::string_view text);
// Replaces the attempt's packages that need elevation with the first 100 names.
void record_elevation_packages(DiagnosticsSnapshot& snapshot, const AttemptRef& attempt,
                               const std::vector<std::string>& packages);

// A new repair group with the start time now; the oldest goes when 200 are kept. The caller holds
// the lock.
void begin_repair_group(SnapshotData& data, const std::string& repair_group_id);
// Ends the group (made when missing): end time now, the status and the message (none clears it).
void finish_repair_group(DiagnosticsSnapshot& snapshot, const std::string& repair_group_id, std::string final_status,
                         std::optional<std::string> last_error);
// The attempt a reference names, or null.
AttemptRecord* designated_attempt(SnapshotData& data, const AttemptRef& attempt);

// A segment file the phase log of `kind` opened: listed on the record the kind names, once.
void record_log_segment(DiagnosticsSnapshot& snapshot, const phase_log::PhaseLogKind& kind,
                        const std::filesystem::path& path);
// A segment file rotation deleted: taken off the records of the kind. The caller holds the lock.
void forget_log_segment(SnapshotData& data, const phase_log::PhaseLogKind& kind, const std::filesystem::path& path);

// Starts the record of a spawned backend and opens its phase log.
BackendSessionRef begin_backend_session(DiagnosticsSnapshot& snapshot, std::uint16_t requested_port,
                                        std::uint64_t generation);
// A managed start that failed before the process ran: the step that failed and its error.
void record_managed_backend(DiagnosticsSnapshot& snapshot, std::uint16_t requested_port,
                            std::optional<std::uint64_t> generation, std::string_view terminal_reason,
                            std::string_view error_text);
// The end of a backend session; the caller holds the snapshot lock.
void record_backend_exit(SnapshotData& data, std::string_view session_id, std::optional<std::string> exit_status,
                         bool intentional_stop, std::optional<std::string> terminal_reason);
// The port the session serves, once it is known to be served.
void record_reported_port(DiagnosticsSnapshot& snapshot, std::string_view session_id, std::uint16_t port);
// The caller holds the lock.
void record_auth_failure(SnapshotData& data, std::string stage, std::string message, std::optional<std::uint16_t> port);
void mark_backend_attached_external(DiagnosticsSnapshot& snapshot, std::uint16_t port);
// A backend of an earlier run that this application adopted: replaces the backend record.
void record_adopted_backend(DiagnosticsSnapshot& snapshot, std::string session_id, std::uint16_t port,
                            std::uint64_t generation, std::uint64_t started_at_ms);
// Why the backend session of `generation` ended, when its record has no reason yet; the end time
// is set with it. The first declared reason of a session wins.
void record_backend_terminal_reason(DiagnosticsSnapshot& snapshot, std::uint64_t generation, std::string_view reason);
// Replaces the last desktop preflight result, stamped now.
void record_last_preflight(DiagnosticsSnapshot& snapshot, PreflightRecord record);

}  // namespace diagnostics::state
}  // namespace rorer_edazuri
