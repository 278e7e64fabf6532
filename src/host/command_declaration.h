#pragma once
// One declaration per command, written beside its body: the name, the mode, the typed record of
// its keyed arguments and the body itself. Everything else about a command is derived from it:
// the row of the command contract (host/command_contract.h) the door checks callers against, the
// JSON the front end checks its calls against, and the front end's command types.
//
// An argument record is a plain struct whose static fields() lists its keyed arguments in the
// order they are taken; a member's type says the argument's type, and std::optional<T> makes it
// optional (absent and null both leave it unset):
//
//   struct PortArgs {
//     std::uint16_t port = 0;
//     static constexpr auto fields() { return std::tuple{host::arg("port", &PortArgs::port)}; }
//   };
//   CommandResult check_health(CommandContext& context, const PortArgs& args);
//
//   host::command("check_health", CommandMode::async, check_health).answers("boolean")
//
// The record is read once, when the call arrives, with the contract's own error texts
// (host/command_args.h); the body gets it whole. A third argument of host::arg is the type the
// front end sends when it is narrower than the wire type (a union of fixed texts, say); answers()
// names the type of the body's answer as the front end reads it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.h"
#include "host/command_args.h"
#include "host/command_contract.h"
#include "host/command_router.h"

namespace rorer_edazuri::host {

namespace detail {

template <class T>
struct OptionalOf {
  using type = T;
  static constexpr bool optional = false;
};
template <class T>
struct OptionalOf<std::optional<T>> {
  using type = T;
  static constexpr bool optional = true;
};

template <class T>
constexpr ArgType arg_type_of() {
  if constexpr (std::is_same_v<T, std::string>) return ArgType::string;
  else if constexpr (std::is_same_v<T, bool>) return ArgType::boolean;
  else if constexpr (std::is_same_v<T, std::uint16_t>) return ArgType::port;
  else if constexpr (std::is_same_v<T, std::uint64_t>) return ArgType::count;
  else if constexpr (std::is_same_v<T, double>) return ArgType::number;
  else if constexpr (std::is_same_v<T, std::vector<std::string>>) return ArgType::string_list;
  else if constexpr (std::is_same_v<T, ViewBounds>) return ArgType::view_bounds;
  else if constexpr (std::is_same_v<T, std::vector<ViewBounds>>) return ArgType::view_bounds_list;
  else if constexpr (std::is_same_v<T, base::Json>) return ArgType::object;
  else if constexpr (std::is_same_v<T, AcceleratorMap>) return ArgType::accelerators;
  else static_assert(sizeof(T) == 0, "an argument record member has a type the contract cannot name");
}

}  // namespace detail

// The type an argument travels as. A subsystem's own argument type (an enumeration sent as its
// name, a record sent as an object) names it in its reader: `using Wire = std::string;`. The
// argument is checked as that type first, with the contract's texts, and then read as itself.
template <class T>
struct WireOf {
  using type = T;
};
template <class T>
  requires requires { typename ArgReader<T>::Wire; }
struct WireOf<T> {
  using type = typename ArgReader<T>::Wire;
};

// One keyed argument of a record: its key and the member it fills.
template <class Record, class Member>
struct ArgField {
  const char* key;
  Member Record::*member;
  const char* front_end_type = nullptr;  // null: the wire type's own

  using Value = typename detail::OptionalOf<Member>::type;
  using Wire = typename WireOf<Value>::type;
  static constexpr bool optional = detail::OptionalOf<Member>::optional;
  static constexpr bool own_type = !std::is_same_v<Wire, Value>;

  ArgSpec spec() const {
    ArgSpec made{key, detail::arg_type_of<Wire>(), optional};
    if (front_end_type) made.front_end_type = front_end_type;
    return made;
  }

  // Takes the argument as its wire type, and keeps it when that is its type; false with the
  // contract's text in `error` when it cannot.
  bool take_wire(const CommandArgs& args, Record& record, std::string& error) const {
    return take<Wire>(args, record, error, !own_type);
  }
  // Reads an argument of a type of its own, once every argument passed as its wire type.
  bool take_own(const CommandArgs& args, Record& record, std::string& error) const {
    if constexpr (own_type) return take<Value>(args, record, error, true);
    return true;
  }

 private:
  template <class T>
  bool take(const CommandArgs& args, Record& record, std::string& error, bool keep) const {
    auto value = [&] {
      if constexpr (optional) return args.optional<T>(key);
      else return args.required<T>(key);
    }();
    if (!value) return error = std::move(value).take_error().message, false;
    if constexpr (std::is_same_v<T, Value>) {
      if (keep) record.*member = std::move(value).value();
    }
    return true;
  }
};

template <class Record, class Member>
constexpr ArgField<Record, Member> arg(const char* key, Member Record::*member, const char* front_end_type = nullptr) {
  return {key, member, front_end_type};
}

// The record's arguments in the order they are taken.
template <class Record>
std::vector<ArgSpec> arg_specs() {
  return std::apply([](const auto&... field) { return std::vector<ArgSpec>{field.spec()...}; }, Record::fields());
}

// Reads the whole record; the first argument that fails is the answer.
template <class Record>
base::Result<Record> read_args(const IpcCall& call) {
  CommandArgs args(call);
  Record record{};
  std::string error;
  // Every argument as it travels first, so the first wrong one answers whatever its own type.
  bool read = std::apply(
      [&](const auto&... field) {
        return (field.take_wire(args, record, error) && ...) && (field.take_own(args, record, error) && ...);
      },
      Record::fields());
  if (!read) return base::err(std::move(error));
  return record;
}

// A command as the application declares it.
struct CommandDeclaration {
  CommandSpec spec;
  CommandBody body;
  std::string answer = "unknown";  // the answer's type as the front end reads it

  CommandDeclaration answers(std::string type) && {
    answer = std::move(type);
    return std::move(*this);
  }
};

// A command without keyed arguments.
CommandDeclaration command(std::string name, CommandMode mode, CommandResult (*body)(CommandContext&));
// The same, for a body made at run time (a fixed answer, say).
CommandDeclaration command(std::string name, CommandMode mode, CommandBody body);

namespace detail {

// Wraps `body` so that the call's record is read, with the contract's texts, before it runs.
template <class Record, class Body>
CommandDeclaration reading_record(std::string name, CommandMode mode, Body body) {
  CommandSpec spec{std::move(name), mode, arg_specs<Record>()};
  return {std::move(spec), CommandBody::reading_own_args([body = std::move(body)](CommandContext& context) -> CommandResult {
            auto record = read_args<Record>(context.call());
            if (!record) return std::move(record).take_error();
            return body(context, *record);
          })};
}

}  // namespace detail

// A command with keyed arguments, read into its record before the body runs.
template <class Record>
CommandDeclaration command(std::string name, CommandMode mode,
                           CommandResult (*body)(CommandContext&, const Record&)) {
  return detail::reading_record<Record>(std::move(name), mode, body);
}

// A command whose keyed arguments are checked as declared but whose body does not need them (a
// fixed answer of this platform, say): command<Record>(name, mode, body).
template <class Record>
CommandDeclaration command(std::string name, CommandMode mode, CommandBody body) {
  return detail::reading_record<Record>(std::move(name), mode,
                                        [body = std::move(body)](CommandContext& context, const Record&) {
                                          return body(context);
                                        });
}

// A command that reads the raw body and the headers of its request instead of keyed arguments.
CommandDeclaration request_command(std::string name, CommandMode mode, CommandResult (*body)(CommandContext&));

using CommandDeclarations = std::vector<CommandDeclaration>;

// What a list of declarations names, for `using namespace host::declaring;` at its top.
namespace declaring {
using host::command;
using host::request_command;
inline constexpr CommandMode kSync = CommandMode::sync;
inline constexpr CommandMode kAsync = CommandMode::async;
inline constexpr CommandMode kBlocking = CommandMode::blocking;
}  // namespace declaring

// Appends `more` to `into`, in order.
void append(CommandDeclarations& into, CommandDeclarations more);

// The contract the declarations make; refuses a name declared twice.
base::Result<CommandContract> contract_of(const CommandDeclarations& declarations);
// The bodies the declarations attach, by name.
CommandBodies bodies_of(const CommandDeclarations& declarations);

// The front end's command types: a TypeScript module that imports the answer types it names from
// `answers_module` and exports
//   interface ShellCommands { name: [arguments, answer, "sync" | "async"]; … }  (keyed commands)
//   type RawCommandName = "name" | …;                                         (raw-request commands)
std::string front_end_commands_module(const CommandDeclarations& declarations, std::string_view answers_module);

}  // namespace rorer_edazuri::host
