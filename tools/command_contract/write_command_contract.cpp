// Writes what the front end knows of the shell's commands, from their declarations: the command
// contract as JSON (every command with its mode, its arguments and its caller rule, and the plugin
// commands the main page is granted), and the TypeScript types of the commands (their arguments,
// answers and modes) and of the browser tabs' event. The front end keeps copies of both; a test
// fails when a copy is stale.
//
//   write_command_contract <output.json> <output.ts>

#include <cstdio>
#include <string>

#include "app/browser/browser_events.h"
#include "app/commands/command_table.h"
#include "app/context/permissions.h"
#include "base/fs.h"
#include "base/json.h"

namespace {

bool write(const char* path, const std::string& text) {
  if (auto written = rorer_edazuri::base::atomic_write(path, text); !written) {
    std::fprintf(stderr, "write_command_contract: %s\n", written.error().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace rorer_edazuri;
  if (argc != 3) {
    std::fprintf(stderr, "usage: write_command_contract <output.json> <output.ts>\n");
    return 2;
  }
  auto declarations = commands::command_declarations();
  auto contract = host::contract_of(declarations);
  if (!contract) {
    std::fprintf(stderr, "write_command_contract: %s\n", contract.error().c_str());
    return 1;
  }
  auto document = host::contract_json(*contract, context::granted_commands());
  if (!write(argv[1], base::dump_json_pretty(document) + "\n")) return 1;
  auto types = host::front_end_commands_module(declarations, "./shell-types");
  types += "\n// The browser tabs' event, written from its records in the shell's browser module.\n";
  types += browser_webview::front_end_event_type();
  if (!write(argv[2], types)) return 1;
  return 0;
}
