#pragma once
// The two readers of a backend update's output. Every line, on either stream, goes to the phase
// log, the log file (redacted) and the front end as the run's progress event; on standard output
// the step, progress and diagnostic markers are recorded on the attempt, and the text of the last
// "[TAURI:ERROR] " line is kept for the failure message.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/diagnostics/redaction.h"
#include "app/diagnostics/state.h"
#include "app/studio/installer_output.h"
#include "base/sync.h"
#include "base/unique_fd.h"

namespace rorer_edazuri::update {

using UpdateErrorSlot = base::Mutex<std::optional<std::string>>;

struct UpdateReaders {
  install::EventSink emit;
  std::string event;  // "update-progress", or "repair-progress" inside a repair
  std::shared_ptr<DiagnosticsSnapshot> diagnostics;
  diagnostics::AttemptRef attempt;
  std::shared_ptr<UpdateErrorSlot> error_slot;
  diagnostics::redaction::Context redaction;
  // Each stream's stored lines, read by that stream's reader only.
  std::shared_ptr<diagnostics::redaction::StoredLines> stdout_lines =
      std::make_shared<diagnostics::redaction::StoredLines>();
  std::shared_ptr<diagnostics::redaction::StoredLines> stderr_lines =
      std::make_shared<diagnostics::redaction::StoredLines>();
};

void handle_update_stdout_line(const UpdateReaders& readers, std::string_view line);
void handle_update_stderr_line(const UpdateReaders& readers, std::string_view line);

void read_update_stdout(const UpdateReaders& readers, base::UniqueFd pipe);
void read_update_stderr(const UpdateReaders& readers, base::UniqueFd pipe);

}  // namespace rorer_edazuri::update
