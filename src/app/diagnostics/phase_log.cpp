/*
 * Writes child output into capped, rotating segment files and later works out from those files
 * which run they belong to. open_phase_log builds a log and opens its first segment, which prunes
 * older groups; append_output then locks the log and appends, and a full segment leads back
 * through open_segment. The snapshot is told of segments as they come and go. Reading needs no
 * live log: reconstruct_phase_logs lists the folder and read_phase_log_metadata rebuilds flow,
 * label and times from header or name. Pruning relies on that reading, so header keys, file names
 * and labels must agree on both sides.
 */
#include "app/diagnostics/phase_log.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "app/diagnostics/state.h"
#include "app/diagnostics/studio_dir.h"
#include "base/clock.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "base/write_all.h"
#include "platform/file_facts.h"

namespace rorer_edazuri::diagnostics::phase_log {

namespace {

// Holds no "=", so the reader passes over it as a line without a key.
constexpr std::string_view kHeaderTitle = "# Vozev diagnostics phase log";
// The reader stops at exactly this line. If the two differed, body lines containing "=" could be
// taken for header fields, up to the line limit.
constexpr std::string_view kHeaderEnd = "--- log ---";
constexpr int kSchema = 1;

// These words also begin the file names is_phase_log_file_name accepts. A flow added here but not
// there would have files that are neither listed nor deleted.
std::string_view flow_prefix(PhaseLogKind::Type type) {
  switch (type) {
    case PhaseLogKind::Type::install: return "install";
    case PhaseLogKind::Type::update: return "update";
    case PhaseLogKind::Type::repair: return "repair";
    case PhaseLogKind::Type::backend: return "backend";
  }
  return "install";
}

// One printable line, cut at the last character boundary at or before kMaxLineBytes and marked when
// cut. A line ending's carriage return goes; one inside the line is shown escaped, as every other
// control character, so that a child cannot forge or hide records.
std::string capped_line(std::string_view text) {
  while (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  // Escaping comes before measuring because it can lengthen the text; the limit holds for what is
  // written. The mark is added after the cut, so a cut line can reach 16,384 + 17 = 16,401 bytes.
  std::string clean = base::printable_line(text);
  if (clean.size() <= kMaxLineBytes) return clean;
  std::string cut(utf8_prefix_bytes(clean, kMaxLineBytes));
  cut += kLineTruncated;
  return cut;
}

// Compares spelling only, so both sides must come from resolved_path first.
bool same_path(const fs::path& a, const fs::path& b) { return a.compare(b) == 0; }

// Links and dot parts are resolved on disk, so a path that does not exist gives nothing, and the
// callers then delete nothing.
std::optional<fs::path> resolved_path(const fs::path& path) {
  std::error_code ec;
  auto resolved = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved;
}

}  // namespace

// If sanitizing leaves the parts unchanged, group "g7", child type "update", id "update-3" and
// segment 2 give "repair-g7-update-update-3-s2.log". repair_group_from_name depends on this order
// of parts.
std::string segment_file_name(const PhaseLogKind& kind, std::uint64_t segment_index) {
  std::string id = sanitize_file_component(kind.id);
  if (kind.type == PhaseLogKind::Type::repair) {
    return fmt::format("repair-{}-{}-{}-s{}.log", sanitize_file_component(kind.repair_group_id),
                       sanitize_file_component(kind.child_type), id, segment_index);
  }
  return fmt::format("{}-{}-s{}.log", flow_prefix(kind.type), id, segment_index);
}

// Must match the label read_phase_log_metadata builds from a header: prune compares the two to
// recognise this log's own group. The ids are therefore not sanitized here.
std::string group_label(const PhaseLogKind& kind) {
  if (kind.type == PhaseLogKind::Type::repair) return "repair:" + kind.repair_group_id;
  return std::string(flow_prefix(kind.type)) + ":" + kind.id;
}

std::string body_line(std::uint64_t at_ms, std::string_view stream, std::string_view text) {
  return fmt::format("[{}][{}] {}\n", at_ms, stream, capped_line(text));
}

PhaseLog::PhaseLog(std::weak_ptr<DiagnosticsSnapshot> snapshot, fs::path logs_dir, PhaseLogKind kind,
                   std::string flow, std::uint64_t started_at_ms, std::optional<std::string> backend_kind)
    : flow_(std::move(flow)), logs_dir_(std::move(logs_dir)), backend_kind_(std::move(backend_kind)),
      kind_(std::move(kind)), snapshot_(std::move(snapshot)), started_at_ms_(started_at_ms) {}

// read_phase_log_metadata looks these keys up by name. Renaming one makes it fall back on the file
// name, where ids are sanitized and may no longer match the live label.
std::string PhaseLog::header() const {
  std::string text = fmt::format("{}\ndiag_schema={}\nflow={}\nsegment_index={}\nstarted_at_ms={}\nattempt_id={}\n",
                                 kHeaderTitle, kSchema, flow_, segment_index_, started_at_ms_, kind_.id);
  if (kind_.type == PhaseLogKind::Type::backend) text += fmt::format("backend_session_id={}\n", kind_.id);
  if (kind_.type == PhaseLogKind::Type::repair) {
    text += fmt::format("repair_group_id={}\nchild_type={}\n", kind_.repair_group_id, kind_.child_type);
  }
  if (backend_kind_) text += fmt::format("backend_kind={}\n", *backend_kind_);
  text += kHeaderEnd;
  text += '\n';
  return text;
}

// Nothing sets failed_ back, so a failure ends the log for good: the file is closed, and
// open_segment and append return at once from then on.
void PhaseLog::fail(std::string text) {
  if (!failed_) log::warn(kLogTarget, "{}", text);
  failed_ = true;
  last_error_ = std::move(text);
  file_.reset();
}

// The snapshot is held weakly, so a log may outlive it; writing then goes on without recording
// segments.
void PhaseLog::record_segment(const fs::path& path) {
  if (auto snapshot = snapshot_.lock()) state::record_log_segment(*snapshot, kind_, path);
}

// When reached through append_output, the log's lock is already held as the snapshot's data lock
// is taken. Code holding the data lock must not wait for a log's lock, or the two could deadlock.
void PhaseLog::forget_segment(const fs::path& path) {
  if (auto snapshot = snapshot_.lock()) {
    auto guard = snapshot->data.lock();
    state::forget_log_segment(*guard, kind_, path);
  }
}

void PhaseLog::open_segment() {
  if (failed_) return;
  std::error_code ec;
  const bool made = fs::create_directories(logs_dir_, ec);
  if (ec) return fail("failed to create diagnostics log dir: " + ec.message());
  // A link in the folder's place would put the logs wherever it points.
  if (auto facts = platform::link_facts(logs_dir_); facts && facts->type == platform::FileFacts::Type::symlink) {
    return fail("failed to create diagnostics log dir: refusing diagnostics logs dir symlink");
  }
  // Only a folder created by this call is narrowed to its owner; an existing one keeps its
  // permissions. An error here does not stop the log.
  if (made) fs::permissions(logs_dir_, fs::perms::owner_all, fs::perm_options::replace, ec);
  // Rotation raises the index first, so the folder is scanned once per log and not at each new
  // segment. Pruning precedes the creation of the file, so a new group is not yet among those
  // counted.
  if (segment_index_ == 1) prune();
  const fs::path path = logs_dir_ / segment_file_name(kind_, segment_index_);
  if (phase_log::is_symlink(path)) return fail("refusing to write diagnostics phase log through symlink: " + path.string());
  // Only this user reads what a child printed; the open refuses a link or a pipe in the file's place.
  auto opened = base::open_append_file(path, 0600);
  if (!opened) return fail(fmt::format("failed to open diagnostics phase log {}: {}", path.string(), opened.error()));
  const std::string head = header();
  if (auto written = base::write_all(opened->fd.get(), head); !written) {
    return fail(fmt::format("failed to write diagnostics phase log header to {}: {}", path.string(), written.error()));
  }
  // The members change only after the header is written, so segments_ never lists a file whose
  // opening or header failed.
  file_ = std::move(opened->fd);
  segment_bytes_ = head.size();
  segments_.push_back(path);
  record_segment(path);
}

void PhaseLog::append(std::string_view stream, std::string_view text) {
  if (failed_) return;
  const std::string line = body_line(base::unix_millis_now(), stream, text);
  // The header counts towards the limit, and a line that exactly fills the segment still fits. At
  // 5,242,800 bytes, an 80-byte line stays and an 81-byte line opens the next segment.
  if (segment_bytes_ + line.size() > segment_limit_) {
    file_.reset();
    ++segment_index_;
    segment_bytes_ = 0;
    open_segment();
    // With three segments kept, opening s4 drops s1. The snapshot forgets the path before the file
    // goes, so it does not keep pointing at a deleted file. Numbers keep rising, so names are not
    // reused within a log.
    while (segments_.size() > max_segments_) {
      fs::path oldest = segments_.front();
      segments_.erase(segments_.begin());
      forget_segment(oldest);
      remove_phase_log_file(logs_dir_, oldest);
    }
  }
  // Empty when the rotation above failed or no segment was opened; the line is dropped.
  if (!file_) return;
  if (auto written = base::write_all(file_.get(), line); !written) {
    return fail("diagnostics phase log write failed: " + written.error());
  }
  segment_bytes_ += line.size();
}

// Keeps the newest groups of this log's flow: the oldest beyond the kept number go, this log's own
// group (an earlier child of the same repair) always stays.
void PhaseLog::prune() {
  auto logs_dir = resolved_path(logs_dir_);
  if (!logs_dir) return;
  // Files that cannot be read are left alone, and their warnings are dropped because pruning is
  // only housekeeping.
  std::vector<std::string> ignored;
  std::map<std::string, std::pair<std::uint64_t, std::vector<fs::path>>> groups;
  for (auto& file : reconstruct_phase_logs(logs_dir_, ignored)) {
    if (file.flow != flow_) continue;
    auto& [age, paths] = groups[file.label];
    // A group is as old as its latest sign of life in any of its segments, so a long run that
    // started early but wrote recently counts as recent.
    age = std::max({age, file.started_at_ms, file.modified_ms});
    paths.push_back(std::move(file.path));
  }
  // Also keeps the subtraction in the loop below from wrapping under zero.
  if (groups.size() <= kKeptGroups) return;
  // The map walks labels in byte order; a stable sort by age keeps that order among equals.
  std::vector<std::pair<std::string, std::uint64_t>> by_age;
  for (const auto& [label, group] : groups) by_age.emplace_back(label, group.first);
  std::stable_sort(by_age.begin(), by_age.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  const std::string own = group_label(kind_);
  // With seven groups, the two oldest are candidates. If one of them is this log's own, only the
  // other goes; no younger group is deleted in its place.
  for (std::size_t i = 0; i < by_age.size() - kKeptGroups; ++i) {
    if (by_age[i].first == own) continue;
    for (const auto& path : groups[by_age[i].first].second) {
      auto parent = resolved_path(path.has_parent_path() ? path.parent_path() : logs_dir_);
      if (parent && same_path(*parent, *logs_dir)) remove_phase_log_file(logs_dir_, path);
    }
  }
}

fs::path logs_dir_of(const DiagnosticsSnapshot& snapshot) {
  if (snapshot.logs_dir_override) return *snapshot.logs_dir_override;
  return studio_dir() / "logs";
}

PhaseLogHandle open_phase_log(DiagnosticsSnapshot& snapshot, PhaseLogKind kind, std::string flow,
                              std::uint64_t started_at_ms, std::optional<std::string> backend_kind) {
  // weak_from_this yields an empty pointer unless a shared_ptr owns the snapshot, and segments
  // would then go unrecorded.
  PhaseLog log(snapshot.weak_from_this(), logs_dir_of(snapshot), std::move(kind), std::move(flow), started_at_ms,
               std::move(backend_kind));
  // Runs before the log is wrapped in its mutex, which needs no lock because no other thread can
  // reach it yet.
  log.open_segment();
  return std::make_shared<base::Mutex<PhaseLog>>(std::move(log));
}

void append_output(const PhaseLogHandle& log, std::string_view stream, std::string_view text) {
  if (!log) return;
  auto guard = log->lock();
  if (guard.was_poisoned()) return;
  guard->append(stream, text);
}

bool is_symlink(const fs::path& path) {
  auto facts = platform::link_facts(path);
  return facts && facts->type == platform::FileFacts::Type::symlink;
}

bool is_phase_log_file_name(std::string_view name) {
  if (!name.ends_with(".log")) return false;
  for (std::string_view prefix : {"install-", "update-", "repair-", "backend-"}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

void remove_phase_log_file(const fs::path& logs_dir, const fs::path& path) {
  // The parent check below resolves only the folder, so a link as the last part of the path has to
  // be caught here.
  if (phase_log::is_symlink(path)) return;
  auto folder = resolved_path(logs_dir);
  auto parent = resolved_path(path.has_parent_path() ? path.parent_path() : logs_dir);
  if (!folder || !parent || !same_path(*folder, *parent)) return;
  const std::string name = path.filename().string();
  if (!base::is_valid_utf8(name) || !is_phase_log_file_name(name)) return;
  std::error_code ignored;
  fs::remove(path, ignored);
}

namespace {

// An unsigned decimal, optionally with a leading "+".
std::optional<std::uint64_t> read_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return base::parse_u64(text);
}

// The file name without ".log", cut at its last "-s": the part before, or nothing without one.
std::optional<std::string_view> before_segment_suffix(std::string_view text) {
  auto at = text.rfind("-s");
  // The last match counts because an id may contain "-s" itself: "a-s1-s2" gives "a-s1".
  if (at == std::string_view::npos) return std::nullopt;
  return text.substr(0, at);
}

// An id is never empty: a name that leaves none names nothing.
std::optional<std::string> non_empty(std::string_view id) {
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

// The id in a name "<prefix>-<id>-s<n>.log".
std::optional<std::string> id_from_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() < prefix.size() + 1 || name[prefix.size()] != '-' ||
      !name.ends_with(".log")) {
    return std::nullopt;
  }
  // For "install-a1-s2.log" this leaves "a1-s2.log"; without the ending and the suffix, the id is
  // "a1".
  std::string_view between = name.substr(prefix.size() + 1);
  if (between.size() < 4) return std::nullopt;
  between.remove_suffix(4);
  auto id = before_segment_suffix(between);
  if (!id) return std::nullopt;
  return non_empty(*id);
}

// The repair group in "repair-<group>-<child type>-<child type>-...-s<n>.log": the child's own id
// begins with its type, so the type stands twice in a row right after the group.
std::optional<std::string> repair_group_from_name(std::string_view name) {
  // The two fixed ends take eleven characters, so the length computed below cannot wrap.
  if (name.size() <= 10 || !name.starts_with("repair-") || !name.ends_with(".log")) return std::nullopt;
  std::string_view between = name.substr(7, name.size() - 7 - 4);
  auto text = before_segment_suffix(between);
  if (!text) return std::nullopt;
  for (std::string_view child : {"update", "install", "elevation", "resume", "resume_update", "resume_install"}) {
    // The dashes on both sides keep "resume" from matching inside "resume_update".
    // "g7-update-update-3" matches "-update-update-" at 2, which leaves "g7".
    const std::string twice = fmt::format("-{}-{}-", child, child);
    if (auto at = text->find(twice); at != std::string_view::npos) return non_empty(text->substr(0, at));
  }
  // With no doubled type to mark the end of the group, the text before the first dash is taken:
  // "g7-other-9" gives "g7".
  auto dash = text->find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return non_empty(text->substr(0, dash));
}

}  // namespace

std::optional<PhaseLogFile> read_phase_log_metadata(const fs::path& path, std::string_view head,
                                                    std::optional<std::uint64_t> modified_ms) {
  const std::string name = path.filename().string();
  std::map<std::string, std::string, std::less<>> values;
  const std::string text = base::utf8_lossy(head);
  std::size_t lines = 0;
  for (std::string_view rest = text; !rest.empty() && lines < kHeaderLinesRead; ++lines) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line == kHeaderEnd) break;
    auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    // Split at the first "=", so a value may contain more of them. A repeated key keeps its last
    // value.
    values[std::string(base::trim(line.substr(0, equals)))] = std::string(base::trim(line.substr(equals + 1)));
  }
  // An empty value counts as missing, so the fallbacks below take over.
  auto value = [&](std::string_view key) -> std::optional<std::string> {
    auto found = values.find(key);
    if (found == values.end() || found->second.empty()) return std::nullopt;
    return found->second;
  };

  PhaseLogFile file;
  file.path = path;
  file.flow = value("flow").value_or(name.substr(0, name.find('-')));
  if (file.flow.empty()) return std::nullopt;
  std::optional<std::uint64_t> index;
  if (auto text_index = value("segment_index")) index = read_number(*text_index);
  if (!index && name.ends_with(".log")) {
    if (auto digits_at = name.rfind("-s"); digits_at != std::string::npos) {
      // In "update-a1-s3.log" the "-s" is at 9, so the digits start at 11 and run for 16 - 4 - 11
      // = 1 character: "3".
      index = read_number(std::string_view(name).substr(digits_at + 2, name.size() - 4 - (digits_at + 2)));
    }
  }
  file.segment_index = index.value_or(1);
  std::optional<std::uint64_t> started;
  if (auto text_started = value("started_at_ms")) started = read_number(*text_started);
  // Each time stands in for the other when one is missing; with neither, both are 0 and the file
  // sorts as the oldest.
  file.started_at_ms = started ? *started : modified_ms.value_or(0);
  file.modified_ms = modified_ms.value_or(file.started_at_ms);

  std::optional<std::string> id;
  if (file.flow == "backend") {
    id = value("backend_session_id");
    if (!id) id = value("attempt_id");
    if (!id) id = id_from_name(name, "backend");
  } else if (file.flow == "repair") {
    // attempt_id is no substitute here: it names one child, and using it would split a repair's
    // children into separate groups.
    id = value("repair_group_id");
    if (!id) id = repair_group_from_name(name);
  } else {
    id = value("attempt_id");
    if (!id) id = id_from_name(name, file.flow);
  }
  if (!id) return std::nullopt;
  file.label = file.flow + ":" + *id;
  return file;
}

std::vector<PhaseLogFile> reconstruct_phase_logs(const fs::path& logs_dir, std::vector<std::string>& warnings) {
  std::vector<PhaseLogFile> files;
  std::error_code ec;
  fs::directory_iterator entries(logs_dir, ec);
  if (ec) {
    warnings.push_back("phase log dir unavailable: " + ec.message());
    return files;
  }
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    const fs::path path = entries->path();
    const std::string name = path.filename().string();
    // Other files in the folder are skipped without a warning, since they are not phase logs.
    if (!base::is_valid_utf8(name) || !is_phase_log_file_name(name)) continue;
    if (phase_log::is_symlink(path)) {
      warnings.push_back("ignored phase log symlink: " + base::utf8_lossy(path.string()));
      continue;
    }
    // Opened without following a link and never as a pipe: a planted entry cannot block the read.
    std::optional<PhaseLogFile> file;
    if (auto opened = platform::OpenedFile::open(path)) {
      auto facts = opened->facts();
      auto head = opened->read(kHeaderReadBytes);
      std::optional<std::uint64_t> modified;
      // A time before 1970 is negative and would turn into a huge unsigned number, making the file
      // look like the newest.
      if (facts && facts->mtime_ms >= 0) modified = static_cast<std::uint64_t>(facts->mtime_ms);
      if (head) file = read_phase_log_metadata(path, *head, modified);
    }
    if (!file) {
      warnings.push_back("could not reconstruct phase log metadata: " + base::utf8_lossy(path.string()));
      continue;
    }
    files.push_back(std::move(*file));
  }
  // A folder that fails to list further ends the list where it is.
  return files;
}

}  // namespace rorer_edazuri::diagnostics::phase_log
