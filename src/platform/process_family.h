#pragma once
// The families of the children this process starts. Every child started through spawn() heads a
// family: itself, its process group when it leads one, and every process that descends from it.
// Each child also carries its family's name in its environment (kFamilyVariable), which its
// descendants inherit: an orphan handed to us names the family it came from even when nothing of
// ours saw it start.
// The family outlives its head: when the head dies, its descendants are handed to us (this
// process is the children's subreaper) and stay known by their process id and start time, so a
// stop can still end them, a descendant that left the group (setsid) included.
//
// A sweep learns the members from the process table, registers each one with the job supervisor
// (so that they die with us even when we are killed), reaps members that ended after they were
// handed to us, and forgets a family once nothing of it is left; only then does its group leave
// the supervisor. A process is only ever signalled through a pidfd opened while its start time
// was checked, so a reaped process's reused id is never hit.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/time_limit.h"
#include "platform/pipe_reader.h"
#include "platform/process_id.h"

namespace rorer_edazuri::platform {

inline constexpr const char* kFamilyVariable = "RORER_EDAZURI_PROCESS_FAMILY";

// What every family name of this process starts with: its id and start time, and a dot
// ("4711-88012."). No other process, now or later, has the same.
std::string family_name_prefix();
// A fresh family name: the prefix and a number counted up ("4711-88012.3").
std::string new_family_name();
// A child just forked (before it runs its program) heads a new family of that name. Answers its
// start time (clock ticks after boot; 0 when it could not be read).
unsigned long long track_family(ProcessId root, bool own_group, const std::string& name);
// Forgets a family whose head never ran (its start failed and it was reaped at once).
void forget_family(ProcessId root);

// The living members of the family headed by `root` now (the head included while it runs); for a
// process that heads no family, the process, its group when it leads one, and its descendants.
std::vector<ProcessId> family_members(ProcessId root);
// Learns the family's members now, so that descendants that are about to lose their parent stay
// known. The stop paths call it before they stop a backend.
void remember_family(ProcessId root);

struct FamilyEnd {
  std::vector<ProcessId> signalled;
  bool all_gone = true;
};
// SIGKILLs every living member, again and again until none is left (new ones appear while a tree
// dies), and reaps the members handed to us; a head owned by a Child handle is left for its handle
// to reap. Waits at most `kFamilyEndLimit` for the members to go.
inline base::TimeLimit kFamilyEndLimit{"process family end", std::chrono::seconds(5)};
FamilyEnd end_family(ProcessId root);

// SIGKILLs the living members of the family headed by `root` that hold one of `pipes` open, and
// only those, again until none holds them; the rest of the family is left alone. Waits at most
// `kFamilyEndLimit` for them to let go.
FamilyEnd end_pipe_holders(ProcessId root, const std::vector<PipeId>& pipes);

struct SweepReport {
  int reaped = 0;
  int families = 0;  // families still known after the sweep
};
// One sweep (see the top of this file). A zombie child of ours that belongs to no family is left
// for one sweep, since a library that started it will collect it itself; one that is still there
// at the next sweep belongs to nobody and is reaped then.
SweepReport sweep_families();

// Runs sweep_families() on a thread of its own every `kFamilySweepTick`, from the first call on.
inline base::TimeLimit kFamilySweepTick{"process family sweep", std::chrono::milliseconds(500)};
void start_family_sweeper();

}  // namespace rorer_edazuri::platform
