// Writes the command contract as JSON: every application command with its mode, its arguments and
// its caller rule, and the plugin commands the main page is granted. The front end's command
// types are checked against this file.
//
//   write_command_contract <output.json>

#include <cstdio>

#include "app/context/permissions.h"
#include "base/fs.h"
#include "base/json.h"
#include "host/app_command_contract.h"

int main(int argc, char** argv) {
  using namespace rorer_edazuri;
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_command_contract <output.json>\n");
    return 2;
  }
  auto document = host::contract_json(host::app_command_contract(), context::granted_commands());
  if (auto written = base::atomic_write(argv[1], base::dump_json_pretty(document) + "\n"); !written) {
    std::fprintf(stderr, "write_command_contract: %s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
