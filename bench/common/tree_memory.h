#pragma once
// The memory a process tree holds, two ways.

#include <optional>

namespace rorer_edazuri::bench {

// The proportional set size, in KiB, of `root` and its descendants now: the sum of each
// process's "Pss" in /proc/<pid>/smaps_rollup. A page shared with processes outside the tree
// counts only in part, so the figure moves with whatever else the machine runs.
long tree_pss_kib(int root);

// The resident memory of `root` and its descendants with every physical page counted once, in
// KiB: the union of the page frames their /proc/<pid>/pagemap shows present. It does not depend
// on who else maps a library. Nothing when the frames cannot be read (they need CAP_SYS_ADMIN).
std::optional<long> tree_resident_once_kib(int root);

}  // namespace rorer_edazuri::bench
