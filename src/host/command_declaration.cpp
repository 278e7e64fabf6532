/*
 * Builds command declarations and derives three things from a list of them: the contract, the map
 * of bodies and a TypeScript module of command types. The derivations read the list by const
 * reference and copy what they keep, so one list can serve each in turn. For the module, a keyed
 * command's argument record is written out first, then that text and the answer type are scanned
 * for names to import.
 */
#include "host/command_declaration.h"

#include <fmt/format.h>

#include <cctype>
#include <set>

namespace rorer_edazuri::host {

CommandDeclaration command(std::string name, CommandMode mode, CommandResult (*body)(CommandContext&)) {
  // A null function pointer becomes an empty std::function here, so the body tests false and
  // bodies_of leaves it out.
  return {CommandSpec{std::move(name), mode, {}}, CommandBody(body)};
}

CommandDeclaration command(std::string name, CommandMode mode, CommandBody body) {
  return {CommandSpec{std::move(name), mode, {}}, std::move(body)};
}

CommandDeclaration request_command(std::string name, CommandMode mode, CommandResult (*body)(CommandContext&)) {
  return {CommandSpec{std::move(name), mode, {}, true}, CommandBody(body)};
}

void append(CommandDeclarations& into, CommandDeclarations more) {
  into.insert(into.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

base::Result<CommandContract> contract_of(const CommandDeclarations& declarations) {
  std::vector<CommandSpec> specs;
  specs.reserve(declarations.size());
  for (const auto& declaration : declarations) specs.push_back(declaration.spec);
  return CommandContract::make(std::move(specs));
}

CommandBodies bodies_of(const CommandDeclarations& declarations) {
  CommandBodies bodies;
  for (const auto& declaration : declarations) {
    // An unset body is skipped, so the router finds the name in the contract but no body and
    // answers that the command is not available. For a repeated name emplace keeps the first body.
    if (declaration.body) bodies.emplace(declaration.spec.name, declaration.body);
  }
  return bodies;
}

namespace {

std::string_view front_end_type(ArgType type) {
  switch (type) {
    case ArgType::port:
    case ArgType::count:
      return "number";
    case ArgType::object:
      return "Record<string, unknown>";
    case ArgType::accelerators:
      return "Record<string, string | null>";
    default:
      // The contract's names of the other types are TypeScript's own.
      return arg_type_name(type);
  }
}

std::string arguments_type(const CommandSpec& spec) {
  if (spec.args.empty()) return "undefined";
  std::string text = "{ ";
  for (std::size_t i = 0; i < spec.args.size(); ++i) {
    const auto& arg = spec.args[i];
    // A type given to host::arg wins over the one derived from the wire type. A port argument
    // followed by an optional count named size gives { port: number; size?: number | null }.
    std::string type = arg.front_end_type.empty() ? std::string(front_end_type(arg.type)) : arg.front_end_type;
    if (i > 0) text += "; ";
    // An optional argument may be left out or sent as null.
    text += arg.optional ? fmt::format("{}?: {} | null", arg.key, type) : fmt::format("{}: {}", arg.key, type);
  }
  return text + " }";
}

// The type names a text uses that the language does not define itself: those come from the
// module of the front end's shell types.
void collect_type_names(std::string_view text, std::set<std::string>& names) {
  static const std::set<std::string, std::less<>> kBuiltIn = {"ArrayBuffer", "Uint8Array", "Record", "Array",
                                                               "Promise", "Partial", "Readonly"};
  auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    // Quoted texts are literal types, not names: in "Off" | Array<PaneState> only PaneState is
    // collected, as Off is inside quotes and Array is built in.
    if (c == '"') {
      in_string = !in_string;
      ++i;
      continue;
    }
    if (!word_char(c)) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && word_char(text[end])) ++end;
    std::string word(text.substr(i, end - i));
    if (!in_string && c >= 'A' && c <= 'Z' && !kBuiltIn.contains(word)) names.insert(std::move(word));
    // Jumping past the whole word keeps a capital inside it, as in paneState, from being read as
    // the start of a name.
    i = end;
  }
}

}  // namespace

std::string front_end_commands_module(const CommandDeclarations& declarations, std::string_view types_module) {
  // The set drops repeats and sorts, so the import line does not depend on the order of the
  // declarations, while the interface members keep that order.
  std::set<std::string> imported;
  std::string members;
  std::vector<std::string> raw;
  for (const auto& declaration : declarations) {
    const auto& spec = declaration.spec;
    if (spec.takes_request) {
      raw.push_back(fmt::format("\"{}\"", spec.name));
      continue;
    }
    auto arguments = arguments_type(spec);
    collect_type_names(arguments, imported);
    collect_type_names(declaration.answer, imported);
    members += fmt::format("  {}: [{}, {}, \"{}\"];\n", spec.name, arguments, declaration.answer, mode_name(spec.mode));
  }
  std::string text =
      "// The shell's commands as the front end calls them: [arguments, answer, mode]. Written by the\n"
      "// shell's build from the declarations beside the commands' bodies; change those, not this file.\n";
  if (!imported.empty()) {
    std::string names;
    for (const auto& name : imported) names += (names.empty() ? "" : ", ") + name;
    std::string line = fmt::format("import type {{ {} }} from \"{}\";\n", names, types_module);
    // The length counts the closing newline, so an import of 99 visible characters stays on one
    // line and one of 100 is split.
    if (line.size() > 100) {
      // One name a line, as a formatter would write it.
      names.clear();
      for (const auto& name : imported) names += "  " + name + ",\n";
      line = fmt::format("import type {{\n{}}} from \"{}\";\n", names, types_module);
    }
    text += line;
  }
  text += "\nexport interface ShellCommands {\n" + members + "}\n";
  text += "\n/** Commands whose body is the raw bytes, with their parameters in headers. */\n";
  std::string names;
  for (const auto& name : raw) names += (names.empty() ? "" : " | ") + name;
  // An empty union is not valid TypeScript, so never stands for no raw commands.
  text += fmt::format("export type RawCommandName = {};\n", raw.empty() ? "never" : names);
  return text;
}

}  // namespace rorer_edazuri::host
