#pragma once
// The call check: what the include check cannot see. A source of src/app that includes nothing
// forbidden can still reach the operating system: a standard header declares std::getenv and
// std::system, a library header pulls in the POSIX declarations (::getpid() then compiles), an
// `extern "C"` line declares any C function by hand, and an engine such as Asio is only a header
// away. This check reads the code itself (comments and the text of literals left out) and refuses
//   - a call of the operating system's own functions (the deny-list below), outside the files
//     allowed one;
//   - a C declaration (`extern "C"`);
//   - Asio, included or named, outside the folders allowed it.
// It reads every source of the tree, whatever its extension (.h, .hpp, .cc, .cxx, .ipp, ...).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace rorer_edazuri::structure {

// Code that may do what the check otherwise refuses: `what` is a function of the deny-list or
// "asio"; `where` a file of src/app ("backend/process.cpp") or a folder ending in "/"
// ("browser_net/"), which allows every file below it.
struct Allowance {
  std::string what;
  std::string where;
  std::string why;
};

// The allowances of this tree: the one list to change when code moves.
const std::vector<Allowance>& app_allowances();

struct Finding {
  std::string file;  // relative to the checked folder
  std::size_t line = 0;
  std::string what;  // the function, "extern \"C\"" or "asio"
  std::string text;  // why it is refused
};

// The findings in one source, `file` being its path relative to the checked folder.
std::vector<Finding> check_source(std::string_view file, std::string_view code, const std::vector<Allowance>& allowed);

// Whether the check reads `path` as a source of C or C++.
bool is_source_file(const std::filesystem::path& path);

// The findings in every source below `root` (src/app), in path order.
std::vector<Finding> check_tree(const std::filesystem::path& root, const std::vector<Allowance>& allowed);

}  // namespace rorer_edazuri::structure
