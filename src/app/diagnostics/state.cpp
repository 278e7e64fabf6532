/*
 * Keeps the diagnostics records of one application run and edits them as attempts, repair groups
 * and backend sessions start, report and end. An attempt or session is first stored under a fresh
 * id. Its phase log is opened after that, and the returned reference carries the id and the log
 * handle. Later calls use that id to find the record again under the snapshot's lock, and a call
 * whose id no longer matches a stored record changes nothing. Functions that take SnapshotData
 * work under a lock the caller already holds, while the recording functions that take the whole
 * DiagnosticsSnapshot lock it themselves.
 */
#include "app/diagnostics/state.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include <fmt/format.h>

#include "base/clock.h"

namespace rorer_edazuri::diagnostics {

// Returns a view into the caller's text, so it is valid only as long as that text. The early
// return also guarantees that text[cut] exists when the loop first reads it. For the three bytes
// of "aé" and a limit of 2, text[2] is a continuation byte, so the cut moves back to 1 and only
// "a" is left.
std::string_view utf8_prefix_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  // Step back over continuation bytes so the cut falls before a character's first byte.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// The limit applies to the kept text, not to the result: the 12 bytes of the marker come on top.
// With kRecordTextBytes a cut text can therefore reach 4096 + 12 = 4108 bytes.
std::string truncate_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  return std::string(utf8_prefix_bytes(text, max_bytes)) + std::string(kTextTruncated);
}

void BoundedTexts::push(std::string text) {
  // Makes room before appending, so pushing never takes the list beyond the limit. After 203
  // pushes, items holds the last 200 texts and dropped is 3.
  if (items.size() >= kAttemptListLimit) {
    items.erase(items.begin());
    ++dropped;
  }
  items.push_back(std::move(text));
}

std::string sanitize_file_component(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool keep = std::isalnum(c) != 0 || c == '_' || c == '-' || c == '.';
    // The c < 0x80 test keeps the result ASCII even where the current locale makes isalnum accept
    // higher byte values. "é/x" becomes "__x": one underscore for the two-byte character, one for
    // the slash.
    out += keep && c < 0x80 ? static_cast<char>(c) : '_';
    // A character beyond ASCII counts once, however many bytes it takes.
    ++i;
    if (c >= 0x80) {
      while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

namespace state {


std::string new_attempt_id(DiagnosticsSnapshot& snapshot, std::string_view prefix) {
  // The atomic increment gives each call its own number, so two ids made in the same millisecond
  // still differ. No lock is taken here, which lets the DiagnosticsSnapshot constructor call this
  // while it holds one.
  auto sequence = ++snapshot.id_sequence;
  return fmt::format("{}-{}-{}", sanitize_file_component(prefix), base::unix_millis_now(), sequence);
}

// The pointer leads into the snapshot's own slots and vectors, so use it only while the lock is
// held and before records are added or removed. Install attempts already moved to install_history
// are not searched: late steps or a late finish for them find null and are dropped.
AttemptRecord* designated_attempt(SnapshotData& data, const AttemptRef& ref) {
  if (!ref.repair_group_id) {
    // Outside a repair group, a flow other than "update" is looked up in the install slot,
    // matching where begin_attempt stores it.
    auto& slot = ref.flow == "update" ? data.update : data.install;
    if (!slot || slot->attempt_id != ref.attempt_id) return nullptr;
    return &*slot;
  }
  for (auto& group : data.repair_groups) {
    if (group.repair_group_id != *ref.repair_group_id) continue;
    // Searches from the newest child, since the attempt still being written to is usually the last
    // one added.
    for (auto it = group.children.rbegin(); it != group.children.rend(); ++it) {
      if (it->attempt_id == ref.attempt_id) return &*it;
    }
    // The first group with the id settles the search; groups behind it are not tried.
    return nullptr;
  }
  return nullptr;
}

void begin_repair_group(SnapshotData& data, const std::string& repair_group_id) {
  // Dropping the oldest group takes its children with it, so references to those attempts no
  // longer resolve.
  if (data.repair_groups.size() >= kRepairGroupLimit) data.repair_groups.erase(data.repair_groups.begin());
  RepairGroupRecord group;
  group.repair_group_id = repair_group_id;
  group.started_at_ms = base::unix_millis_now();
  data.repair_groups.push_back(std::move(group));
}

void finish_repair_group(DiagnosticsSnapshot& snapshot, const std::string& repair_group_id, std::string final_status,
                         std::optional<std::string> last_error) {
  auto guard = snapshot.data.lock();
  RepairGroupRecord* found = nullptr;
  for (auto& group : guard->repair_groups) {
    if (group.repair_group_id == repair_group_id) {
      found = &group;
      break;
    }
  }
  if (!found) {
    // A group finished without a begin is recorded all the same, beyond the bound if need be.
    RepairGroupRecord group;
    group.repair_group_id = repair_group_id;
    group.started_at_ms = base::unix_millis_now();
    guard->repair_groups.push_back(std::move(group));
    found = &guard->repair_groups.back();
  }
  // Unlike finish_attempt, a repeated call overwrites the earlier end time, status and error
  // instead of merging with them.
  found->ended_at_ms = base::unix_millis_now();
  found->final_status = std::move(final_status);
  found->last_error = std::move(last_error);
}

AttemptRef begin_attempt(DiagnosticsSnapshot& snapshot, std::string_view flow,
                         std::optional<std::string> repair_group_id, std::optional<std::string> child_type) {
  AttemptRecord record;
  record.flow = std::string(flow);
  // A repair child gets its role as the id prefix, so an "update" child has an id starting with
  // "update-" although its flow is "repair".
  record.attempt_id = new_attempt_id(snapshot, child_type ? std::string_view(*child_type) : flow);
  record.repair_group_id = repair_group_id;
  record.child_type = child_type;
  const std::uint64_t started_at_ms = base::unix_millis_now();
  record.started_at_ms = started_at_ms;
  // Built while the record is still intact, because the record is moved into the snapshot below.
  // The log handle stays null until the phase log is opened at the end.
  AttemptRef ref{record.flow, record.attempt_id, repair_group_id, child_type, nullptr};
  {
    auto guard = snapshot.data.lock();
    if (repair_group_id) {
      RepairGroupRecord* group = nullptr;
      for (auto& g : guard->repair_groups) {
        if (g.repair_group_id == *repair_group_id) {
          group = &g;
          break;
        }
      }
      if (!group) {
        RepairGroupRecord made;
        made.repair_group_id = *repair_group_id;
        made.started_at_ms = record.started_at_ms;
        guard->repair_groups.push_back(std::move(made));
        group = &guard->repair_groups.back();
      }
      // Children are bounded like the text lists, but the ones that go are not counted.
      if (group->children.size() >= kAttemptListLimit) group->children.erase(group->children.begin());
      group->children.push_back(std::move(record));
    } else if (flow == "update") {
      // The previous update attempt is overwritten without a history, so references to it stop
      // resolving.
      guard->update = std::move(record);
    } else {
      // The current install attempt moves to the history with its steps and log segments, and the
      // oldest history entry goes once 200 are held.
      if (guard->install) {
        auto& history = guard->install_history;
        if (history.size() >= kAttemptHistoryLimit) history.erase(history.begin());
        history.push_back(std::move(*guard->install));
      }
      guard->install = std::move(record);
    }
  }
  // The log opens after the lock is released: opening it records its file on the snapshot.
  using phase_log::PhaseLogKind;
  PhaseLogKind kind = repair_group_id && child_type ? PhaseLogKind::repair(*repair_group_id, ref.attempt_id, *child_type)
                      : flow == "update" && !repair_group_id ? PhaseLogKind::update(ref.attempt_id)
                                                             : PhaseLogKind::install(ref.attempt_id);
  // The record must already be stored at this point: record_log_segment looks it up by the id in
  // the kind, and a segment whose record is not found is not listed anywhere.
  ref.phase_log = phase_log::open_phase_log(snapshot, std::move(kind), repair_group_id ? "repair" : std::string(flow),
                                            started_at_ms, std::nullopt);
  return ref;
}

AttemptRef begin_repair_attempt(DiagnosticsSnapshot& snapshot, const std::string& repair_group_id,
                                const std::string& child_type) {
  return begin_attempt(snapshot, "repair", repair_group_id, child_type);
}

namespace {

// Common path of the three text recorders; the member pointer selects the list to append to. The
// text is cut before locking, which keeps the copying out of the locked section.
void record_text(DiagnosticsSnapshot& snapshot, const AttemptRef& attempt, std::string_view text,
                 BoundedTexts AttemptRecord::*list) {
  std::string cut = truncate_text(text, kRecordTextBytes);
  auto guard = snapshot.data.lock();
  if (AttemptRecord* record = designated_attempt(*guard, attempt)) (record->*list).push(std::move(cut));
}

}  // namespace

void record_step(DiagnosticsSnapshot& snapshot, const AttemptRef& attempt, std::string_view text) {
  record_text(snapshot, attempt, text, &AttemptRecord::steps);
}
void record_progress_detail(DiagnosticsSnapshot& snapshot, const AttemptRef& attempt, std::string_view text) {
  record_text(snapshot, attempt, text, &AttemptRecord::progress_details);
}
void record_diag_marker(DiagnosticsSnapshot& snapshot, const AttemptRef& attempt, std::string_view text) {
  record_text(snapshot, attempt, text, &AttemptRecord::diag_markers);
}

void record_elevation_packages(DiagnosticsSnapshot& snapshot, const AttemptRef& attempt,
                               const std::vector<std::string>& packages) {
  // The smaller of the size and the limit keeps the end iterator inside the vector when fewer than
  // 100 names are given.
  std::vector<std::string> kept(packages.begin(),
                                packages.begin() + static_cast<std::ptrdiff_t>(std::min(packages.size(), kElevationPackageLimit)));
  auto guard = snapshot.data.lock();
  if (AttemptRecord* record = designated_attempt(*guard, attempt)) record->elevation_packages = std::move(kept);
}

// May be called more than once for an attempt, and the calls add up. If a stop request closes it
// with the intentional mark and no status, and a later call brings the exit status, the record
// ends with the first end time, the mark and the status.
void finish_attempt(DiagnosticsSnapshot& snapshot, const AttemptRef& attempt, std::optional<std::string> exit_status,
                    bool intentional_stop, std::optional<std::string> last_error) {
  auto guard = snapshot.data.lock();
  AttemptRecord* record = designated_attempt(*guard, attempt);
  if (!record) return;
  if (!record->ended_at_ms) record->ended_at_ms = base::unix_millis_now();
  if (exit_status) record->exit_status = std::move(exit_status);
  record->intentional_stop = record->intentional_stop || intentional_stop;
  if (last_error) record->last_error = std::move(last_error);
}

namespace {

// The records a phase log of `kind` lists its segments on.
template <class Visit>
void for_each_log_owner(SnapshotData& data, const phase_log::PhaseLogKind& kind, bool install_and_history,
                        Visit visit) {
  using Type = phase_log::PhaseLogKind::Type;
  switch (kind.type) {
    case Type::install: {
      // With install_and_history false, the history is searched only when the current attempt does
      // not match, so a log whose attempt was displaced meanwhile still gets its segment listed.
      // With true, both places are visited, so a deleted file is left on neither.
      bool current = data.install && data.install->attempt_id == kind.id;
      if (current) visit(data.install->log_segments);
      if (current && !install_and_history) return;
      for (auto& entry : data.install_history) {
        if (entry.attempt_id == kind.id) visit(entry.log_segments);
      }
      return;
    }
    case Type::update:
      if (data.update && data.update->attempt_id == kind.id) visit(data.update->log_segments);
      return;
    case Type::repair:
      for (auto& group : data.repair_groups) {
        if (group.repair_group_id != kind.repair_group_id) continue;
        for (auto& child : group.children) {
          if (child.attempt_id == kind.id) visit(child.log_segments);
        }
        return;
      }
      return;
    case Type::backend:
      if (data.backend && data.backend->session_id == kind.id) visit(data.backend->log_segments);
      return;
  }
}

// Compares the paths as written, without touching the disk, so it also works for files that were
// already deleted. Two different spellings of one location count as different.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) { return a.compare(b) == 0; }

}  // namespace

// Takes the lock itself, so whoever opens a segment must not be holding it.
void record_log_segment(DiagnosticsSnapshot& snapshot, const phase_log::PhaseLogKind& kind,
                        const std::filesystem::path& path) {
  auto guard = snapshot.data.lock();
  for_each_log_owner(*guard, kind, false, [&](std::vector<std::filesystem::path>& segments) {
    if (std::none_of(segments.begin(), segments.end(), [&](const auto& listed) { return same_path(listed, path); })) {
      segments.push_back(path);
    }
  });
}

void forget_log_segment(SnapshotData& data, const phase_log::PhaseLogKind& kind, const std::filesystem::path& path) {
  for_each_log_owner(data, kind, true, [&](std::vector<std::filesystem::path>& segments) {
    std::erase_if(segments, [&](const auto& listed) { return same_path(listed, path); });
  });
}

BackendSessionRef begin_backend_session(DiagnosticsSnapshot& snapshot, std::uint16_t requested_port,
                                        std::uint64_t generation) {
  std::string id = new_attempt_id(snapshot, "backend");
  const std::uint64_t now = base::unix_millis_now();
  {
    // The record is stored and the lock released before the log is opened, the same order as in
    // begin_attempt, so that the first segment finds its session.
    auto guard = snapshot.data.lock();
    BackendSessionRecord record;
    record.backend_kind = "managed";
    record.generation = generation;
    record.started_at_ms = now;
    record.session_id = id;
    record.requested_port = requested_port;
    guard->backend = std::move(record);
  }
  auto log = phase_log::open_phase_log(snapshot, phase_log::PhaseLogKind::backend(id), "backend", now, "managed");
  return BackendSessionRef{std::move(id), std::move(log)};
}

void record_managed_backend(DiagnosticsSnapshot& snapshot, std::uint16_t requested_port,
                            std::optional<std::uint64_t> generation, std::string_view terminal_reason,
                            std::string_view error_text) {
  std::string error = truncate_text(error_text, kRecordTextBytes);
  // The record gets no session id because no process ran. Calls that match by session id, such as
  // record_backend_exit, therefore leave it alone, and mark_backend_attached_external may replace
  // it.
  BackendSessionRecord record;
  record.backend_kind = "managed";
  record.generation = generation;
  record.started_at_ms = base::unix_millis_now();
  record.ended_at_ms = base::unix_millis_now();
  record.terminal_reason = std::string(terminal_reason);
  record.last_error = std::move(error);
  record.requested_port = requested_port;
  auto guard = snapshot.data.lock();
  guard->backend = std::move(record);
}

void record_backend_exit(SnapshotData& data, std::string_view session_id, std::optional<std::string> exit_status,
                         bool intentional_stop, std::optional<std::string> terminal_reason) {
  // The id check keeps a late exit of an earlier session from closing the record of the one that
  // replaced it.
  if (!data.backend || data.backend->session_id != session_id) return;
  BackendSessionRecord& r = *data.backend;
  if (!r.ended_at_ms) r.ended_at_ms = base::unix_millis_now();
  if (exit_status) r.exit_status = std::move(exit_status);
  r.intentional_stop = r.intentional_stop || intentional_stop;
  // A reason already declared, for example through record_backend_terminal_reason, is kept.
  // Otherwise the given reason is used, and without one the stop mark of this call decides between
  // "intentional_stop" and "process_exit".
  if (!r.terminal_reason) {
    r.terminal_reason = terminal_reason ? std::move(*terminal_reason)
                                        : std::string(intentional_stop ? "intentional_stop" : "process_exit");
  }
}

void record_reported_port(DiagnosticsSnapshot& snapshot, std::string_view session_id, std::uint16_t port) {
  auto guard = snapshot.data.lock();
  if (guard->backend && guard->backend->session_id == session_id) guard->backend->reported_port = port;
}

void record_auth_failure(SnapshotData& data, std::string stage, std::string message,
                         std::optional<std::uint16_t> port) {
  // Only the latest failure is kept; a new one replaces the old one whole, including its port.
  data.auth_failure = AuthFailureRecord{std::move(stage), std::move(message), base::unix_millis_now(), port};
}

void mark_backend_attached_external(DiagnosticsSnapshot& snapshot, std::uint16_t port) {
  auto guard = snapshot.data.lock();
  // A managed record with a session id is kept, so attaching does not wipe out its log segments
  // and exit details. A failed managed start has no session id and gives way, as do adopted and
  // earlier attached records.
  if (guard->backend && guard->backend->backend_kind == "managed" && guard->backend->session_id) return;
  BackendSessionRecord record;
  record.backend_kind = "attached_external";
  record.reported_port = port;
  guard->backend = std::move(record);
}

void record_adopted_backend(DiagnosticsSnapshot& snapshot, std::string session_id, std::uint16_t port,
                            std::uint64_t generation, std::uint64_t started_at_ms) {
  BackendSessionRecord record;
  record.backend_kind = "adopted";
  record.generation = generation;
  record.started_at_ms = started_at_ms;
  record.session_id = std::move(session_id);
  record.requested_port = port;
  record.reported_port = port;
  auto guard = snapshot.data.lock();
  guard->backend = std::move(record);
}

void record_backend_terminal_reason(DiagnosticsSnapshot& snapshot, std::uint64_t generation, std::string_view reason) {
  auto guard = snapshot.data.lock();
  // Matches by generation, not session id. A record without a generation, such as an attached one,
  // compares unequal and is left alone.
  if (!guard->backend || guard->backend->generation != std::optional<std::uint64_t>(generation)) return;
  BackendSessionRecord& r = *guard->backend;
  // record_backend_exit always leaves a reason behind, so a call arriving after the exit returns
  // here and cannot move the end time.
  if (r.terminal_reason) return;
  r.terminal_reason = std::string(reason);
  r.ended_at_ms = base::unix_millis_now();
}

void record_last_preflight(DiagnosticsSnapshot& snapshot, PreflightRecord record) {
  // Overwrites whatever time the caller put in the record.
  record.recorded_at_ms = base::unix_millis_now();
  auto guard = snapshot.data.lock();
  guard->last_preflight = std::move(record);
}

}  // namespace state
}  // namespace rorer_edazuri::diagnostics

namespace rorer_edazuri {

DiagnosticsSnapshot::DiagnosticsSnapshot() {
  // The id is made first, then the clock is read for the start time.
  auto guard = data.lock();
  // First use of the sequence, so the run's own id ends in 1 and attempts and sessions count on
  // from 2.
  guard->app_session_id = diagnostics::state::new_attempt_id(*this, "app");
  guard->app_started_at_ms = base::unix_millis_now();
}

}  // namespace rorer_edazuri
