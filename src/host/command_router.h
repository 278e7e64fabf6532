#pragma once
// The door of the application's commands. Every call of a name without the "plugin:" prefix
// meets, in this order: the caller rule of the command contract (a refused caller learns nothing
// more, not even whether the name exists); the whole-name match, byte for byte; the command's
// mode; its declared arguments, taken in order with the first failure as the answer; and then the
// body the application attached. Synchronous bodies run on the main thread and answer before
// dispatch returns; asynchronous ones run as tasks on the shared runtime, and blocking ones on
// the blocking pool, and answer when they finish. A command of the contract without a body takes
// its arguments and answers that it is not available in this build.
//
// A body takes its parameters through the CommandContext (managed states, the caller, the call)
// and, when it is declared (host/command_declaration.h), its typed argument record, read once. It
// returns its answer: a JSON value, bytes, an error text, or Deferred when it has handed the
// responder to work of its own (for example a dialog on the blocking pool).

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/result.h"
#include "host/app_handle.h"
#include "host/command_args.h"
#include "host/command_contract.h"
#include "host/ipc.h"

namespace rorer_edazuri::host {

struct Deferred {};

// What a body answers on success.
class CommandReply {
 public:
  CommandReply(base::Json value) : value_(std::move(value)) {}  // NOLINT: every JSON value is a reply
  CommandReply(RawBody bytes) : value_(std::move(bytes)) {}     // NOLINT
  CommandReply(Deferred) : value_(Deferred{}) {}                // NOLINT
  // A record whose keys must reach the page in the order they were written.
  static CommandReply ordered(base::OrderedJson record) { return CommandReply(OrderedRecord{std::move(record)}); }
  // A record already written as JSON text, handed on as it is (for answers too large to copy).
  static CommandReply written(std::string json_text) { return CommandReply(WrittenJson{std::move(json_text)}); }

  struct OrderedRecord {
    base::OrderedJson record;
  };
  struct WrittenJson {
    std::string text;
  };
  using Value = std::variant<base::Json, OrderedRecord, WrittenJson, RawBody, Deferred>;
  const Value& value() const { return value_; }
  Value& value() { return value_; }

 private:
  explicit CommandReply(OrderedRecord record) : value_(std::move(record)) {}
  explicit CommandReply(WrittenJson text) : value_(std::move(text)) {}
  Value value_;
};

using CommandResult = base::Result<CommandReply>;

// Success answers, spelled out where a bare JSON value would need two conversions.
inline CommandResult reply(base::Json value) { return CommandReply(std::move(value)); }
inline CommandResult reply_ordered(base::OrderedJson record) { return CommandReply::ordered(std::move(record)); }
inline CommandResult reply_json_text(std::string text) { return CommandReply::written(std::move(text)); }
inline CommandResult reply_bytes(std::string bytes) { return CommandReply(RawBody{std::move(bytes)}); }
inline CommandResult deferred() { return CommandReply(Deferred{}); }
// Null when `status` succeeded, its error text otherwise.
inline CommandResult reply_status(base::Status status) {
  if (!status) return std::move(status).take_error();
  return reply(nullptr);
}

class CommandContext {
 public:
  CommandContext(AppHandle& app, IpcCall& call) : app_(app), call_(call) {}
  AppHandle& app() { return app_; }
  IpcCall& call() { return call_; }
  const CallerInfo& caller() const { return call_.caller; }
  const std::string& name() const { return call_.name; }
  // When the call reached the door, in the order of all calls (see IpcCall::arrival).
  std::uint64_t arrival() const { return call_.arrival; }
  // The answer channel, for a body that answers later itself (it then returns Deferred).
  Responder responder() const { return call_.responder; }

  template <class T>
  base::Result<std::shared_ptr<T>> state(std::string_view key) const {
    return take_state<T>(app_, call_.name, key);
  }

 private:
  AppHandle& app_;
  IpcCall& call_;
};

// What runs once the door admitted a call. Most bodies leave the arguments to the door, which takes
// the contract's declared ones in order before the body runs; a declared command's body reads them
// itself, once, into its typed record (host/command_declaration.h), with the same texts.
class CommandBody {
 public:
  using Function = std::function<CommandResult(CommandContext&)>;

  CommandBody() = default;
  template <class F>
    requires std::is_invocable_r_v<CommandResult, F&, CommandContext&> &&
             (!std::is_same_v<std::decay_t<F>, CommandBody>)
  CommandBody(F body) : run_(std::move(body)) {}  // NOLINT: every body function is a body

  static CommandBody reading_own_args(Function body) {
    CommandBody made(std::move(body));
    made.reads_own_args_ = true;
    return made;
  }

  CommandResult operator()(CommandContext& context) const { return run_(context); }
  explicit operator bool() const { return static_cast<bool>(run_); }
  bool reads_own_args() const { return reads_own_args_; }

 private:
  Function run_;
  bool reads_own_args_ = false;
};

// Encodes a body's result into the call's answer.
void answer_with(const Responder& responder, CommandResult result);

using CommandBodies = std::map<std::string, CommandBody, std::less<>>;

// "The command {name} is not available in this build."
std::string not_available(std::string_view name);

class CommandRouter {
 public:
  // No commands: every call is refused or answered "Command {name} not found".
  CommandRouter();
  // Refuses a body whose name the contract does not hold.
  static base::Result<CommandRouter> make(CommandContract contract, CommandBodies bodies);

  // Answers the call, or hands it to a task that will. Runs on the main thread.
  void dispatch(AppHandle& app, IpcCall call) const;

  const CommandContract& contract() const { return *contract_; }

 private:
  std::shared_ptr<const CommandContract> contract_;
  // Shared with the tasks of asynchronous calls, which may outlive a router that is replaced.
  std::shared_ptr<const CommandBodies> bodies_;
};

}  // namespace rorer_edazuri::host
