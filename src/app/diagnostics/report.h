#pragma once
// The support report: one plain text that the user copies or saves and sends to support when an
// install, update, repair or backend run went wrong. It tells what the application knows of this
// run (the build and the machine, what the front end shows, the last preflight, every attempt with
// its steps and markers, the backend record, the last sign-in failure, a live health reading) and
// ends with the log tails. The whole text is redacted, and it stays within 1 MiB so that it fits a
// clipboard: the head survives, the log tails go first, the footer always stays.
//
// Building it never fails: whatever is missing becomes a placeholder or a collection warning.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/diagnostics/state.h"
#include "base/json.h"

namespace rorer_edazuri::diagnostics::report {

inline constexpr int kReportSchema = 1;
inline constexpr std::size_t kReportBudgetBytes = 1'048'576;
inline constexpr std::string_view kTruncationMarker =
    "\n[report truncated to fit clipboard budget; footer preserved]\n";
inline constexpr std::size_t kUiLogLinesShown = 1000;
inline constexpr std::size_t kInstallHistoryShown = 4;
inline constexpr std::size_t kRepairGroupsShown = 5;
inline constexpr std::size_t kListEntriesShown = 20;
inline constexpr std::size_t kMarkersShown = 10;
inline constexpr std::size_t kWarningsListed = 100;
inline constexpr std::size_t kJsonTextBytes = 256;

// What the front end shows when the report is asked for; every field may be absent.
struct FrontendSupportSnapshot {
  std::optional<std::string> status;
  std::optional<std::string> error;
  std::optional<std::int64_t> current_step_index;
  std::optional<std::string> progress_detail;
  std::optional<std::string> flow;
  std::optional<std::string> update_phase;
  std::optional<base::Json> update_progress;  // any JSON value but null
  std::optional<std::vector<std::string>> elevation_packages;
  std::optional<std::vector<std::string>> last_ui_log_lines;
};

// A live reading of the backend's health: the port probed, the fields taken from its answer, and
// what went wrong when the probe failed.
struct RuntimeHealthProbe {
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> selected_fields;
  std::optional<std::string> warning;
};

// What the report says of the build, the machine and the moment.
struct ReportContext {
  std::uint64_t created_at_ms = 0;
  std::string app_version;
  std::string os;
  std::string arch;
  bool debug_build = false;
  std::optional<std::string> appimage;                // the APPIMAGE environment variable
  std::optional<std::string> appimage_webkit_mode;    // VOZEV_APPIMAGE_WEBKIT_MODE
  unsigned cpu_logical_count = 0;                     // 0: unknown
  // Values the shell holds that must not appear anywhere in the report (the desktop secret, the
  // lease secret), whatever surrounds them.
  std::vector<std::string> known_secrets;
};

// This build on this machine, now, with the application's version.
ReportContext current_report_context(std::string app_version);

// The finished report: redacted, within the budget.
std::string build_support_report(const SnapshotData& snapshot, const FrontendSupportSnapshot& frontend,
                                 const std::optional<RuntimeHealthProbe>& probe, const ReportContext& context);

// "<key>=<value>", or "<key>=unavailable" without a value.
void push_key_value(std::string& report, std::string_view key, const std::optional<std::string>& value);
// "<name>: omitted=<dropped>", then the last 20 entries, or "  unavailable" for an empty list.
void push_bounded_list(std::string& report, std::string_view name, const BoundedTexts& list);
// The last 10 entries as "  <name>: <entry>"; answers whether the list had any.
bool push_named_tail(std::string& report, std::string_view name, const std::vector<std::string>& list);
// The block of one attempt, or "<label>: unavailable".
void push_attempt_summary(std::string& report, std::string_view label, const AttemptRecord* attempt,
                          std::string_view source);
std::string optional_ms_text(const std::optional<std::uint64_t>& ms);
// A JSON value as short text: scalars as they read, strings cut to 256 bytes, "<non-scalar>" else.
std::string json_scalar_text(const base::Json& value);
// The collection warnings and the redaction summary.
std::string render_report_footer(const std::vector<std::string>& warnings, std::uint64_t replacements);
// Each line of a text made printable as a log line is (no escape sequence, control characters
// shown escaped); line feeds stay, and CR LF and a lone CR become line feeds. `count` goes up by
// one when anything changed.
std::string printable_text(std::string_view text, std::uint64_t& count);
// The body and the footer within the budget: the body cut (at a character boundary) and marked when
// both do not fit.
std::string fit_report(std::string body, const std::string& footer);

}  // namespace rorer_edazuri::diagnostics::report
