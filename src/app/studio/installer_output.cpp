/*
 * Turns each line the installer prints into log entries, state changes and front-end events.
 * read_job_lines decodes the lines and hands them in order to the stream's handler, which redacts
 * a copy for the logs and then offers the line to the watchdog and the failure record. A line that
 * either of them consumes is logged but not sent on. What remains of standard output is checked
 * for elevation, step, progress and diagnostics markers before it is sent. The two streams share
 * the watchdog and the failure record behind locks, while redaction memory and pending events
 * belong to one stream.
 */
#include "app/studio/installer_output.h"

#include "app/backend/output_lines.h"
#include "app/diagnostics/phase_log.h"
#include "app/studio/install.h"
#include "base/log.h"
#include "base/text.h"

namespace rorer_edazuri::install {

namespace {

constexpr std::string_view kMarkerStart = "[TAURI:";

// The text after `marker` when `line` begins with it.
std::optional<std::string_view> argument_of(std::string_view line, std::string_view marker) {
  // Each marker ends in "] ", so "[TAURI:ERROR] " does not match a "[TAURI:ERROR_CLEAR] " line and
  // the tests need no longest-first order.
  if (!line.starts_with(marker)) return std::nullopt;
  return line.substr(marker.size());
}

void send(const InstallerReaders& readers, std::string_view event, std::string_view text) {
  if (readers.emit) readers.emit(event, base::Json(shown_text(text)));
}

std::string_view progress_event(const InstallerReaders& readers) {
  return readers.repair ? "repair-progress" : "install-progress";
}

void log_stdout(std::string_view logged) {
  // The redacted text may still carry the look-ahead beyond the log's share, so the final cut and
  // its mark are made here.
  auto cut = cut_text(logged, kMaxLoggedLineBytes);
  log::info(kLogTarget, "[install][stdout] {}{}", cut.text, cut.mark);
}

// The line goes to the front end as progress, after it was logged.
void default_emission(const InstallerReaders& readers, std::string_view line, std::string_view redacted_line) {
  log_stdout(redacted_line);
  send(readers, progress_event(readers), line);
}

// The parts of one line that change the failure record; true when the line is consumed.
bool update_failure_record(const InstallerReaders& readers, Stream stream, std::string_view line) {
  auto guard = readers.failure->lock();
  // Answering false lets the line continue to the front end even though the record can't be used.
  if (guard.was_poisoned()) return false;
  InstallFailureState& state = *guard;
  // Noted before any marker is tested, so lines that return early below are noted too.
  state.note_output_line(stream, line);
  if (auto token = argument_of(line, kErrorClearMarker)) {
    state.clear_errors(stream, *token);
    return true;
  }
  if (argument_of(line, kOutputClearMarker)) {
    state.clear_stream_output(stream);
    return true;
  }
  if (stream == Stream::out) {
    if (auto text = argument_of(line, kErrorMarker)) {
      state.set_error(*text);
      // The error is recorded but the line is not consumed, so it still reaches the front end. On
      // standard error this marker is not recognised and is recorded as ordinary output.
      return false;
    }
  }
  if (auto text = argument_of(line, kErrorOutputMarker)) {
    state.set_error_with_context(stream, *text);
    return true;
  }
  if (stream == Stream::out) {
    if (auto text = argument_of(line, kErrorDefaultMarker)) {
      state.set_default_error(*text);
      return true;
    }
    // The other standard output markers, such as steps and progress, stay out of the recorded
    // output; false leaves them to handle_stdout_line.
    if (line.starts_with(kMarkerStart)) return false;
  }
  state.record_output_line(stream, line);
  return false;
}

void replace_elevation_list(const InstallerReaders& readers, const std::vector<std::string>& names) {
  if (!readers.install_state) return;
  auto guard = readers.install_state->data.lock();
  if (guard.was_poisoned()) return;
  // A later marker replaces the whole list rather than adding to it.
  guard->elevation_packages = names;
}


// Room beyond the logs' share that redaction still looks at.
constexpr std::size_t kRedactionLookahead = 4096;

}  // namespace

// The result holds views only, so the text passed in must outlive it.
CutText cut_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return {text, {}};
  return {diagnostics::utf8_prefix_bytes(text, max_bytes), kLineTruncated};
}

std::string shown_text(std::string_view text) {
  auto cut = cut_text(text, kMaxShownLineBytes);
  std::string shown(cut.text);
  shown += cut.mark;
  return shown;
}

std::string logged_text(std::string_view line, const diagnostics::redaction::Context& context,
                        diagnostics::redaction::StoredLines& stored) {
  // At most 16384 + 4096 = 20480 bytes are redacted. The call also updates the stream's memory, so
  // each line must pass through here once and in reading order.
  return stored.redact(cut_text(line, kMaxLoggedLineBytes + kRedactionLookahead).text, context);
}

std::string decode_line(std::string_view raw) {
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
  return base::utf8_lossy(raw);
}

void read_job_lines(base::UniqueFd pipe, std::string_view job, std::string_view stream, std::string_view log_target,
                    const std::function<void(std::string_view)>& handle, const std::function<void()>& caught_up) {
  process::LineReader reader(std::move(pipe), process::LongLines::cut);
  std::string raw;
  std::string error;
  for (;;) {
    auto status = reader.next(raw, error);
    if (status == process::LineReader::Status::End) break;
    if (status == process::LineReader::Status::Error) {
      log::warn(log_target, "[{}] Error reading {}: {}", job, stream, error);
      break;
    }
    handle(decode_line(raw));
    // Called after the line was handled and only when the next read might block, so gathered
    // events don't wait for output that may be minutes away.
    if (caught_up && !reader.line_ready()) caught_up();
  }
  // Runs after a read error as well as at the end, so events still gathered are delivered.
  if (caught_up) caught_up();
}

std::vector<std::string> split_package_names(std::string_view argument) {
  std::vector<std::string> names;
  std::string_view rest = base::trim(argument);
  while (!rest.empty()) {
    // The next name runs to the first white space; trimming the rest tells where that is.
    std::size_t end = 0;
    while (end < rest.size() && base::trim_start(rest.substr(end)).size() == rest.size() - end) ++end;
    // For "libssl curl" the scan stops at 6, because trimming " curl" shortens it from 5 to 4. The
    // text starts with a non-space here, so a name has at least one character and the loop
    // advances. A blank argument gives an empty list.
    names.emplace_back(rest.substr(0, end));
    rest = base::trim_start(rest.substr(end));
  }
  return names;
}

void handle_stdout_line(const InstallerReaders& readers, std::string_view line) {
  // Redacted once for both the phase log and the log file.
  const std::string clean = logged_text(line, readers.redaction, *readers.stdout_lines);
  diagnostics::phase_log::append_output(readers.attempt.phase_log, "stdout", clean);
  // The watchdog comes first so that each line refreshes the time of the last output, whatever
  // happens to it later. With a poisoned watchdog a download marker is not consumed and goes out
  // as ordinary progress.
  if (install_watchdog::observe_output_line(*readers.watchdog, line)) {
    log_stdout(clean);
    return;
  }
  if (update_failure_record(readers, Stream::out, line)) {
    log_stdout(clean);
    return;
  }
  DiagnosticsSnapshot* snapshot = readers.diagnostics.get();
  if (auto names = argument_of(line, kNeedSudoMarker)) {
    auto packages = split_package_names(*names);
    replace_elevation_list(readers, packages);
    if (snapshot) diagnostics::state::record_elevation_packages(*snapshot, readers.attempt, packages);
  } else if (auto step = argument_of(line, install_watchdog::kStepMarker)) {
    if (snapshot) diagnostics::state::record_step(*snapshot, readers.attempt, *step);
    // A repair sends only the whole line as repair-progress. An install given "[TAURI:STEP] Fetch"
    // sends install-step with "Fetch" and then, at the end of the function, install-progress with
    // the whole line.
    if (readers.repair) {
      default_emission(readers, line, clean);
      return;
    }
    send(readers, "install-step", *step);
  } else if (auto detail = argument_of(line, kProgressMarker)) {
    if (snapshot) diagnostics::state::record_progress_detail(*snapshot, readers.attempt, *detail);
    // A repair sends the bare detail in place of the marker line, so the final emission is skipped
    // to avoid sending it twice.
    if (readers.repair) {
      log_stdout(clean);
      send(readers, "repair-progress", *detail);
      return;
    }
    send(readers, "install-progress-detail", *detail);
  } else if (auto marker = argument_of(line, kDiagMarker)) {
    if (snapshot) diagnostics::state::record_diag_marker(*snapshot, readers.attempt, *marker);
  }
  default_emission(readers, line, clean);
}

void handle_stderr_line(const InstallerReaders& readers, std::string_view line) {
  const std::string clean = logged_text(line, readers.redaction, *readers.stderr_lines);
  diagnostics::phase_log::append_output(readers.attempt.phase_log, "stderr", clean);
  // The short circuit keeps applied download markers out of the failure record.
  bool consumed = install_watchdog::observe_output_line(*readers.watchdog, line) ||
                  update_failure_record(readers, Stream::err, line);
  auto logged = cut_text(clean, kMaxLoggedLineBytes);
  if (consumed) {
    log::info(kLogTarget, "[install][stderr] {}{}", logged.text, logged.mark);
    return;
  }
  // Consumed protocol lines are logged as information, the rest as warnings. Step and progress
  // markers are not interpreted on this stream and are sent as plain text.
  log::warn(kLogTarget, "[install][stderr] {}{}", logged.text, logged.mark);
  send(readers, progress_event(readers), line);
}

namespace {

// Reads one stream; with a batch sink the events of the lines one read brought go out together.
void read_installer_stream(const InstallerReaders& readers, base::UniqueFd pipe, std::string_view stream,
                           void (*handle_line)(const InstallerReaders&, std::string_view)) {
  if (!readers.emit_batch) {
    read_job_lines(std::move(pipe), "install", stream, kLogTarget,
                   [&readers, handle_line](std::string_view line) { handle_line(readers, line); });
    return;
  }
  std::vector<host::EmittedEvent> pending;
  // The copy shares the same state through its pointers; only the event sink differs, so the
  // handlers need not know about batching. The sink refers to the local list, which outlives the
  // reading loop below.
  InstallerReaders gathering = readers;
  gathering.emit = [&pending](std::string_view event, const base::Json& payload) {
    pending.push_back({std::string(event), payload});
  };
  read_job_lines(
      std::move(pipe), "install", stream, kLogTarget,
      [&gathering, handle_line](std::string_view line) { handle_line(gathering, line); },
      [&readers, &pending] {
        // The exchange hands the batch over and leaves an empty list for the next read.
        if (!pending.empty()) readers.emit_batch(std::exchange(pending, {}));
      });
}

}  // namespace

// Runs on a different thread from the standard error reader, so lines of the two streams have no
// fixed order between them and the sinks can be called from both at once.
void read_installer_stdout(const InstallerReaders& readers, base::UniqueFd pipe) {
  read_installer_stream(readers, std::move(pipe), "stdout", handle_stdout_line);
}

void read_installer_stderr(const InstallerReaders& readers, base::UniqueFd pipe) {
  read_installer_stream(readers, std::move(pipe), "stderr", handle_stderr_line);
}

}  // namespace rorer_edazuri::install
