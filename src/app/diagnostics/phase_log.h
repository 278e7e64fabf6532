#pragma once
// The phase logs: the on-disk transcript of one install, update or repair child run, or of one
// managed backend session. Every line the child writes on its two streams, and the lines the runners
// add, each stamped "[<ms since 1970>][<stream>] <text>", in files of the studio's logs folder that
// begin with a small key=value header, so that each file tells on its own what it belongs to.
//
// A log rotates into segments of at most 5 MiB and keeps its 3 newest; when a new log opens, the
// oldest groups of its flow beyond the 5 newest are deleted. A phase log never interrupts the work it
// records: its first failure disables it, with one warning in the app log.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.h"
#include "base/unique_fd.h"

namespace rorer_edazuri {
struct DiagnosticsSnapshot;
}

namespace rorer_edazuri::diagnostics::phase_log {

namespace fs = std::filesystem;

inline constexpr std::string_view kLogTarget = "rorer_edazuri::diagnostics::phase_log";
// The longest line kept, in bytes; a longer one is cut at a character boundary and marked.
inline constexpr std::size_t kMaxLineBytes = 16384;
inline constexpr std::string_view kLineTruncated = " [line truncated]";
inline constexpr std::uint64_t kSegmentLimitBytes = 5'242'880;
inline constexpr std::uint64_t kMaxSegments = 3;
// Groups of one flow kept on disk besides the one being opened.
inline constexpr std::size_t kKeptGroups = 5;
// How much of a file's head is read to learn what it belongs to, and how many of its lines.
inline constexpr std::size_t kHeaderReadBytes = 8192;
inline constexpr std::size_t kHeaderLinesRead = 32;

// What a phase log belongs to.
struct PhaseLogKind {
  enum class Type { install, update, repair, backend };
  Type type = Type::install;
  std::string id;               // the attempt id; for a backend log the session id
  std::string repair_group_id;  // repair logs
  std::string child_type;       // repair logs

  static PhaseLogKind install(std::string attempt_id) { return {Type::install, std::move(attempt_id), {}, {}}; }
  static PhaseLogKind update(std::string attempt_id) { return {Type::update, std::move(attempt_id), {}, {}}; }
  static PhaseLogKind repair(std::string group_id, std::string attempt_id, std::string child_type) {
    return {Type::repair, std::move(attempt_id), std::move(group_id), std::move(child_type)};
  }
  static PhaseLogKind backend(std::string session_id) { return {Type::backend, std::move(session_id), {}, {}}; }
};

// "install-<id>-s<n>.log", "update-<id>-s<n>.log", "repair-<group>-<child type>-<id>-s<n>.log" or
// "backend-<session>-s<n>.log", each id made safe for a file name.
std::string segment_file_name(const PhaseLogKind& kind, std::uint64_t segment_index);
// "<flow>:<id>" ("repair:<group id>" for every child of one repair), the ids as they are.
std::string group_label(const PhaseLogKind& kind);

class PhaseLog;
using PhaseLogHandle = std::shared_ptr<base::Mutex<PhaseLog>>;

class PhaseLog {
 public:
  PhaseLog(std::weak_ptr<DiagnosticsSnapshot> snapshot, fs::path logs_dir, PhaseLogKind kind, std::string flow,
           std::uint64_t started_at_ms, std::optional<std::string> backend_kind);
  PhaseLog(PhaseLog&&) = default;

  const std::vector<fs::path>& segments() const { return segments_; }
  bool failed() const { return failed_; }
  const std::optional<std::string>& last_error() const { return last_error_; }
  // The header every segment of this log begins with.
  std::string header() const;

  // Opens the current segment: the folder checked, older groups pruned at the first segment.
  void open_segment();
  // One body line: carriage returns removed, an overlong text cut, a new segment when the line
  // would take this one past its limit.
  void append(std::string_view stream, std::string_view text);

 private:
  void fail(std::string text);
  void prune();
  void record_segment(const fs::path& path);
  void forget_segment(const fs::path& path);

  base::UniqueFd file_;
  std::string flow_;
  fs::path logs_dir_;
  std::vector<fs::path> segments_;
  std::optional<std::string> backend_kind_;
  std::optional<std::string> last_error_;
  PhaseLogKind kind_;
  std::weak_ptr<DiagnosticsSnapshot> snapshot_;
  std::uint64_t started_at_ms_ = 0;
  std::uint64_t segment_index_ = 1;
  std::uint64_t segment_bytes_ = 0;
  std::uint64_t segment_limit_ = kSegmentLimitBytes;
  std::uint64_t max_segments_ = kMaxSegments;
  bool failed_ = false;
};

// The logs folder of a snapshot: the studio folder's "logs" unless a test points elsewhere.
fs::path logs_dir_of(const DiagnosticsSnapshot& snapshot);

// Opens the first segment of a new phase log. Never fails: a failure leaves a disabled log.
PhaseLogHandle open_phase_log(DiagnosticsSnapshot& snapshot, PhaseLogKind kind, std::string flow,
                              std::uint64_t started_at_ms, std::optional<std::string> backend_kind);

// Appends one line under the log's lock ("stdout", "stderr", "meta" or "error"). A missing,
// disabled or poisoned log takes nothing.
void append_output(const PhaseLogHandle& log, std::string_view stream, std::string_view text);

// The body line as written, for the given time.
std::string body_line(std::uint64_t at_ms, std::string_view stream, std::string_view text);

// One phase log file found on disk.
struct PhaseLogFile {
  fs::path path;
  std::string flow;
  std::string label;
  std::uint64_t segment_index = 1;
  std::uint64_t started_at_ms = 0;
  std::uint64_t modified_ms = 0;
};

// What a file's name and the head of its content tell about it (no file is touched); nothing when
// its flow or id cannot be told. `modified_ms` is the file's last-write time when it could be read.
std::optional<PhaseLogFile> read_phase_log_metadata(const fs::path& path, std::string_view head,
                                                    std::optional<std::uint64_t> modified_ms);
// Every phase log file in the folder, in the folder's order; problems become warnings.
std::vector<PhaseLogFile> reconstruct_phase_logs(const fs::path& logs_dir, std::vector<std::string>& warnings);

// Whether the path itself (not followed) is a symbolic link; false when it cannot be told.
bool is_symlink(const fs::path& path);
// A name ending in ".log" that begins with "install-", "update-", "repair-" or "backend-".
bool is_phase_log_file_name(std::string_view name);
// Deletes a phase log file, but only one with a phase log's name, right inside the logs folder and
// not a link. Errors are ignored.
void remove_phase_log_file(const fs::path& logs_dir, const fs::path& path);

}  // namespace rorer_edazuri::diagnostics::phase_log
