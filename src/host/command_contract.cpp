/*
 * Holds the table of declared commands and checks calls against it. make() validates the
 * declarations and builds a name index; rule_for() and caller_admitted() then settle who may call,
 * and take_declared_args() tests the arguments through the same readers as CommandArgs.
 * contract_json() writes the same table out as a document, using the name functions for its enum
 * values. A new enumerator in ArgType or CallerRule therefore needs a case in each switch over it
 * here.
 */
#include "host/command_contract.h"

#include <fmt/format.h>

#include "host/app.h"
#include "host/command_args.h"

namespace rorer_edazuri::host {

base::Result<CommandContract> CommandContract::make(std::vector<CommandSpec> specs) {
  CommandContract contract;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const auto& spec = specs[i];
    // The index stores positions, not pointers, so it stays right when the list is moved into the
    // contract below and when the contract itself is moved or copied.
    if (!contract.index_.emplace(spec.name, i).second) {
      return base::err(fmt::format("The command {} is listed twice in the command contract.", spec.name));
    }
    if (spec.takes_request && !spec.args.empty()) {
      return base::err(fmt::format("The command {} takes the raw request and cannot take keyed arguments too.",
                                   spec.name));
    }
  }
  // Moved only after the loop, since the loop still reads the names from specs.
  contract.specs_ = std::move(specs);
  return contract;
}

// Returns null for an unknown name. The pointer leads into the contract's own list and is valid
// only as long as that contract.
const CommandSpec* CommandContract::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &specs_[it->second];
}

CallerRule CommandContract::rule_for(std::string_view name) const {
  const auto* spec = find(name);
  return spec ? spec->caller : CallerRule::main_app_page;
}

bool caller_admitted(CallerRule rule, const CallerInfo& caller) {
  switch (rule) {
    case CallerRule::main_app_page:
      // Besides the labels, the call must come from the top frame of the application's own page:
      // a foreign page or an iframe shown in the main webview gets no command.
      return caller.webview_label == "main" && caller.window_label == "main" && caller.top_frame &&
             caller.origin == kAppOrigin;
  }
  // A rule value without a case above admits nobody.
  return false;
}

std::string caller_refusal(CallerRule rule) {
  switch (rule) {
    case CallerRule::main_app_page:
      return "Vozev commands are only available to the main webview";
  }
  return "This caller may not use the command.";
}

namespace {

// Reads the argument only to learn whether it is acceptable: the converted value is dropped and
// just the error is passed on.
template <class T>
base::Status take(const CommandArgs& args, const ArgSpec& spec) {
  if (spec.optional) {
    auto value = args.optional<T>(spec.key);
    return value ? base::Status{} : base::Status{std::move(value).take_error()};
  }
  auto value = args.required<T>(spec.key);
  return value ? base::Status{} : base::Status{std::move(value).take_error()};
}

// Ties each declared type to the C++ type whose reader checks it. An ArgType without a case would
// reach the final return and count as accepted, so extend this switch together with the enum.
base::Status take_one(const CommandArgs& args, const ArgSpec& spec) {
  switch (spec.type) {
    case ArgType::string:
      return take<std::string>(args, spec);
    case ArgType::boolean:
      return take<bool>(args, spec);
    case ArgType::port:
      return take<std::uint16_t>(args, spec);
    case ArgType::count:
      return take<std::uint64_t>(args, spec);
    case ArgType::number:
      return take<double>(args, spec);
    case ArgType::string_list:
      return take<std::vector<std::string>>(args, spec);
    case ArgType::view_bounds:
      return take<ViewBounds>(args, spec);
    case ArgType::view_bounds_list:
      return take<std::vector<ViewBounds>>(args, spec);
    case ArgType::object:
      return take<base::Json>(args, spec);
    case ArgType::accelerators:
      return take<AcceleratorMap>(args, spec);
  }
  return {};
}

}  // namespace

// For a command declaring a port under "port", a payload of {"port": 70000} ends with "invalid
// args `port` for command ..." followed by the invalid value text, and later arguments are not
// looked at. A command that takes the raw request has no declared arguments, which make() ensures,
// so the loop is empty and a bytes payload passes.
base::Status take_declared_args(const CommandSpec& spec, const IpcCall& call) {
  CommandArgs args(call);
  for (const auto& arg : spec.args) {
    if (auto status = take_one(args, arg); !status) return status;
  }
  return {};
}

// A blocking command is named "async" too; contract_json() tells the two apart with its separate
// "blocking" flag.
std::string_view mode_name(CommandMode mode) { return mode == CommandMode::sync ? "sync" : "async"; }

std::string_view arg_type_name(ArgType type) {
  switch (type) {
    case ArgType::string:
      return "string";
    case ArgType::boolean:
      return "boolean";
    case ArgType::port:
      return "port";
    case ArgType::count:
      return "count";
    case ArgType::number:
      return "number";
    case ArgType::string_list:
      return "string[]";
    case ArgType::view_bounds:
      return "ViewBounds";
    case ArgType::view_bounds_list:
      return "ViewBounds[]";
    case ArgType::object:
      return "object";
    case ArgType::accelerators:
      return "accelerators";
  }
  return "unknown";
}

std::string_view caller_rule_name(CallerRule rule) {
  switch (rule) {
    case CallerRule::main_app_page:
      return "main-app-page";
  }
  return "unknown";
}

// Uses ordered JSON so that keys come out in the order they are set here, and commands and
// arguments in declaration order. The same contract thus gives the same text each time. An
// argument's front_end_type is not part of the output.
base::OrderedJson contract_json(const CommandContract& contract, const std::vector<std::string>& granted_plugin_commands) {
  base::OrderedJson commands = base::OrderedJson::array();
  for (const auto& spec : contract.specs()) {
    base::OrderedJson args = base::OrderedJson::array();
    for (const auto& arg : spec.args) {
      base::OrderedJson entry;
      entry["key"] = arg.key;
      entry["type"] = arg_type_name(arg.type);
      entry["optional"] = arg.optional;
      args.push_back(std::move(entry));
    }
    base::OrderedJson entry;
    entry["name"] = spec.name;
    entry["mode"] = mode_name(spec.mode);
    entry["blocking"] = spec.mode == CommandMode::blocking;
    entry["args"] = std::move(args);
    entry["request"] = spec.takes_request;
    entry["caller"] = caller_rule_name(spec.caller);
    commands.push_back(std::move(entry));
  }
  base::OrderedJson document;
  document["commands"] = std::move(commands);
  // The granted names are copied as given, without sorting or removing duplicates; an empty list
  // becomes an empty array.
  document["grantedPluginCommands"] = granted_plugin_commands;
  return document;
}

}  // namespace rorer_edazuri::host
