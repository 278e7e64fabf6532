/*
 * Takes a call through to its answer. dispatch settles who may call and whether the name exists,
 * then runs the body inline or moves the call into a task; both ways end in run_command, which
 * takes the arguments, runs the body under a guard and passes one result to answer_with. The
 * contract and the bodies are immutable once made and shared by pointer, so tasks can go on
 * reading them after the router is replaced.
 */
#include "host/command_router.h"

#include <fmt/format.h>

#include "base/panic.h"

namespace rorer_edazuri::host {

void answer_with(const Responder& responder, CommandResult result) {
  if (!result) {
    responder.reject(result.error());
    return;
  }
  std::visit(
      [&](auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, base::Json>) {
          responder.resolve(std::move(value));
        } else if constexpr (std::is_same_v<T, CommandReply::OrderedRecord>) {
          responder.send(IpcAnswer::ordered_json(value.record));
        } else if constexpr (std::is_same_v<T, CommandReply::WrittenJson>) {
          responder.send(IpcAnswer::written_json(std::move(value.text)));
        } else if constexpr (std::is_same_v<T, RawBody>) {
          responder.resolve_bytes(std::move(value.bytes));
        }
        // Deferred: the body answers itself.
      },
      result.value().value());
}

std::string not_available(std::string_view name) {
  return fmt::format("The command {} is not available in this build.", name);
}

CommandRouter::CommandRouter()
    : contract_(std::make_shared<const CommandContract>()), bodies_(std::make_shared<const CommandBodies>()) {}

base::Result<CommandRouter> CommandRouter::make(CommandContract contract, CommandBodies bodies) {
  // The check goes one way: a body without a contract entry is refused, while an entry without a
  // body is allowed and answered by run_command.
  for (const auto& [name, body] : bodies) {
    if (!contract.find(name)) {
      return base::err(fmt::format("The command {} has a body but is not in the command contract.", name));
    }
  }
  CommandRouter router;
  router.contract_ = std::make_shared<const CommandContract>(std::move(contract));
  router.bodies_ = std::make_shared<const CommandBodies>(std::move(bodies));
  return router;
}

namespace {

// Takes the declared arguments, runs the body (or answers that there is none) and answers.
void run_command(AppHandle& app, IpcCall& call, const CommandSpec& spec, const CommandBody* body) {
  CommandResult result = base::err("");
  bool completed = base::run_guarded([&] {
    // Arguments are checked even without a body, so a wrong argument is answered before the
    // missing body is. A body that reads its own record is left to do so, which keeps them from
    // being taken twice.
    if (!body || !body->reads_own_args()) {
      if (auto taken = take_declared_args(spec, call); !taken) {
        result = std::move(taken).take_error();
        return;
      }
    }
    if (!body) {
      result = base::err(not_available(spec.name));
      return;
    }
    CommandContext context(app, call);
    result = (*body)(context);
  });
  // A body cut short has left no usable result, so whatever is there is replaced with a text
  // naming the command.
  if (!completed) result = base::err(fmt::format("The command {} failed unexpectedly.", call.name));
  answer_with(call.responder, std::move(result));
}

}  // namespace

void CommandRouter::dispatch(AppHandle& app, IpcCall call) const {
  auto rule = contract_->rule_for(call.name);
  if (!caller_admitted(rule, call.caller)) {
    call.responder.reject(caller_refusal(rule));
    return;
  }
  const CommandSpec* spec = contract_->find(call.name);
  if (!spec) {
    call.responder.reject(fmt::format("Command {} not found", call.name));
    return;
  }
  auto found = bodies_->find(spec->name);
  const CommandBody* body = found == bodies_->end() ? nullptr : &found->second;
  if (spec->mode == CommandMode::sync) {
    run_command(app, call, *spec, body);
    return;
  }
  // The task owns the whole call and keeps the contract and the bodies alive; dispatch returns at
  // once and the task answers when done.
  auto task = [&app, contract = contract_, bodies = bodies_, spec, body, call = std::move(call)]() mutable {
    run_command(app, call, *spec, body);
  };
  // The task holds app by reference and the spec and body as plain pointers. The captured shared
  // pointers keep the latter two valid, but app must outlive the task.
  if (spec->mode == CommandMode::blocking) {
    app.spawn_blocking(std::move(task));
  } else {
    app.spawn_task(std::move(task));
  }
}

}  // namespace rorer_edazuri::host
