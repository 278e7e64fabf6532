#include "common/tree_memory.h"

#include <fstream>
#include <string>

#include "platform/process.h"

namespace rorer_edazuri::bench {

long tree_pss_kib(int root) {
  auto tree = platform::process_descendants(root);
  tree.push_back(root);
  long total = 0;
  for (auto pid : tree) {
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

}  // namespace rorer_edazuri::bench
