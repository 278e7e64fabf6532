#pragma once
// The two readers of an installer run's output. Each line goes to the run's phase log, to the
// watch (last output, step, downloads), to the failure record, to the diagnostics attempt and to
// the front end as the installer output protocol says:
//   "[TAURI:STEP] ", "[TAURI:PROGRESS] ", "[TAURI:DIAG] ", "[TAURI:NEED_SUDO] " (standard output),
//   "[TAURI:ERROR] ", "[TAURI:ERROR_DEFAULT] " (standard output), "[TAURI:ERROR_OUTPUT] ",
//   "[TAURI:ERROR_CLEAR] ", "[TAURI:OUTPUT_CLEAR] " and the download markers (both streams).
// Lines reach the log file and the phase log redacted; the front end gets them as read.
//
// How much of a long line each place keeps: the protocol reads the first MiB of a line and drops
// the rest up to the next line feed (so a marker counts only at the start of a real line); the
// log file and the phase log keep 16 KiB of it; the page gets 4 KiB. A cut text ends with
// " [line truncated]".

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/diagnostics/redaction.h"
#include "app/diagnostics/state.h"
#include "app/studio/install_failure.h"
#include "app/studio/install_watchdog.h"
#include "base/json.h"
#include "base/unique_fd.h"
#include "host/app_handle.h"

namespace rorer_edazuri {
struct InstallProcess;
}

namespace rorer_edazuri::install {

inline constexpr std::string_view kProgressMarker = "[TAURI:PROGRESS] ";
inline constexpr std::string_view kDiagMarker = "[TAURI:DIAG] ";
inline constexpr std::string_view kNeedSudoMarker = "[TAURI:NEED_SUDO] ";
inline constexpr std::string_view kErrorMarker = "[TAURI:ERROR] ";
inline constexpr std::string_view kErrorDefaultMarker = "[TAURI:ERROR_DEFAULT] ";
inline constexpr std::string_view kErrorOutputMarker = "[TAURI:ERROR_OUTPUT] ";
inline constexpr std::string_view kErrorClearMarker = "[TAURI:ERROR_CLEAR] ";
inline constexpr std::string_view kOutputClearMarker = "[TAURI:OUTPUT_CLEAR] ";

// What the page gets of one line or marker argument.
inline constexpr std::size_t kMaxShownLineBytes = 4096;
// What the log file and the phase log keep of one line.
inline constexpr std::size_t kMaxLoggedLineBytes = 16384;
inline constexpr std::string_view kLineTruncated = " [line truncated]";

// `text` cut to `max_bytes` at a character boundary, and the mark that says so (empty when whole).
struct CutText {
  std::string_view text;
  std::string_view mark;
};
CutText cut_text(std::string_view text, std::size_t max_bytes);
// The page's share of a text.
std::string shown_text(std::string_view text);
// The logs' share of a line, redacted: a little more than the log file keeps is redacted, so a
// secret across the cut is still recognised; the log file and the phase log cut it themselves.
// `stored` is the stream's own memory of a private key block running over several lines.
std::string logged_text(std::string_view line, const diagnostics::redaction::Context& context,
                        diagnostics::redaction::StoredLines& stored);

// Sends one event to the front end; a failed send is dropped.
using EventSink = std::function<void(std::string_view event, const base::Json& payload)>;
// Sends a run of events, each its own event, in order.
using EventBatchSink = std::function<void(std::vector<host::EmittedEvent> events)>;

// What both readers of one run share.
struct InstallerReaders {
  EventSink emit;
  // When set, the readers gather the events of all whole lines one read brought and send them
  // here together, before waiting for more output; `emit` is then not used.
  EventBatchSink emit_batch;
  std::shared_ptr<DiagnosticsSnapshot> diagnostics;
  diagnostics::AttemptRef attempt;
  std::shared_ptr<install_watchdog::InstallWatchdog> watchdog;
  std::shared_ptr<SharedFailureState> failure;
  std::shared_ptr<InstallProcess> install_state;  // the elevation list
  bool repair = false;
  diagnostics::redaction::Context redaction;  // what the log lines are redacted against
  // Each stream's stored lines, read by that stream's reader only.
  std::shared_ptr<diagnostics::redaction::StoredLines> stdout_lines =
      std::make_shared<diagnostics::redaction::StoredLines>();
  std::shared_ptr<diagnostics::redaction::StoredLines> stderr_lines =
      std::make_shared<diagnostics::redaction::StoredLines>();
};

// One line as read (trailing CR and LF removed, invalid UTF-8 replaced).
std::string decode_line(std::string_view raw);
// Reads a job's pipe to its end, handing each decoded line to `handle`; a read error ends the
// reading with the warning "[<job>] Error reading <stream>: <error>". `caught_up`, when given, is
// called whenever no whole line is left buffered (before the reader waits for more) and at the end.
void read_job_lines(base::UniqueFd pipe, std::string_view job, std::string_view stream, std::string_view log_target,
                    const std::function<void(std::string_view)>& handle,
                    const std::function<void()>& caught_up = {});
// Package names of a "[TAURI:NEED_SUDO] " argument, split on white space.
std::vector<std::string> split_package_names(std::string_view argument);

void handle_stdout_line(const InstallerReaders& readers, std::string_view line);
void handle_stderr_line(const InstallerReaders& readers, std::string_view line);

// Thread bodies: read the pipe to its end (or a read error) line by line.
void read_installer_stdout(const InstallerReaders& readers, base::UniqueFd pipe);
void read_installer_stderr(const InstallerReaders& readers, base::UniqueFd pipe);

}  // namespace rorer_edazuri::install
