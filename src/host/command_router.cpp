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
        } else if constexpr (std::is_same_v<T, RawBody>) {
          responder.resolve_bytes(std::move(value.bytes));
        }
        // Deferred: the body answers itself.
      },
      result.value().value());
}

base::Status CommandRouter::add(std::string name, CommandMode mode, CommandBody body) {
  if (commands_.count(name)) return base::err(fmt::format("The command {} is registered twice.", name));
  commands_.emplace(std::move(name), Entry{mode, std::make_shared<const CommandBody>(std::move(body))});
  return {};
}

namespace {
void run_body(AppHandle& app, IpcCall& call, const CommandBody& body) {
  CommandResult result = base::err("");
  bool completed = base::run_guarded([&] {
    CommandContext context(app, call);
    result = body(context);
  });
  if (!completed) result = base::err(fmt::format("The command {} failed unexpectedly.", call.name));
  answer_with(call.responder, std::move(result));
}
}  // namespace

bool CommandRouter::dispatch(AppHandle& app, IpcCall& call) const {
  auto it = commands_.find(call.name);
  if (it == commands_.end()) return false;
  if (it->second.mode == CommandMode::sync) {
    run_body(app, call, *it->second.body);
    return true;
  }
  // The task owns the whole call; the handler returns at once and the task answers when done.
  auto task = [&app, body = it->second.body, call = std::move(call)]() mutable { run_body(app, call, *body); };
  if (it->second.mode == CommandMode::blocking) {
    app.spawn_blocking(std::move(task));
  } else {
    app.spawn_task(std::move(task));
  }
  return true;
}

std::vector<std::string> CommandRouter::names() const {
  std::vector<std::string> names;
  for (const auto& [name, entry] : commands_) names.push_back(name);
  return names;
}

std::optional<CommandMode> CommandRouter::mode(std::string_view name) const {
  auto it = commands_.find(name);
  if (it == commands_.end()) return std::nullopt;
  return it->second.mode;
}

}  // namespace rorer_edazuri::host
