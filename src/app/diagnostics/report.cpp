/*
 * Builds the support report as one text from a state snapshot, the window's own snapshot, an
 * optional health probe and a context. build_support_report lets the push_ functions append
 * sections to one shared string, then makes that text printable, redacts it, and joins it to a
 * footer within a byte budget. That order matters: control characters go before the redaction
 * rules run, and the size cut comes last. Missing values are mostly written out as "unavailable",
 * so a reader can tell an absent value from an empty one. Warnings gathered along the way are
 * listed in the footer, next to the number of replacements.
 */
#include "app/diagnostics/report.h"

#include <thread>

#include <fmt/format.h>

#include "app/diagnostics/log_tails.h"
#include "app/diagnostics/redaction.h"
#include "app/diagnostics/studio_dir.h"
#include "base/clock.h"
#include "base/text.h"
#include "platform/environment.h"
#include "platform/file_facts.h"
#include "platform/machine.h"

namespace rorer_edazuri::diagnostics::report {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTitle = "BRIX Bot Support Diagnostics";
// A fixed text, not computed from the log settings: 5 MiB x 3 x 5 x 4 is 300 MiB. If the log
// limits change, this line has to be changed by hand.
constexpr std::string_view kDiskBudget = "disk_budget=5MiB x 3 segments x 5 groups x 4 kinds ~= 300MiB plus tauri.log/.1";
// A base64 line of a key's width is taken for a key's wherever it stands, so what else has such
// lines goes too; whoever reads the report is told.
constexpr std::string_view kRedactionNote =
    "redaction_note=best effort: secrets, keys and personal folders are found by their shape, their name or the value "
    "the app holds, and one of no known shape can remain; every base64 line of a key's width goes as a key, a "
    "certificate's body printed without its boundaries too; read the report before you send it";

// A path's narrow string need not be valid UTF-8, so it is converted before it joins the report's
// text.
std::string shown(const fs::path& path) { return base::utf8_lossy(path.string()); }
const char* yes_no(bool value) { return value ? "true" : "false"; }

// An absent number stays absent instead of becoming 0, so push_key_value writes "unavailable" for
// it.
std::optional<std::string> number_text(const std::optional<std::uint64_t>& value) {
  if (!value) return std::nullopt;
  return std::to_string(*value);
}
// The same for 16-bit values such as ports. An optional's type picks its overload exactly, so
// neither call needs a conversion.
std::optional<std::string> number_text(const std::optional<std::uint16_t>& value) {
  if (!value) return std::nullopt;
  return std::to_string(*value);
}

// The separator goes before every item but the first, so nothing trails; an empty list gives an
// empty text.
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += separator;
    text += items[i];
  }
  return text;
}

// The index from which a loop shows only the last count entries, in their stored order: 7 entries
// with a count of 5 start at 2, and 3 entries start at 0. The sizes are compared before they are
// subtracted, since an unsigned 3 - 5 would wrap to a huge index and the loop would show nothing.
template <class T>
std::size_t tail_start(const std::vector<T>& list, std::size_t count) {
  return list.size() > count ? list.size() - count : 0;
}

// The leading line feed makes a blank line before the heading, which relies on the text before it
// ending with a line feed of its own.
void push_section(std::string& report, std::string_view name) { report += fmt::format("\n== {} ==\n", name); }

// Opens the report with plain key=value lines before the first "==" heading. The disk budget and
// the redaction note come last here, so the reader meets the note before any collected content.
void push_header(std::string& report, const SnapshotData& snapshot, const ReportContext& context,
                 const fs::path& studio) {
  report += kTitle;
  report += '\n';
  report += fmt::format("diag_report_schema={}\n", kReportSchema);
  report += fmt::format("created_at_ms={}\n", context.created_at_ms);
  report += fmt::format("app_version={}\n", context.app_version);
  report += fmt::format("os={}\narch={}\n", context.os, context.arch);
  report += fmt::format("debug_build={}\n", yes_no(context.debug_build));
  report += fmt::format("appimage={}\n", yes_no(context.appimage.has_value()));
  std::string_view webkit_mode = !context.appimage                        ? "none"
                                 : context.appimage_webkit_mode == "host" ? "host"
                                                                          : "bundled";
  // Outside an AppImage the mode is "none" whatever the variable holds. Inside one only the exact
  // text "host" counts; an unset variable or any other value is shown as "bundled", so an
  // unexpected value never reaches the report as it is.
  report += fmt::format("appimage_webkit_mode={}\n", webkit_mode);
  // A count of 0 is how std::thread::hardware_concurrency says it does not know, so it is shown as
  // unavailable.
  push_key_value(report, "cpu_logical_count",
                 context.cpu_logical_count == 0 ? std::nullopt
                                                : std::optional<std::string>(std::to_string(context.cpu_logical_count)));
  report += fmt::format("studio_dir={}\n", shown(studio));
  report += fmt::format("logs_dir={}\n", shown(studio / "logs"));
  report += fmt::format("app_session_id={}\n", snapshot.app_session_id);
  report += fmt::format("app_started_at_ms={}\n", snapshot.app_started_at_ms);
  report += kDiskBudget;
  report += '\n';
  report += kRedactionNote;
  report += '\n';
}

// Writes what the window reported about itself. Its fields are optional, and a missing one still
// gets its line, apart from the elevation packages.
void push_trigger_state(std::string& report, const FrontendSupportSnapshot& frontend) {
  push_section(report, "Trigger/UI state");
  push_key_value(report, "status", frontend.status);
  push_key_value(report, "error", frontend.error);
  push_key_value(report, "current_step_index",
                 frontend.current_step_index ? std::optional<std::string>(std::to_string(*frontend.current_step_index))
                                             : std::nullopt);
  push_key_value(report, "progress_detail", frontend.progress_detail);
  push_key_value(report, "flow", frontend.flow);
  push_key_value(report, "update_phase", frontend.update_phase);
  // A progress value that is present but JSON null counts as missing; without this check
  // json_scalar_text would print the word "null".
  const bool has_progress = frontend.update_progress && !frontend.update_progress->is_null();
  push_key_value(report, "update_progress",
                 has_progress ? std::optional<std::string>(json_scalar_text(*frontend.update_progress)) : std::nullopt);
  // No line at all when the window sent no list, but "elevation_packages=" with nothing after it
  // when it sent an empty one.
  if (frontend.elevation_packages) report += "elevation_packages=" + joined(*frontend.elevation_packages, ", ") + "\n";
  report += "last_ui_log_tail:\n";
  // A null pointer stands for a list that was not sent, so the test below treats a missing list
  // and an empty one alike.
  const auto* lines = frontend.last_ui_log_lines ? &*frontend.last_ui_log_lines : nullptr;
  if (!lines || lines->empty()) {
    report += "  unavailable\n";
  } else {
    for (std::size_t i = tail_start(*lines, kUiLogLinesShown); i < lines->size(); ++i) report += "  " + (*lines)[i] + "\n";
  }
}

// Stops early twice: without a record only the source line is written, and without a managed
// binary its existence line is left out, as there is no path to look up.
void push_preflight_state(std::string& report, const std::optional<PreflightRecord>& preflight) {
  push_section(report, "Preflight/install state");
  if (!preflight) {
    report += "source=live-state unavailable\n";
    return;
  }
  report += "source=live-state\n";
  report += fmt::format("recorded_at_ms={}\ndisposition={}\n", preflight->recorded_at_ms, preflight->disposition);
  push_key_value(report, "reason", preflight->reason);
  push_key_value(report, "port", number_text(preflight->port));
  report += fmt::format("can_auto_repair={}\n", yes_no(preflight->can_auto_repair));
  if (!preflight->managed_bin) {
    report += "managed_bin=unavailable\n";
    return;
  }
  report += "managed_bin=" + shown(*preflight->managed_bin) + "\n";
  // Whether it is there now, at the moment of the report.
  report += fmt::format("managed_bin_exists={}\n", yes_no(platform::file_facts(*preflight->managed_bin).has_value()));
}

void push_flow_summaries(std::string& report, const SnapshotData& snapshot) {
  push_section(report, "Flow summaries");
  // A null pointer tells push_attempt_summary that there is no attempt. The pointers lead into the
  // snapshot, which outlives the call.
  push_attempt_summary(report, "install", snapshot.install ? &*snapshot.install : nullptr, "live-state");
  const auto& history = snapshot.install_history;
  if (!history.empty()) {
    report += "install_history:\n";
    // The two leading spaces belong to the label, so every line derived from it, such as its
    // ".steps" list, is indented too.
    for (std::size_t i = tail_start(history, kInstallHistoryShown); i < history.size(); ++i) {
      push_attempt_summary(report, "  previous_install", &history[i], "live-state-history");
    }
  }
  push_attempt_summary(report, "update", snapshot.update ? &*snapshot.update : nullptr, "live-state");
  report += "repair_groups:\n";
  const auto& groups = snapshot.repair_groups;
  if (groups.empty()) report += "  unavailable\n";
  // Only the last groups are shown, but each of those with all its children. With no groups the
  // loop does not run, and the line above is the only entry.
  for (std::size_t i = tail_start(groups, kRepairGroupsShown); i < groups.size(); ++i) {
    const auto& group = groups[i];
    report += fmt::format("  repair_group_id={} started_at_ms={} ended_at_ms={} final_status={} last_error={}\n",
                          group.repair_group_id, group.started_at_ms, optional_ms_text(group.ended_at_ms),
                          group.final_status.value_or("unavailable"), group.last_error.value_or("unavailable"));
    for (const auto& child : group.children) push_attempt_summary(report, "  child", &child, "live-state");
  }
}

// Has no heading of its own, as it continues the backend section. A null probe and a probe that
// brought no fields read differently: the first ends here, the second still shows its port and its
// warning.
void push_runtime_health(std::string& report, const std::optional<RuntimeHealthProbe>& probe) {
  report += "runtime_health:\n";
  if (!probe) {
    report += "  unavailable: no known backend port\n";
    return;
  }
  report += fmt::format("  port={}\n", probe->port);
  if (probe->selected_fields.empty()) report += "  selected_fields=unavailable\n";
  for (const auto& [name, value] : probe->selected_fields) report += fmt::format("  {}={}\n", name, value);
  if (probe->warning) report += "  warning=" + *probe->warning + "\n";
}

void push_backend_state(std::string& report, const SnapshotData& snapshot, const std::optional<RuntimeHealthProbe>& probe) {
  push_section(report, "Backend/auth/watchdog");
  if (const auto& backend = snapshot.backend) {
    report += "source=live-state\n";
    report += "backend_kind=" + backend->backend_kind + "\n";
    push_key_value(report, "session_id", backend->session_id);
    push_key_value(report, "requested_port", number_text(backend->requested_port));
    push_key_value(report, "reported_port", number_text(backend->reported_port));
    push_key_value(report, "generation", number_text(backend->generation));
    push_key_value(report, "started_at_ms", number_text(backend->started_at_ms));
    push_key_value(report, "ended_at_ms", number_text(backend->ended_at_ms));
    push_key_value(report, "exit_status", backend->exit_status);
    report += fmt::format("intentional_stop={}\n", yes_no(backend->intentional_stop));
    push_key_value(report, "terminal_reason", backend->terminal_reason);
    push_key_value(report, "last_error", backend->last_error);
    // Tells the reader why such a backend has no process logs here: the app attached to it and
    // does not own them.
    if (backend->backend_kind == "attached_external") report += "managed_process_logs=not_owned_by_tauri\n";
  } else {
    report += "backend=unavailable backend_kind=unknown\n";
  }
  if (const auto& failure = snapshot.auth_failure) {
    report += fmt::format("auth_failure: failed_at_ms={} stage={} port={} message={}\n", failure->failed_at_ms,
                          failure->stage, number_text(failure->port).value_or("unavailable"), failure->message);
  } else {
    report += "auth_failure=unavailable\n";
  }
  push_runtime_health(report, probe);
}

// Repeats signals from the install, the update and the repairs in one place. Unlike the flow
// summaries it goes through every repair group, not only the last ones.
void push_device_signals(std::string& report, const SnapshotData& snapshot, const std::optional<RuntimeHealthProbe>& probe,
                         const ReportContext& context) {
  push_section(report, "Lightweight device signals");
  report += "scope=setup/runtime signals, not full hardware inventory\n";
  report += fmt::format("os={} arch={}\n", context.os, context.arch);
  report += "installer_diag_markers:\n";
  bool any = false;
  // The "|=" calls the function every time. Written as "any = any || push_named_tail(...)", it
  // would skip the call, and so the output, once one list had entries.
  if (snapshot.install) any |= push_named_tail(report, "install", snapshot.install->diag_markers.items);
  if (snapshot.update) any |= push_named_tail(report, "update", snapshot.update->diag_markers.items);
  for (const auto& group : snapshot.repair_groups) {
    for (const auto& child : group.children) any |= push_named_tail(report, "repair_child", child.diag_markers.items);
  }
  if (!any) report += "  unavailable\n";
  // Without a probe the field heading is left out as well; the backend section has already said
  // that there is none.
  if (!probe) return;
  report += "runtime_health_selected_fields:\n";
  // Only names in this fixed list pass, in the probe's order rather than the list's. A new health
  // field therefore shows up in the backend section at once, but here only after it is added.
  for (const auto& [name, value] : probe->selected_fields) {
    for (std::string_view shown_field : {"version", "device_type", "chat_only", "desktop_protocol_version",
                                         "desktop_manageability_version", "supports_api_only", "supports_desktop_auth",
                                         "supports_desktop_backend_ownership"}) {
      if (name == shown_field) report += fmt::format("  {}={}\n", name, value);
    }
  }
}

}  // namespace

// Cleans a text line by line and joins the lines with line feeds only. The count goes up by one
// for a text that changed at all, however many characters were affected, and a changed line ending
// is enough.
std::string printable_text(std::string_view text, std::uint64_t& count) {
  std::string out;
  out.reserve(text.size());
  // CR LF and a lone CR end a line as a line feed does: shown as "\r" they would hide a key's lines
  // from the rules that read it line by line.
  for (std::size_t begin = 0;;) {
    // For "a\r\nb\rc" the ends found are 1, 4 and none, the starts are 0, 3 and 5, and the result
    // is "a\nb\nc".
    const std::size_t end = text.find_first_of("\r\n", begin);
    base::append_printable_line(out, text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
    if (end == std::string_view::npos) break;
    out += '\n';
    // CR LF is stepped over as one ending, or it would leave an extra empty line. The size is
    // checked before the next character is read. A text that ends with a line ending leaves begin
    // at its size, which substr accepts, giving an empty last line and then the exit.
    begin = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? end + 2 : end + 1;
  }
  if (out != text) ++count;
  return out;
}

// An empty value prints as "key=", and only an absent one as "unavailable".
void push_key_value(std::string& report, std::string_view key, const std::optional<std::string>& value) {
  report += fmt::format("{}={}\n", key, value ? std::string_view(*value) : std::string_view("unavailable"));
}

// The omitted figure is the list's own dropped count, printed even when it is 0.
void push_bounded_list(std::string& report, std::string_view name, const BoundedTexts& list) {
  report += fmt::format("{}: omitted={}\n", name, list.dropped);
  if (list.items.empty()) report += "  unavailable\n";
  for (std::size_t i = tail_start(list.items, kListEntriesShown); i < list.items.size(); ++i) {
    report += "  " + list.items[i] + "\n";
  }
}

// Writes nothing for an empty list and returns whether there was anything, so a caller that goes
// through several lists can write a single "unavailable" for all of them.
bool push_named_tail(std::string& report, std::string_view name, const std::vector<std::string>& list) {
  for (std::size_t i = tail_start(list, kMarkersShown); i < list.size(); ++i) {
    report += fmt::format("  {}: {}\n", name, list[i]);
  }
  return !list.empty();
}

// One line of facts, then three bounded lists whose names are built from the label. A null attempt
// gives a single line and no lists.
void push_attempt_summary(std::string& report, std::string_view label, const AttemptRecord* attempt,
                          std::string_view source) {
  if (!attempt) {
    report += fmt::format("{}: unavailable\n", label);
    return;
  }
  std::vector<std::string> segments;
  for (const auto& path : attempt->log_segments) segments.push_back(shown(path));
  report += fmt::format(
      "{}: source={} flow={} attempt_id={} group_id={} child_type={} started_at_ms={} ended_at_ms={} exit_status={} "
      "intentional_stop={} last_error={} log_segments={}\n",
      label, source, attempt->flow, attempt->attempt_id, attempt->repair_group_id.value_or("none"),
      attempt->child_type.value_or("none"), attempt->started_at_ms, optional_ms_text(attempt->ended_at_ms),
      attempt->exit_status.value_or("unavailable"), yes_no(attempt->intentional_stop),
      attempt->last_error.value_or("unavailable"), joined(segments, ","));
  // The packages get their own line only when there are some, so most labels go straight on to the
  // steps.
  if (!attempt->elevation_packages.empty()) {
    report += fmt::format("{}.elevation_packages={}\n", label, joined(attempt->elevation_packages, ", "));
  }
  push_bounded_list(report, fmt::format("{}.steps", label), attempt->steps);
  push_bounded_list(report, fmt::format("{}.progress_details", label), attempt->progress_details);
  push_bounded_list(report, fmt::format("{}.diag_markers", label), attempt->diag_markers);
}

std::string optional_ms_text(const std::optional<std::uint64_t>& ms) {
  return ms ? std::to_string(*ms) : std::string("unavailable");
}

// Keeps a value to one short text. Arrays and objects are named, not printed, so nested content
// from the window does not enter the report.
std::string json_scalar_text(const base::Json& value) {
  if (value.is_string()) {
    // Redacted before it is cut: what a cut leaves of a secret may no longer have the shape a rule
    // knows it by (a JSON Web Key's private member without its "kty", a key's line without its
    // BEGIN). The report redacts the text again and counts what it finds then.
    std::uint64_t uncounted = 0;
    // get_ref reads the string without copying it; it needs the is_string check above, as it
    // throws on another type.
    return truncate_text(redaction::redact_credentials(value.get_ref<const std::string&>(), uncounted), kJsonTextBytes);
  }
  if (value.is_array() || value.is_object()) return "<non-scalar>";
  // null, booleans and numbers as JSON writes them (the shortest form that reads back the same).
  return value.dump();
}

std::string render_report_footer(const std::vector<std::string>& warnings, std::uint64_t replacements) {
  std::string footer = "\n== Collection warnings ==\n";
  if (warnings.empty()) footer += "none\n";
  // Warnings past the limit are only counted: with a limit of 20 and 23 warnings, 20 are listed
  // and the next line says 3 were omitted.
  for (std::size_t i = 0; i < warnings.size() && i < kWarningsListed; ++i) footer += "- " + warnings[i] + "\n";
  if (warnings.size() > kWarningsListed) {
    footer += fmt::format("- omitted {} additional warnings\n", warnings.size() - kWarningsListed);
  }
  footer += "\n== Redaction/omission summary ==\n";
  footer += fmt::format("redaction_replacements={}\n", replacements);
  footer +=
      "redaction_scope=ANSI, private keys, URL credentials, auth headers, cookies, token patterns, assignment-style "
      "secrets, studio/home paths, emails\n"
      "report_bounds=log sections <=1000 lines/200KiB each; backend session logs <=400 lines/64KiB each; total "
      "clipboard text <=1MiB\n"
      // What the report cannot show, in words for whoever reads it at support.
      "support_note=the package step run with administrator rights may hold its output back and hand it over at "
      "once, so its lines can arrive late or together\n"
      "support_note=an install resumed after the administrator-rights prompt is tied to its first attempt only "
      "while the app keeps running; after a restart every recent install attempt is listed, whether or not they "
      "belong together\n";
  return footer;
}

// Only the body is ever cut; the footer, with its warnings and counts, stays whole. With a budget
// of 1000 bytes, a footer of 200 and a marker of 50, the body keeps at most 750.
std::string fit_report(std::string body, const std::string& footer) {
  if (body.size() + footer.size() <= kReportBudgetBytes) return body + footer;
  // Both subtractions are guarded because the sizes are unsigned. When the footer and the marker
  // leave no space, room is 0 and nothing of the body is kept.
  std::size_t room = kReportBudgetBytes > footer.size() ? kReportBudgetBytes - footer.size() : 0;
  room = room > kTruncationMarker.size() ? room - kTruncationMarker.size() : 0;
  std::string report(utf8_prefix_bytes(body, room));
  report += kTruncationMarker;
  report += footer;
  return report;
}

ReportContext current_report_context(std::string app_version) {
  ReportContext context;
  context.created_at_ms = base::unix_millis_now();
  context.app_version = std::move(app_version);
  // The platform as it is: "linux-x86_64" gives "linux" and "x86_64".
  const std::string target = platform::release_target();
  // Only the first dash splits. Without one, substr takes the whole text as the system and the
  // architecture stays empty; the check is needed because npos + 1 wraps to 0 and would repeat the
  // whole text there.
  const auto dash = target.find('-');
  context.os = target.substr(0, dash);
  context.arch = dash == std::string::npos ? std::string() : target.substr(dash + 1);
#ifdef NDEBUG
  // NDEBUG is set by the build and also turns assert off, so this tells how this file was
  // compiled.
  context.debug_build = false;
#else
  context.debug_build = true;
#endif
  // The variable being set is what marks an AppImage run; the header prints only whether it is
  // there, not its value.
  context.appimage = platform::environment_variable("APPIMAGE");
  context.appimage_webkit_mode = platform::environment_variable("VOZEV_APPIMAGE_WEBKIT_MODE");
  context.cpu_logical_count = std::thread::hardware_concurrency();
  return context;
}

std::string build_support_report(const SnapshotData& snapshot, const FrontendSupportSnapshot& frontend,
                                 const std::optional<RuntimeHealthProbe>& probe, const ReportContext& context) {
  const fs::path studio = studio_dir();
  // Filled by the log tails and the probe below, so the footer can be rendered only after both.
  std::vector<std::string> warnings;
  std::string body;
  push_header(body, snapshot, context, studio);
  push_trigger_state(body, frontend);
  push_preflight_state(body, snapshot.last_preflight);
  push_flow_summaries(body, snapshot);
  push_backend_state(body, snapshot, probe);
  push_device_signals(body, snapshot, probe, context);
  // The logs come last in the body, so when fit_report cuts, it takes from them first and the
  // state sections above survive longest.
  push_log_tails(body, snapshot, warnings);
  if (probe && probe->warning) warnings.push_back("backend /api/health unavailable: " + *probe->warning);

  // The text is printable first, as the logs are: nothing a log, a page or a health answer holds
  // can drive the terminal of whoever reads the report (a title, the clipboard), and escape
  // sequences cannot hide a secret from the rules. Counted once, as removed colours are.
  std::uint64_t replacements = 0;
  body = printable_text(body, replacements);
  // A separate counter that is not reported: cleaning the warnings leaves the replacement count as
  // it is.
  std::uint64_t warnings_cleaned = 0;
  for (auto& warning : warnings) warning = printable_text(warning, warnings_cleaned);

  // The count covers the body and the warnings: a first footer is redacted only to count what its
  // warnings held, then the footer shown carries the full count.
  const auto redaction_context = redaction::current_context(context.known_secrets);
  // Adds to the count that already holds the printable step. For example, 1 from that step and 4
  // here make 5; if the first footer below finds 2 more in the warnings, the footer shown says 7.
  body = redaction::redact_with(body, redaction_context, replacements);
  (void)redaction::redact_with(render_report_footer(warnings, replacements), redaction_context, replacements);
  // The second footer holds the same warnings, so its finds go into a throwaway counter; added to
  // the total they would be counted twice.
  std::uint64_t ignored = 0;
  const std::string footer =
      redaction::redact_with(render_report_footer(warnings, replacements), redaction_context, ignored);
  // Cut only after redaction, since a cut through a secret could leave a piece that no rule
  // recognises, and since redaction changes the length that has to fit.
  return fit_report(std::move(body), footer);
}

}  // namespace rorer_edazuri::diagnostics::report
