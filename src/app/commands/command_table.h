#pragma once
// The complete command interface between the front end and the shell: every command's name, mode,
// keyed arguments (in the order they are taken) and the caller check its body starts with.
//
// Each subsystem wires its bodies into the table in command_table.cpp; a command whose body is not
// built yet still takes its arguments, so argument errors are exact, and then answers that it is
// not available in this build.

#include <string>
#include <vector>

#include "host/command_router.h"

namespace rorer_edazuri::commands {

enum class ArgType { string, boolean, port, count, number, string_list, view_bounds, view_bounds_list, object, accelerators };

struct ArgSpec {
  const char* key;
  ArgType type;
  bool optional = false;
};

// The second check of the caller some bodies start with (after their arguments were taken).
enum class CallerCheck {
  none,
  native_path,   // "Native path commands are only available to the main window."
  browser_view,  // "not allowed from this webview"
};

struct CommandSpec {
  std::string name;
  host::CommandMode mode;
  std::vector<ArgSpec> args;
  CallerCheck check = CallerCheck::none;
  host::CommandBody body;  // runs after the arguments and the caller check passed
};

const std::vector<CommandSpec>& command_table();

// "The command {name} is not available in this build."
std::string not_available(std::string_view name);

// Takes every declared argument in order; the first failure is the answer.
base::Status take_declared_args(const CommandSpec& spec, const host::CommandContext& context);

// Registers every command of the table, each wrapped with its argument taking and caller check.
base::Status register_commands(host::CommandRouter& router);

}  // namespace rorer_edazuri::commands
