#include "common/tree_memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/process.h"

namespace rorer_edazuri::bench {

namespace {

std::vector<platform::ProcessId> tree_of(int root) {
  auto tree = platform::process_descendants(root);
  tree.push_back(root);
  return tree;
}

struct Range {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// The address ranges of a process's mappings that have resident pages (smaps' "Rss"): WebKit
// reserves tens of gigabytes it never touches, and reading their page entries would take long.
std::vector<Range> resident_ranges(platform::ProcessId pid) {
  std::vector<Range> ranges;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  Range current;
  while (std::getline(smaps, line)) {
    std::uint64_t start = 0, end = 0;
    long kib = 0;
    if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64 " ", &start, &end) == 2 && line.find('-') < line.find(' ')) {
      current = {start, end};
    } else if (std::sscanf(line.c_str(), "Rss: %ld kB", &kib) == 1 && kib > 0) {
      ranges.push_back(current);
    }
  }
  return ranges;
}

}  // namespace

long tree_pss_kib(int root) {
  long total = 0;
  for (auto pid : tree_of(root)) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line)) {
      if (line.rfind("Pss:", 0) == 0) {
        total += std::stol(line.substr(4));
        break;
      }
    }
  }
  return total;
}

std::optional<long> tree_resident_once_kib(int root) {
  constexpr std::uint64_t kPresent = 1ULL << 63;
  constexpr std::uint64_t kFrameMask = (1ULL << 55) - 1;
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  std::unordered_set<std::uint64_t> frames;
  bool frames_visible = false;
  for (auto pid : tree_of(root)) {
    const int pagemap = ::open(("/proc/" + std::to_string(pid) + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    if (pagemap < 0) continue;
    std::vector<std::uint64_t> entries;
    for (const auto& range : resident_ranges(pid)) {
      entries.resize((range.end - range.start) / page);
      const auto offset = static_cast<off_t>(range.start / page * sizeof(std::uint64_t));
      const ssize_t got = ::pread(pagemap, entries.data(), entries.size() * sizeof(std::uint64_t), offset);
      if (got <= 0) continue;
      for (std::size_t i = 0; i < static_cast<std::size_t>(got) / sizeof(std::uint64_t); ++i) {
        if (!(entries[i] & kPresent)) continue;
        const std::uint64_t frame = entries[i] & kFrameMask;
        // Without the capability the kernel shows present pages with frame 0.
        if (frame != 0) frames_visible = true;
        frames.insert(frame);
      }
    }
    ::close(pagemap);
  }
  if (!frames_visible) return std::nullopt;
  return static_cast<long>(frames.size() * page / 1024);
}

}  // namespace rorer_edazuri::bench
