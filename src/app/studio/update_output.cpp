/*
 * Turns the output pipes of an update run into log entries, attempt records and front-end events.
 * Each read function takes ownership of one pipe and hands its lines to the handler for that
 * stream, which prepares the redacted text first, logs it, and emits the event last. Both handlers
 * work from the same kind of UpdateReaders, but each uses its own stored lines for redaction.
 */
#include "app/studio/update_output.h"

#include "app/backend/output_lines.h"
#include "app/diagnostics/phase_log.h"
#include "app/studio/install_watchdog.h"
#include "base/log.h"
#include "base/text.h"

namespace rorer_edazuri::update {

namespace {

constexpr std::string_view kLogTarget = "rorer_edazuri::update";

void send(const UpdateReaders& readers, std::string_view line) {
  if (readers.emit) readers.emit(readers.event, base::Json(install::shown_text(line)));
}

}  // namespace

void handle_update_stdout_line(const UpdateReaders& readers, std::string_view line) {
  // Only the logs take this copy. The markers below are matched on the raw line, so redaction
  // cannot change what is recorded.
  const std::string clean = install::logged_text(line, readers.redaction, *readers.stdout_lines);
  diagnostics::phase_log::append_output(readers.attempt.phase_log, "stdout", clean);
  if (DiagnosticsSnapshot* snapshot = readers.diagnostics.get()) {
    if (line.starts_with(install_watchdog::kStepMarker)) {
      diagnostics::state::record_step(*snapshot, readers.attempt, line.substr(install_watchdog::kStepMarker.size()));
    } else if (line.starts_with(install::kProgressMarker)) {
      diagnostics::state::record_progress_detail(*snapshot, readers.attempt, line.substr(install::kProgressMarker.size()));
    } else if (line.starts_with(install::kDiagMarker)) {
      diagnostics::state::record_diag_marker(*snapshot, readers.attempt, line.substr(install::kDiagMarker.size()));
    }
  }
  // Stands outside the diagnostics block, so the error text is kept even when there is no
  // snapshot. A marker followed only by blanks leaves an earlier text in place.
  if (line.starts_with(install::kErrorMarker) && readers.error_slot) {
    std::string_view text = base::trim(line.substr(install::kErrorMarker.size()));
    if (!text.empty()) {
      auto slot = readers.error_slot->lock();
      if (!slot.was_poisoned()) *slot = std::string(text);
    }
  }
  // The phase log has already received the uncut text; the length limit applies to this log entry
  // alone.
  auto logged = install::cut_text(clean, install::kMaxLoggedLineBytes);
  log::info(kLogTarget, "[update][stdout] {}{}", logged.text, logged.mark);
  send(readers, line);
}

// Markers get no special handling here: an error marker on this stream is logged and emitted like
// other text and never fills the error slot.
void handle_update_stderr_line(const UpdateReaders& readers, std::string_view line) {
  const std::string clean = install::logged_text(line, readers.redaction, *readers.stderr_lines);
  diagnostics::phase_log::append_output(readers.attempt.phase_log, "stderr", clean);
  auto logged = install::cut_text(clean, install::kMaxLoggedLineBytes);
  log::warn(kLogTarget, "[update][stderr] {}{}", logged.text, logged.mark);
  send(readers, line);
}

void read_update_stdout(const UpdateReaders& readers, base::UniqueFd pipe) {
  // The callback holds `readers` by reference, so the caller must keep it alive for as long as
  // lines are delivered.
  install::read_job_lines(std::move(pipe), "update", "stdout", kLogTarget,
                          [&readers](std::string_view line) { handle_update_stdout_line(readers, line); });
}

void read_update_stderr(const UpdateReaders& readers, base::UniqueFd pipe) {
  install::read_job_lines(std::move(pipe), "update", "stderr", kLogTarget,
                          [&readers](std::string_view line) { handle_update_stderr_line(readers, line); });
}

}  // namespace rorer_edazuri::update
