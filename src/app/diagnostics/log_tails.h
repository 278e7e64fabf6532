#pragma once
// The support report's "== Log tails ==" section: the last part of every log that can explain a
// failed install, update, repair or backend run. The shell's own log and its backup, the two newest
// logs the backend wrote for its sessions, and the phase logs of the last runs, grouped per run:
// from this run's snapshot when it has them, else reconstructed from the files on disk, so that a
// report made after a restart still shows the last runs.
//
// Every file is read from its end within a budget of lines and bytes, never through a link, and
// each excerpt is fenced and headed by one line of metadata. Nothing here fails: a file that cannot
// be read gives an "unavailable" line and a collection warning. The text is raw; the report
// redacts it with the rest of its body.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/diagnostics/state.h"

namespace rorer_edazuri::diagnostics::report {

inline constexpr std::size_t kLocalLogLines = 1000;
inline constexpr std::size_t kLocalLogBytes = 204'800;
inline constexpr std::size_t kSessionLogLines = 400;
inline constexpr std::size_t kSessionLogBytes = 65'536;
inline constexpr std::size_t kSessionLogsShown = 2;
inline constexpr std::size_t kTailLineBytes = 16'384;
inline constexpr std::size_t kInstallHistoryConsidered = 4;
inline constexpr std::size_t kRepairGroupsConsidered = 5;

// One group of phase-log files in the section.
struct PhaseLogGroup {
  std::string label;   // "<flow>:<id>"
  std::string source;  // "live-state", "live-state-history" or "disk-fallback"
  std::optional<std::string> note;
  std::vector<std::filesystem::path> files;
};

// Appends the whole section to `body`; problems become collection warnings.
void push_log_tails(std::string& body, const SnapshotData& snapshot, std::vector<std::string>& warnings);

// One file's excerpt: its last `byte_budget` bytes and `line_budget` lines, or its unavailable line.
void push_file_tail(std::string& body, const std::filesystem::path& path, std::string_view label,
                    std::string_view source, std::size_t line_budget, std::size_t byte_budget,
                    std::vector<std::string>& warnings);

// The studio folder in use, then the profile's default studio folder when it is another folder.
std::vector<std::filesystem::path> log_candidate_dirs();

// The phase-log groups of this run's snapshot, and those found on disk for the flows it has none of.
std::vector<PhaseLogGroup> live_phase_log_groups(const SnapshotData& snapshot);
std::vector<PhaseLogGroup> disk_fallback_groups(const std::vector<PhaseLogGroup>& live,
                                                const std::vector<std::filesystem::path>& log_dirs,
                                                std::vector<std::string>& warnings);

// The lines of a text, each cut at a character boundary to the longest line kept and marked.
class CappedLines {
 public:
  explicit CappedLines(std::string_view text) : rest_(text) {}
  // The next line (one carriage return before its line feed removed), or nothing at the end.
  std::optional<std::string> next_capped_line();

 private:
  std::string_view rest_;
};

}  // namespace rorer_edazuri::diagnostics::report
