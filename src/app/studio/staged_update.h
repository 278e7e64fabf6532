#pragma once
// Recovery of a staged runtime update of the managed environment at start-up: a backup the
// environment confirmed or already rolled back is deleted, an unconfirmed one is restored unless
// the runtime is still in use, and leftovers of interrupted work are quarantined and deleted in
// the background. This system never writes the state files; it only finishes what they say.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/thread.h"

namespace rorer_edazuri::staged_update {

inline constexpr std::string_view kLogTarget = "rorer_edazuri::staged_update";
inline constexpr std::string_view kQuarantinePrefix = ".update-rollback-";

// S/.update-rollback-<label>-<pid>-<nanos>-<counter>.
std::filesystem::path quarantine_path(const std::filesystem::path& studio, std::string_view label);

// The entries of `studio` whose names are text and begin with ".update-rollback-".
std::vector<std::filesystem::path> rollback_quarantines(const std::filesystem::path& studio);

// Deletes one tree on the pool `spawn` hands work to, ignoring errors.
void remove_tree_in_background(const base::TaskSpawner& spawn, std::filesystem::path tree);

// Quarantines S/.update-stage when present and deletes it in the background.
void cleanup_stale_stage(const std::filesystem::path& studio, const base::TaskSpawner& spawn);

// Whether a process recorded in the studio's pid files and start markers still runs.
bool runtime_in_use(const std::filesystem::path& studio);

// Renames `from` to `to`; on success the move is added to `undo`, on failure the answer is
// "<from> -> <to>: <error>".
base::Status move_runtime_entry(const std::filesystem::path& from, const std::filesystem::path& to,
                                std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& undo);

// One move of a runtime entry, as move_runtime_entry makes it; tests pass one that fails.
using EntryMover = std::function<base::Status(const std::filesystem::path& from, const std::filesystem::path& to,
                                              std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& undo)>;

// Decides the fate of S/.update-prev; an error text when a restore failed (and was undone).
// Quarantined trees are deleted on the pool `spawn` hands work to.
base::Status recover_staged_update(const std::filesystem::path& studio, bool in_use, const base::TaskSpawner& spawn,
                                   const EntryMover& move = move_runtime_entry);

// The previous_entries list of a PENDING.json text (the studio updater's record of what it moved
// aside); nothing when the text is not UTF-8 JSON of that shape, which counts as no file.
std::optional<std::vector<std::string>> parse_pending_entries(std::string_view text);

}  // namespace rorer_edazuri::staged_update
