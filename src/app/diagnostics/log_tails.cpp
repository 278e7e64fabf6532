/*
 * Builds the log section of a diagnostics report as text appended to one body string.
 * push_log_tails runs it: app logs from the candidate folders first, then backend session logs,
 * then groups of phase logs. Groups known from the in-memory snapshot come first, and
 * disk_fallback_groups searches the disk just for flows that left no live group, so the live
 * groups must be built before it. Each chosen file goes through push_file_tail, which keeps its
 * end within a byte and a line budget. Problems are collected in a shared warnings list and don't
 * stop the report.
 */
#include "app/diagnostics/log_tails.h"

#include <algorithm>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "app/diagnostics/phase_log.h"
#include "app/diagnostics/studio_dir.h"
#include "app/studio_home/studio_home.h"
#include "base/text.h"
#include "platform/file_facts.h"
#include "platform/known_folders.h"

namespace rorer_edazuri::diagnostics::report {

namespace fs = std::filesystem;

namespace {

// Looked up directly in each candidate folder, not in its "logs" subfolder, and reported in this
// order.
constexpr std::string_view kLocalLogNames[] = {"tauri.log", "tauri.log.1"};

// For display only: bytes that are not valid UTF-8 may be replaced, so the result must not be used
// to open the file.
std::string shown(const fs::path& path) { return base::utf8_lossy(path.string()); }

// A negative time means the time is not known; 0 is printed as a real value.
std::string mtime_text(std::int64_t mtime_ms) {
  return mtime_ms >= 0 ? std::to_string(mtime_ms) : std::string("unavailable");
}

// U+0000 to U+001F, U+007F to U+009F, or a backtick, which would break the report's fences.
bool has_unprintable(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Without the cast, a signed char of 0x80 or more would be negative and pass the "< 0x20"
    // test, flagging every non-ASCII name.
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F || c == '`') return true;
    if (c == 0xC2 && i + 1 < name.size()) {
      auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

struct SessionLog {
  fs::path path;
  std::int64_t mtime_ms = 0;
};

// Returns the newest readable session logs, at most kSessionLogsShown. A folder that does not
// exist gives an empty list without a warning; any other failure to open it adds one.
std::vector<SessionLog> session_logs(const fs::path& folder, std::vector<std::string>& warnings) {
  std::vector<SessionLog> kept;
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) {
      warnings.push_back(fmt::format("backend session log dir unavailable: {} ({})", shown(folder), ec.message()));
    }
    return kept;
  }
  // increment(ec) does not throw; on an error the iterator becomes the end iterator, so the loop
  // stops and the logs found so far are kept.
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    const fs::path path = entries->path();
    const std::string name = path.filename().string();
    // Other names are passed over silently. The UTF-8 check has to come before has_unprintable,
    // which reads 0xC2 as the start of a character.
    if (!base::is_valid_utf8(name) || !name.starts_with("server-") || !name.ends_with(".log")) continue;
    if (has_unprintable(name)) {
      // Names the folder alone, since the file's name could break the report. The warnings further
      // down print the full path, so this check must stay ahead of them.
      warnings.push_back("ignored backend session log with an unprintable name in " + shown(folder));
      continue;
    }
    if (phase_log::is_symlink(path)) {
      warnings.push_back("ignored backend session log symlink: " + shown(path));
      continue;
    }
    auto facts = platform::link_facts(path);
    if (facts && facts->type != platform::FileFacts::Type::regular) {
      warnings.push_back("ignored non-regular backend session log: " + shown(path));
      continue;
    }
    // Opened just to learn whether the file can be read, so an unreadable one does not use up a
    // place among the logs shown. push_file_tail opens it again for the content.
    auto opened = platform::OpenedFile::open(path);
    if (!opened) {
      warnings.push_back(fmt::format("ignored unreadable backend session log: {} ({})", shown(path), opened.error()));
      continue;
    }
    // A log whose facts could not be read gets time 0 and sorts behind the logs with a later time.
    kept.push_back(SessionLog{path, facts ? facts->mtime_ms : 0});
  }
  // Newest first; with equal times the greater path comes first, which keeps the order stable
  // between runs. The resize below relies on this order to drop the oldest.
  std::sort(kept.begin(), kept.end(), [](const SessionLog& a, const SessionLog& b) {
    return std::tie(a.mtime_ms, a.path) > std::tie(b.mtime_ms, b.path);
  });
  if (kept.size() > kSessionLogsShown) kept.resize(kSessionLogsShown);
  return kept;
}

// Index of the first of the last `count` elements: 12 elements and a count of 5 give 7. A shorter
// list gives 0, where the plain subtraction would wrap around.
template <class T>
std::size_t tail_start(const std::vector<T>& list, std::size_t count) {
  return list.size() > count ? list.size() - count : 0;
}

}  // namespace

// Takes the next line off the front of rest_, without its line end, and gives nothing once the
// text is used up. "a\n\nb\n" yields "a", "" and "b": an empty line counts, but the final line
// feed does not start another one.
std::optional<std::string> CappedLines::next_capped_line() {
  if (rest_.empty()) return std::nullopt;
  auto end = rest_.find('\n');
  std::string_view line = rest_.substr(0, end);
  if (end == std::string_view::npos) {
    rest_ = {};
  } else {
    rest_.remove_prefix(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  // The limit applies to the line's own text; the mark is added after the cut, so a cut line may
  // come out longer than kTailLineBytes.
  if (line.size() <= kTailLineBytes) return std::string(line);
  std::string cut(utf8_prefix_bytes(line, kTailLineBytes));
  cut += phase_log::kLineTruncated;
  return cut;
}

// Appends one file's facts and its fenced tail to the body. On any failure it writes a single
// "unavailable" line instead, plus a warning, and nothing has been added to the body before that
// point.
void push_file_tail(std::string& body, const fs::path& path, std::string_view label, std::string_view source,
                    std::size_t line_budget, std::size_t byte_budget, std::vector<std::string>& warnings) {
  const std::string where = shown(path);
  auto unavailable = [&](const std::string& error) {
    body += fmt::format("file={} label={} source={} unavailable={}\n", where, label, source, error);
    warnings.push_back(fmt::format("{} unavailable: {}", where, error));
  };
  if (phase_log::is_symlink(path)) return unavailable("refusing to read symlink");
  // Held open from the facts to the read: a file swapped meanwhile is not the one read.
  auto opened = platform::OpenedFile::open(path);
  if (!opened) return unavailable(opened.error());
  auto facts = opened->facts();
  if (!facts) return unavailable(facts.error());
  const std::uint64_t size = facts->size;
  const bool cut_bytes = size > byte_budget;
  const std::uint64_t start = cut_bytes ? size - byte_budget : 0;
  // One byte before the start is read too, so that a tail beginning right at a line start keeps
  // its first line whole.
  auto read = start == 0 ? opened->read_at(0, byte_budget) : opened->read_at(start - 1, byte_budget + 1);
  if (!read) return unavailable(read.error());
  std::string_view kept = *read;
  if (cut_bytes) {
    auto line_feed = kept.find('\n');
    // No line feed in the window means one line fills it all, so nothing is kept.
    kept = line_feed == std::string_view::npos ? std::string_view() : kept.substr(line_feed + 1);
  }
  // Counted before the conversion and the notice, so it is the number of bytes from the file
  // itself.
  const std::size_t included_bytes = kept.size();
  std::string text = base::utf8_lossy(kept);
  // This notice becomes the first line and counts towards the line budget.
  if (cut_bytes) text = fmt::format("[tail truncated to last {} bytes]\n", byte_budget) + text;

  std::vector<std::string> lines;
  CappedLines reader(text);
  while (auto line = reader.next_capped_line()) lines.push_back(std::move(*line));
  const bool cut_lines = lines.size() > line_budget;
  if (cut_lines) {
    // With a budget of 200 and 500 lines, the last 200 stay and the notice makes 201, the number
    // reported as included_lines. A byte notice at the front is erased here, but "truncated" still
    // covers both cuts.
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(line_budget));
    lines.insert(lines.begin(), fmt::format("[tail truncated to last {} lines]", line_budget));
  }
  body += fmt::format("file={} label={} source={} size_bytes={} mtime_ms={} included_bytes={} included_lines={} "
                      "truncated={}\n",
                      where, label, source, size, mtime_text(facts->mtime_ms), included_bytes, lines.size(),
                      cut_bytes || cut_lines);
  body += "```text\n";
  if (lines.empty()) body += '\n';
  for (const auto& line : lines) {
    body += line;
    body += '\n';
  }
  body += "```\n";
}

// The first entry is studio_dir() whether it exists or not, and callers treat index 0 as the main
// folder. The profile's default folder follows only if its path differs and it is a directory.
std::vector<fs::path> log_candidate_dirs() {
  std::vector<fs::path> dirs{studio_dir()};
  auto profile = platform::profile_dir();
  if (profile && base::is_valid_utf8(profile->string())) {
    fs::path fallback = studio_home::profile_studio_home(*profile);
    std::error_code ec;
    if (fallback.compare(dirs.front()) != 0 && fs::is_directory(fallback, ec)) dirs.push_back(std::move(fallback));
  }
  return dirs;
}

// Every label starts with its flow and a colon. disk_fallback_groups matches on that prefix, so
// any group added here, even one from the install history, turns off the disk search for its flow.
std::vector<PhaseLogGroup> live_phase_log_groups(const SnapshotData& snapshot) {
  std::vector<PhaseLogGroup> groups;
  const auto& history = snapshot.install_history;
  for (std::size_t i = tail_start(history, kInstallHistoryConsidered); i < history.size(); ++i) {
    if (history[i].log_segments.empty()) continue;
    groups.push_back({"install:" + history[i].attempt_id, "live-state-history",
                      "previous linked install attempt retained in memory", history[i].log_segments});
  }
  if (snapshot.install && !snapshot.install->log_segments.empty()) {
    groups.push_back({"install:" + snapshot.install->attempt_id, "live-state", std::nullopt,
                      snapshot.install->log_segments});
  }
  if (snapshot.update && !snapshot.update->log_segments.empty()) {
    groups.push_back({"update:" + snapshot.update->attempt_id, "live-state", std::nullopt,
                      snapshot.update->log_segments});
  }
  const auto& repairs = snapshot.repair_groups;
  for (std::size_t i = tail_start(repairs, kRepairGroupsConsidered); i < repairs.size(); ++i) {
    // The segments of all children are joined into one list, in child order; a repair without any
    // gets no group.
    std::vector<fs::path> files;
    for (const auto& child : repairs[i].children) {
      files.insert(files.end(), child.log_segments.begin(), child.log_segments.end());
    }
    if (!files.empty()) {
      groups.push_back({"repair:" + repairs[i].repair_group_id, "live-state", std::nullopt, std::move(files)});
    }
  }
  if (const auto& backend = snapshot.backend) {
    if (backend->backend_kind == "managed" && !backend->log_segments.empty()) {
      groups.push_back({"backend:" + backend->session_id.value_or("unknown"), "live-state", std::nullopt,
                        backend->log_segments});
    } else if (backend->backend_kind == "attached_external") {
      // Has no files, only the note, yet it still counts as a live backend group and so keeps old
      // backend logs on disk out of the report. A managed backend without segments adds no group
      // and leaves the fallback open.
      groups.push_back({"backend:attached_external", "live-state",
                        "Tauri does not own attached/external backend process logs", {}});
    }
  }
  return groups;
}

std::vector<PhaseLogGroup> disk_fallback_groups(const std::vector<PhaseLogGroup>& live,
                                                const std::vector<fs::path>& log_dirs,
                                                std::vector<std::string>& warnings) {
  std::vector<phase_log::PhaseLogFile> records;
  for (std::size_t i = 0; i < log_dirs.size(); ++i) {
    const fs::path logs = log_dirs[i] / "logs";
    std::error_code ec;
    // Folders after the first are optional and skipped quietly. For the first, a "logs" path that
    // exists as something else, or cannot be checked, still goes on to reconstruct_phase_logs.
    if (i > 0 && !fs::is_directory(logs, ec)) continue;
    // No logs folder yet (nothing ever ran) is no problem to report.
    if (!fs::exists(logs, ec) && !ec) continue;
    auto found = phase_log::reconstruct_phase_logs(logs, warnings);
    records.insert(records.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  std::vector<PhaseLogGroup> groups;
  for (std::string_view flow : {"install", "update", "repair", "backend"}) {
    const std::string prefix = std::string(flow) + ":";
    if (std::any_of(live.begin(), live.end(), [&](const PhaseLogGroup& g) { return g.label.starts_with(prefix); })) {
      continue;
    }
    // The newest group of the flow: the greatest (start, modification) of its files; on a tie the
    // later label.
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> keys;
    for (const auto& record : records) {
      if (record.flow != flow) continue;
      auto key = std::make_pair(record.started_at_ms, record.modified_ms);
      auto [at, inserted] = keys.emplace(record.label, key);
      // A label takes the greatest pair of its files: (100, 5) and (100, 9) give (100, 9). Start
      // time decides first, modification time after it.
      if (!inserted) at->second = std::max(at->second, key);
    }
    if (keys.empty()) continue;
    auto chosen = keys.begin();
    for (auto at = keys.begin(); at != keys.end(); ++at) {
      // The map runs in label order, so ">=" lets the later label win a tie; ">" would keep the
      // earlier one.
      if (at->second >= chosen->second) chosen = at;
    }
    // The pointers refer into records, which must not grow or be reordered from here on.
    std::vector<const phase_log::PhaseLogFile*> files;
    for (const auto& record : records) {
      if (record.flow == flow && record.label == chosen->first) files.push_back(&record);
    }
    // Oldest start first, then by segment, so the group's files read in the order they were
    // written; the path settles ties.
    std::sort(files.begin(), files.end(), [](const auto* a, const auto* b) {
      return std::tie(a->started_at_ms, a->segment_index, a->path) < std::tie(b->started_at_ms, b->segment_index, b->path);
    });
    PhaseLogGroup group{chosen->first, "disk-fallback", "reconstructed from phase-log headers/filenames", {}};
    for (const auto* file : files) group.files.push_back(file->path);
    groups.push_back(std::move(group));
  }
  return groups;
}

void push_log_tails(std::string& body, const SnapshotData& snapshot, std::vector<std::string>& warnings) {
  body += "\n== Log tails ==\n";
  const auto dirs = log_candidate_dirs();
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    for (std::string_view name : kLocalLogNames) {
      const fs::path path = dirs[i] / name;
      if (i > 0) {
        // The default folder's logs only when they are there.
        auto facts = platform::link_facts(path);
        // Skipped without a word, while a log missing from the first folder is reported as
        // unavailable by push_file_tail.
        if (!facts || facts->type == platform::FileFacts::Type::directory ||
            facts->type == platform::FileFacts::Type::symlink) {
          continue;
        }
      }
      push_file_tail(body, path, name, "local-app-log", kLocalLogLines, kLocalLogBytes, warnings);
    }
  }

  // Session logs are looked for in the main folder only.
  const fs::path server = dirs.front() / "logs" / "server";
  auto sessions = session_logs(server, warnings);
  if (sessions.empty()) body += "backend_session_logs=unavailable searched=" + shown(server) + "\n";
  for (const auto& session : sessions) {
    push_file_tail(body, session.path, session.path.filename().string(), "backend-session-log", kSessionLogLines,
                   kSessionLogBytes, warnings);
  }

  auto groups = live_phase_log_groups(snapshot);
  auto fallback = disk_fallback_groups(groups, dirs, warnings);
  groups.insert(groups.end(), std::make_move_iterator(fallback.begin()), std::make_move_iterator(fallback.end()));
  if (groups.empty()) body += "phase_logs=unavailable\n";
  // A group without files still prints its heading and note.
  for (const auto& group : groups) {
    body += fmt::format("\n-- phase_log_group label={} source={} --\n", group.label, group.source);
    if (group.note) body += "note=" + *group.note + "\n";
    for (const auto& file : group.files) {
      push_file_tail(body, file, group.label, group.source, kLocalLogLines, kLocalLogBytes, warnings);
    }
  }
}

}  // namespace rorer_edazuri::diagnostics::report
