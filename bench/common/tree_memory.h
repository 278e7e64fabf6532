#pragma once
// The memory a process tree holds.

namespace rorer_edazuri::bench {

// The proportional set size, in KiB, of `root` and its descendants now: the sum of each
// process's "Pss" in /proc/<pid>/smaps_rollup, so that a page the tree's processes share is
// counted once across them.
long tree_pss_kib(int root);

}  // namespace rorer_edazuri::bench
