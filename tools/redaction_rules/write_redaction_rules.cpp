// Writes the shell's redaction rules as the TypeScript module the window's own support report
// runs. The front end keeps a copy; a test fails when the copy is stale.
//
//   write_redaction_rules <output.ts>

#include <cstdio>

#include "app/diagnostics/redaction_rules.h"
#include "base/fs.h"

int main(int argc, char** argv) {
  using namespace rorer_edazuri;
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_redaction_rules <output.ts>\n");
    return 2;
  }
  auto module = diagnostics::redaction::front_end_rules_module();
  if (!module) {
    std::fprintf(stderr, "write_redaction_rules: %s\n", module.error().c_str());
    return 1;
  }
  if (auto written = base::atomic_write(argv[1], *module); !written) {
    std::fprintf(stderr, "write_redaction_rules: %s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
