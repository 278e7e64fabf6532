#pragma once
// The contract of the application's commands: for every command its name, its mode, the keyed
// arguments a page sends (their types, in the order they are taken) or the raw request instead,
// and the rule of who may call it. The application checks every call against it before any body
// runs, so no way of adding a body can lose the rule. The application makes it from its commands'
// declarations (host/command_declaration.h), and the build writes it out as JSON for the front end.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "host/ipc.h"

namespace rorer_edazuri::host {

// `blocking` is asynchronous for the page; only the thread the body runs on differs: a body that
// waits (on a lock, a child process, a dialog) runs on the blocking pool, so a handful of them
// cannot take every thread of the runtime's fixed set and hold up the quick commands behind them.
enum class CommandMode { sync, async, blocking };

enum class ArgType {
  string,
  boolean,
  port,              // an integer 0 to 65535
  count,             // a non-negative integer
  number,            // a 64-bit floating-point number
  string_list,
  view_bounds,       // ViewBounds
  view_bounds_list,
  object,            // any JSON object, taken as it came
  accelerators,      // AcceleratorMap
};

struct ArgSpec {
  std::string key;
  ArgType type;
  bool optional = false;  // absent and null both leave it unset
  // The type the front end sends, where it is narrower than the type's own (a union of fixed
  // texts, say); empty for the type's own. It changes nothing in how the shell reads the argument.
  std::string front_end_type = {};
};

// Who may call a command.
enum class CallerRule {
  // Webview "main" in window "main", from the top frame of a page of the app origin.
  main_app_page,
};

struct CommandSpec {
  std::string name;
  CommandMode mode = CommandMode::sync;
  std::vector<ArgSpec> args;
  bool takes_request = false;  // reads the raw body and the headers instead of keyed arguments
  CallerRule caller = CallerRule::main_app_page;
};

class CommandContract {
 public:
  // No commands: every name is unknown, and refused to any caller but the main app page.
  CommandContract() = default;
  // Refuses a name listed twice and a request command that also declares keyed arguments.
  static base::Result<CommandContract> make(std::vector<CommandSpec> specs);

  const CommandSpec* find(std::string_view name) const;
  const std::vector<CommandSpec>& specs() const { return specs_; }
  // The rule a call of `name` meets: its command's, or for a name outside the contract the rule
  // of the main app page, so that other callers learn nothing about which names exist.
  CallerRule rule_for(std::string_view name) const;

 private:
  std::vector<CommandSpec> specs_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

bool caller_admitted(CallerRule rule, const CallerInfo& caller);
// The answer to a caller the rule refuses.
std::string caller_refusal(CallerRule rule);

// Takes every declared argument in order; the first failure is the answer.
base::Status take_declared_args(const CommandSpec& spec, const IpcCall& call);

// The names the JSON form uses: "sync" or "async", "string", "port", …, "main-app-page".
std::string_view mode_name(CommandMode mode);
std::string_view arg_type_name(ArgType type);
std::string_view caller_rule_name(CallerRule rule);

// The contract as the front end reads it, with the plugin commands the main page is granted:
//   {"commands": [{"name", "mode", "blocking", "args": [{"key", "type", "optional"}], "request",
//                  "caller"}, …],
//    "grantedPluginCommands": ["plugin:app|version", …]}
base::OrderedJson contract_json(const CommandContract& contract, const std::vector<std::string>& granted_plugin_commands);

}  // namespace rorer_edazuri::host
