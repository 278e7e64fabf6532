#pragma once
// The application's commands: a table of names, each with its mode and body, matched whole and
// byte for byte. Synchronous bodies run on the main thread and answer before dispatch returns;
// asynchronous ones run as tasks on the shared runtime and answer when they finish. Asynchronous
// bodies that wait (on a lock, a child process, a dialog) are declared blocking and run on the
// blocking pool instead, so a handful of them cannot take every thread of the runtime's fixed set
// and hold up the quick commands behind them.
//
// A body takes its parameters through the CommandContext (typed keyed arguments, managed states,
// the caller) and returns its answer: a JSON value, bytes, an error text, or Deferred when it has
// handed the responder to work of its own (for example a dialog on the blocking pool).

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "host/app_handle.h"
#include "host/command_args.h"
#include "host/ipc.h"

namespace rorer_edazuri::host {

// `blocking` is asynchronous for the page; only the thread the body runs on differs.
enum class CommandMode { sync, async, blocking };

struct Deferred {};

// What a body answers on success.
class CommandReply {
 public:
  CommandReply(base::Json value) : value_(std::move(value)) {}  // NOLINT: every JSON value is a reply
  CommandReply(RawBody bytes) : value_(std::move(bytes)) {}     // NOLINT
  CommandReply(Deferred) : value_(Deferred{}) {}                // NOLINT
  // A record whose keys must reach the page in the order they were written.
  static CommandReply ordered(base::OrderedJson record) { return CommandReply(OrderedRecord{std::move(record)}); }

  struct OrderedRecord {
    base::OrderedJson record;
  };
  using Value = std::variant<base::Json, OrderedRecord, RawBody, Deferred>;
  const Value& value() const { return value_; }
  Value& value() { return value_; }

 private:
  explicit CommandReply(OrderedRecord record) : value_(std::move(record)) {}
  Value value_;
};

using CommandResult = base::Result<CommandReply>;

// Success answers, spelled out where a bare JSON value would need two conversions.
inline CommandResult reply(base::Json value) { return CommandReply(std::move(value)); }
inline CommandResult reply_ordered(base::OrderedJson record) { return CommandReply::ordered(std::move(record)); }
inline CommandResult reply_bytes(std::string bytes) { return CommandReply(RawBody{std::move(bytes)}); }
inline CommandResult deferred() { return CommandReply(Deferred{}); }

class CommandContext {
 public:
  CommandContext(AppHandle& app, IpcCall& call) : app_(app), call_(call), args_(call) {}
  AppHandle& app() { return app_; }
  IpcCall& call() { return call_; }
  const CallerInfo& caller() const { return call_.caller; }
  const std::string& name() const { return call_.name; }
  const CommandArgs& args() const { return args_; }
  // The answer channel, for a body that answers later itself (it then returns Deferred).
  Responder responder() const { return call_.responder; }

  template <class T>
  base::Result<T> arg(std::string_view key) const {
    return args_.required<T>(key);
  }
  template <class T>
  base::Result<std::optional<T>> optional_arg(std::string_view key) const {
    return args_.optional<T>(key);
  }
  template <class T>
  base::Result<std::shared_ptr<T>> state(std::string_view key) const {
    return take_state<T>(app_, call_.name, key);
  }

 private:
  AppHandle& app_;
  IpcCall& call_;
  CommandArgs args_;
};

using CommandBody = std::function<CommandResult(CommandContext&)>;

// Encodes a body's result into the call's answer.
void answer_with(const Responder& responder, CommandResult result);

class CommandRouter {
 public:
  // Adds a command; a name added twice is refused.
  base::Status add(std::string name, CommandMode mode, CommandBody body);

  // Runs the command `call.name` names, or returns false (and leaves the call alone) when there is
  // none. Runs on the main thread.
  bool dispatch(AppHandle& app, IpcCall& call) const;

  std::size_t size() const { return commands_.size(); }
  std::vector<std::string> names() const;
  std::optional<CommandMode> mode(std::string_view name) const;

 private:
  struct Entry {
    CommandMode mode;
    std::shared_ptr<const CommandBody> body;
  };
  std::map<std::string, Entry, std::less<>> commands_;
};

}  // namespace rorer_edazuri::host
