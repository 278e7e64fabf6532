/*
 * Settles what a background update of the studio left behind: it deletes a finished backup, or
 * puts the previous runtime back when the update was neither confirmed nor rolled back. Marker
 * files in the backup folder decide which. A restore works by renames that are recorded as they
 * happen, so that a failure halfway can be undone in reverse. Large trees are first renamed to a
 * unique quarantine name inside the studio folder and then deleted through the caller's task
 * spawner. The caller passes in whether the runtime is in use, for which there is a separate check
 * here, and a restore is put off while it is.
 */
#include "app/studio/staged_update.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <chrono>

#include "app/backend/managed_env_in_use.h"
#include "app/backend/managed_executable.h"
#include "app/backend/process_identity.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "platform/process.h"

namespace rorer_edazuri::staged_update {

namespace fs = std::filesystem;

namespace {

struct RuntimeEntry {
  std::string_view name;
  bool beside_studio;  // lives in the studio's parent folder
};
// The only names a restore ever moves. The same name serves for the live entry, its backup and its
// place in the rollback folder.
constexpr std::array<RuntimeEntry, 8> kRuntimeEntries = {{{"node", true},
                                                          {"llama.cpp", true},
                                                          {"whisper.cpp", true},
                                                          {"audio.cpp", true},
                                                          {"vozev_studio", false},
                                                          {".venv_t5_530", false},
                                                          {".venv_t5_550", false},
                                                          {".venv_t5_510", false}}};

// Follows links, so a link to nothing counts as missing, and so does a path that cannot be
// examined.
bool exists_followed(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// previous_entries of PENDING.json; nothing when the file counts as absent.
std::optional<std::vector<std::string>> read_pending(const fs::path& file) {
  // Written by the studio's updater, not by us: a link is followed, but only a regular file of
  // record size is read.
  auto text = base::read_small_file(file, {base::kRecordFileLimit, base::Links::follow});
  if (!text) {
    log::warn(kLogTarget, "[staged-update] {}; it counts as absent", text.error());
    return std::nullopt;
  }
  // Neither an error nor a text: this counts as absent too, but without a warning.
  if (!text->has_value()) return std::nullopt;
  auto entries = parse_pending_entries(**text);
  if (!entries) {
    log::warn(kLogTarget, "[staged-update] {} is not a record of the update (a previous_entries list of names); it counts as absent",
              file.string());
  }
  return entries;
}

// Goes from the newest move to the oldest. For a replaced entry the restored copy must first
// return to the backup folder, because it occupies the live path to which the older entry has to
// go back. A failed step is logged and the rest are still tried.
void undo_moves(const std::vector<std::pair<fs::path, fs::path>>& undo) {
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
    std::error_code ec;
    fs::rename(it->second, it->first, ec);
    if (ec) {
      log::warn(kLogTarget, "[staged-update] could not undo the move {} -> {}: {}", it->first.string(),
                it->second.string(), ec.message());
    }
  }
}

// Swaps each backup into its live place and sets the replaced entry aside in a rollback folder. It
// either completes every move or undoes those already made and returns the error. The runtime must
// not be in use.
base::Status restore(const fs::path& studio, const fs::path& prev, const std::optional<std::vector<std::string>>& pending,
                     const base::TaskSpawner& spawn, const EntryMover& move) {
  // Only a list the update itself wrote says which live entries it created; a list made from the
  // backups (or an empty one) says nothing about the entries without a backup, so those stay.
  const bool listed_by_update = pending && !pending->empty();
  std::vector<std::string> wanted;
  if (listed_by_update) {
    // Names from the file are only compared with the table below and never joined to a path, so an
    // unknown name has no effect.
    wanted = *pending;
  } else {
    for (const auto& entry : kRuntimeEntries) {
      if (exists_followed(prev / entry.name)) wanted.emplace_back(entry.name);
    }
  }
  log::info(kLogTarget, "[staged-update] restoring the runtime a background update replaced");
  const fs::path rollback = quarantine_path(studio, "rollback");
  std::error_code ec;
  fs::create_directories(rollback, ec);
  if (ec) return base::err(ec.message());
  // A bare relative name has no parent and a root is its own parent; the studio path stands in for
  // both. For /data/studio, node is looked for at /data/node and vozev_studio at
  // /data/studio/vozev_studio.
  const fs::path parent = studio.has_parent_path() && studio.parent_path() != studio ? studio.parent_path() : studio;
  std::vector<std::pair<fs::path, fs::path>> undo;
  for (const auto& entry : kRuntimeEntries) {
    const fs::path live = (entry.beside_studio ? parent : studio) / entry.name;
    const fs::path backup = prev / entry.name;
    bool listed = std::find(wanted.begin(), wanted.end(), entry.name) != wanted.end();
    base::Status status;
    // A listed entry without a backup is left as it is: there is nothing to put in its place.
    if (listed && exists_followed(backup)) {
      if (exists_followed(live)) status = move(live, rollback / entry.name, undo);
      // Skipped if setting the live entry aside failed, because its path is then still occupied.
      if (status) status = move(backup, live, undo);
    } else if (!listed && listed_by_update && !entry.beside_studio && exists_followed(live)) {
      // The update created this entry inside the studio home; the previous runtime had none.
      status = move(live, rollback / entry.name, undo);
    }
    if (!status) {
      // The rollback folder is not deleted on this path: if an undo step failed, it may hold the
      // only copy of a live entry.
      undo_moves(undo);
      return status;
    }
  }
  // The list goes first. If it outlived a deletion cut short, the next launch would restore again
  // and move away an unlisted entry installed in the studio home since. Errors are ignored, as the
  // runtime is already back in place.
  fs::remove(prev / "PENDING.json", ec);
  fs::remove_all(prev, ec);
  remove_tree_in_background(spawn, rollback);
  return {};
}

// Moves a finished backup into quarantine and deletes it in the background; a backup that cannot
// be moved is deleted where it lies, in the background too.
void quarantine_and_delete(const fs::path& studio, const fs::path& prev, std::string_view label,
                           const base::TaskSpawner& spawn) {
  const fs::path quarantine = quarantine_path(studio, label);
  std::error_code ec;
  fs::rename(prev, quarantine, ec);
  remove_tree_in_background(spawn, ec ? prev : quarantine);
}

}  // namespace

// The move is recorded only after the rename succeeded, so an undo never touches an entry that did
// not move. A replacement mover must do the same, since a restore relies on this list alone.
base::Status move_runtime_entry(const fs::path& from, const fs::path& to, std::vector<std::pair<fs::path, fs::path>>& undo) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return base::err(fmt::format("{} -> {}: {}", from.string(), to.string(), ec.message()));
  undo.emplace_back(from, to);
  return {};
}

// The name carries label, process id, clock value and eight random hex digits. It lies in the
// studio folder itself, where the backup and stage folders also are.
fs::path quarantine_path(const fs::path& studio, std::string_view label) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 gives a negative count, which would wrap to a huge number in the
  // unsigned type.
  std::uint64_t count = nanos.count() < 0 ? 0 : static_cast<std::uint64_t>(nanos.count());
  // Two quarantines made within one clock tick still differ by their random tail.
  return studio / fmt::format("{}{}-{}-{}-{}", kQuarantinePrefix, label, platform::current_process_id(), count,
                              base::to_hex(base::random_bytes(4)));
}

// Matches the common prefix only, so quarantines with any label are found. A folder that cannot be
// opened gives an empty list, and an error midway keeps what was found so far.
std::vector<fs::path> rollback_quarantines(const fs::path& studio) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator it(studio, ec);
  if (ec) return found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (base::is_valid_utf8(name) && name.size() >= kQuarantinePrefix.size() && name.starts_with(kQuarantinePrefix)) {
      found.push_back(it->path());
    }
  }
  return found;
}

// The task owns its copy of the path, so it may run after the caller has returned. Errors are
// dropped, so a tree may remain.
void remove_tree_in_background(const base::TaskSpawner& spawn, fs::path tree) {
  spawn([tree = std::move(tree)] {
    std::error_code ec;
    fs::remove_all(tree, ec);
  });
}

// Takes the list whole or not at all: ["node", 5] gives nothing, because a partial list would make
// the missing names look like entries the update created. An empty array is valid and gives an
// empty list.
std::optional<std::vector<std::string>> parse_pending_entries(std::string_view text) {
  if (!base::is_valid_utf8(text)) return std::nullopt;
  auto doc = base::parse_json_strict(base::trim(text));
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("previous_entries");
  if (it == doc->end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& item : *it) {
    if (!item.is_string()) return std::nullopt;
    names.push_back(item.get<std::string>());
  }
  return names;
}

void cleanup_stale_stage(const fs::path& studio, const base::TaskSpawner& spawn) {
  const fs::path stage = studio / ".update-stage";
  std::error_code ec;
  // Looks at the entry itself, not its target, so a link to nothing is moved away as well.
  if (!fs::exists(fs::symlink_status(stage, ec))) return;
  const fs::path quarantine = quarantine_path(studio, "stage");
  fs::rename(stage, quarantine, ec);
  remove_tree_in_background(spawn, ec ? stage : quarantine);
}

namespace {

// The pid text of a process record's name, or nothing when the name is no process record.
std::optional<std::string_view> record_pid_text(std::string_view name) {
  constexpr std::string_view kStarting = "studio-starting-";
  constexpr std::string_view kMarker = ".marker";
  constexpr std::string_view kStudio = "studio-";
  constexpr std::string_view kPid = ".pid";
  // 23 is the length of prefix and suffix together, so the remaining length cannot fall below
  // zero. At exactly 23 the pid text is empty, which the caller skips.
  if (name.size() >= 23 && name.starts_with(kStarting) && name.ends_with(kMarker)) {
    return name.substr(kStarting.size(), name.size() - kStarting.size() - kMarker.size());
  }
  if (name.size() >= 11 && name.starts_with(kStudio) && name.ends_with(kPid)) {
    std::string_view text = name.substr(kStudio.size(), name.size() - kStudio.size() - kPid.size());
    // Anything after a dash is cut off: studio-4711-8888.pid yields 4711. Without a dash the whole
    // text is kept.
    return text.substr(0, text.find('-'));
  }
  return std::nullopt;
}

}  // namespace

// Collects process ids from the record files in the studio folder and from the studio's own pid,
// then examines those still alive. A folder that cannot be listed leaves only the latter source.
bool runtime_in_use(const fs::path& studio) {
  if (auto executable = process::find_managed_executable(studio)) {
    if (!process::find_processes_using_managed_env(*executable)) return true;
  }
  const auto interpreters = process_identity::managed_interpreter_paths(studio);
  std::set<std::uint32_t> seen;
  std::vector<std::uint32_t> candidates;
  std::error_code ec;
  fs::directory_iterator it(studio, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string name = it->path().filename().string();
      if (!base::is_valid_utf8(name)) continue;
      auto pid_text = record_pid_text(name);
      if (!pid_text || pid_text->empty()) continue;
      auto pid = process_identity::parse_pid_text(*pid_text);
      if (!pid) continue;
      // Noted before the start time is compared. If the record proves outdated, the same number
      // from the studio's pid below is then not taken up again.
      seen.insert(*pid);
      auto recorded = process_identity::read_process_record(it->path());
      auto live = platform::process_start_time(static_cast<platform::ProcessId>(*pid));
      // A recorded start time more than a second away from the live one is another process.
      if (process_identity::identity_matches(recorded, live.has_value(), live.value_or(0), std::nullopt)) {
        candidates.push_back(*pid);
      }
    }
  }
  if (auto pid = process_identity::read_studio_pid(studio); pid && !seen.contains(*pid)) candidates.push_back(*pid);
  // On Unix, 0 names no single process and 1 is the init process.
  std::erase_if(candidates, [](std::uint32_t pid) { return pid <= 1; });
  std::sort(candidates.begin(), candidates.end());
  // Several records may name one process; unique() drops only neighbours, hence the sort before
  // it.
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  for (auto pid : candidates) {
    auto id = static_cast<platform::ProcessId>(pid);
    if (!platform::pid_alive(id)) continue;
    // Anything but a process running elsewhere counts: one that cannot be inspected included.
    if (process_identity::process_runs_managed_interpreter(id, studio, interpreters) !=
        process_identity::InterpreterCheck::Foreign) {
      return true;
    }
  }
  return false;
}

base::Status recover_staged_update(const fs::path& studio, bool in_use, const base::TaskSpawner& spawn,
                                   const EntryMover& move) {
  const fs::path prev = studio / ".update-prev";
  std::error_code ec;
  // Tested first, so a confirmed update is not undone even if PENDING.json is still there. This
  // case and the next touch only the backup, which is why neither asks whether the runtime is in
  // use.
  if (is_regular(prev / "CONFIRMED.json")) {
    const fs::path quarantine = quarantine_path(studio, "confirmed");
    fs::rename(prev, quarantine, ec);
    if (ec) {
      log::warn(kLogTarget, "[staged-update] could not quarantine the confirmed backup, leaving it for the next launch");
    } else {
      remove_tree_in_background(spawn, quarantine);
    }
    return {};
  }
  if (is_regular(prev / "ROLLED_BACK.json")) {
    // A rolled-back backup can be as large as a whole runtime: start-up does not wait for it.
    quarantine_and_delete(studio, prev, "rolled-back", spawn);
    return {};
  }
  auto pending = read_pending(prev / "PENDING.json");
  bool any_backup = false;
  for (const auto& entry : kRuntimeEntries) any_backup = any_backup || exists_followed(prev / entry.name);
  // A readable list is enough to go on, even an empty one; so is a single backup without a list.
  // With neither, there is nothing to restore and a leftover folder is removed.
  if (!pending && !any_backup) {
    if (fs::is_directory(prev, ec)) fs::remove_all(prev, ec);
    return {};
  }
  // Nothing has been moved yet, so a later call finds the same state and can decide then. Success
  // is returned, as waiting is no error.
  if (in_use) {
    log::info(kLogTarget, "[staged-update] runtime still in use, deferring the rollback decision");
    return {};
  }
  return restore(studio, prev, pending, spawn, move);
}

}  // namespace rorer_edazuri::staged_update
