// Runs the call check over a source folder (src/app) with the tree's allowances, and lists what
// it refuses, one "src/app/<file>:<line>: <why>" line each.
//
//   call_check <src/app>

#include <cstdio>
#include <filesystem>

#include "structure/call_check.h"

int main(int argc, char** argv) {
  using namespace rorer_edazuri::structure;
  if (argc != 2) {
    std::fprintf(stderr, "usage: call_check <src/app folder>\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  if (!std::filesystem::is_directory(root)) {
    std::fprintf(stderr, "call_check: %s is not a folder\n", root.c_str());
    return 2;
  }
  const auto findings = check_tree(root, app_allowances());
  for (const auto& finding : findings) {
    std::printf("src/app/%s:%zu: %s\n", finding.file.c_str(), finding.line, finding.text.c_str());
  }
  if (!findings.empty()) {
    std::printf("%zu call(s) cross a boundary (listed above).\n", findings.size());
    return 1;
  }
  std::printf("Calls hold: no operating-system call, C declaration or stray Asio in src/app\n");
  return 0;
}
