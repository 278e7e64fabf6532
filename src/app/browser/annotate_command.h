#pragma once
// What the front end asks of a tab's annotation layer, and of its page agent, as the commands'
// "command" argument carries it. Read strictly: a tag outside the six, a missing field, a wrong
// type or a number outside the unsigned 32-bit range refuses the call before its body runs, with
// the command layer's argument error. Members a variant does not know are ignored.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "host/command_args.h"

namespace rorer_edazuri::browser_webview {

namespace annotate {
struct Install {
  std::string code;
};
struct Start {
  std::string color;
};
struct Stop {};
struct Forget {
  std::uint32_t id = 0;
};
struct Number {
  std::vector<std::array<std::uint32_t, 2>> numbers;
};
struct Poll {};
}  // namespace annotate

// Tagged by its member "command": "install", "start", "stop", "forget", "number" or "poll".
using AnnotateCommand =
    std::variant<annotate::Install, annotate::Start, annotate::Stop, annotate::Forget, annotate::Number, annotate::Poll>;

// The agent command: `op`, any JSON object, handed to the page agent's run; `code`, the agent's
// code, absent or null for none.
struct AgentCommand {
  base::Json op;
  std::optional<std::string> code;
};

}  // namespace rorer_edazuri::browser_webview

namespace rorer_edazuri::host {

// Both are sent as objects; what they hold is read as below.
template <>
struct ArgReader<browser_webview::AnnotateCommand> {
  using Wire = base::Json;
  static base::Result<browser_webview::AnnotateCommand> read(const base::Json& value);
};
template <>
struct ArgReader<browser_webview::AgentCommand> {
  using Wire = base::Json;
  static base::Result<browser_webview::AgentCommand> read(const base::Json& value);
};

}  // namespace rorer_edazuri::host
