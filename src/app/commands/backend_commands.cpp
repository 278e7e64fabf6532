#include "app/commands/backend_commands.h"

#include <filesystem>

#include <fmt/format.h>

#include "app/backend/backend_client.h"
#include "app/backend/backend_stop.h"
#include "app/backend/backend_watchdog.h"
#include "app/backend/health_probe.h"
#include "app/backend/process.h"
#include "app/diagnostics/studio_dir.h"
#include "base/log.h"
#include "base/panic.h"
#include "base/text.h"
#include "platform/process_table.h"

namespace rorer_edazuri::backend_commands {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The states a start or a stop takes, in their order, as one backend context.
base::Result<process::BackendContext> backend_context(CommandContext& context) {
  auto state = context.state<BackendProcess>("state");
  if (!state) return std::move(state).take_error();
  auto shutdown = context.state<ShutdownFlag>("shutdown");
  if (!shutdown) return std::move(shutdown).take_error();
  auto diagnostics = context.state<DiagnosticsSnapshot>("diagnostics");
  if (!diagnostics) return std::move(diagnostics).take_error();
  return process::BackendContext{&context.app(), *state, *shutdown, *diagnostics};
}

CommandResult start(CommandContext& context, std::uint16_t port, bool managed) {
  auto backend = backend_context(context);
  if (!backend) return std::move(backend).take_error();
  log::info(kLogTarget, "{} command called with port {}", context.name(), port);
  auto started = Clock::now();
  auto generation = process::spawn_backend(*backend, port);
  if (!generation) return std::move(generation).take_error();
  if (managed) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    log::info(kLogTarget, "start_managed_server spawned generation={} in {}ms", *generation, elapsed.count());
  }
  backend_watchdog::start_backend_watchdog(*backend, *generation, backend_watchdog::WatchedBackend::spawned);
  return host::reply(nullptr);
}

// What the process check reads of the held backend, and its zero-time look at the process.
bool held_process_runs(BackendProcess& state, std::uint16_t port, bool unvalidated_counts) {
  // A poisoned lock is read all the same: the check only looks.
  auto guard = state.data.lock();
  if (auto* adopted = std::get_if<process::AdoptedBackend>(&guard->child)) {
    return adopted->port == port && platform::pid_alive(static_cast<platform::ProcessId>(adopted->pid));
  }
  auto* spawned = std::get_if<process::SpawnedBackend>(&guard->child);
  if (spawned == nullptr) return false;
  const auto& validated = guard->validated_port;
  if (validated ? *validated != port : !unvalidated_counts) return false;
  // Not collected: the output reader does that, and the group must keep naming what is left.
  auto polled = spawned->handle.wait_for_exit_unreaped(std::chrono::milliseconds(0));
  return !polled || !polled->has_value();
}

std::string path_text(const fs::path& path) { return base::utf8_lossy(path.string()); }

// The bodies; declarations() below attaches them to their names.

CommandResult start_server(CommandContext& context, const PortArgs& args) { return start(context, args.port, false); }
CommandResult start_managed_server(CommandContext& context, const PortArgs& args) {
  return start(context, args.port, true);
}

CommandResult stop_server(CommandContext& context) {
  auto backend = backend_context(context);
  if (!backend) return std::move(backend).take_error();
  log::info(kLogTarget, "stop_server command called");
  // The stop can wait seconds for the backend to go: it runs on the blocking pool and answers from
  // there, so no worker of the asynchronous runtime waits with it.
  context.app().spawn_blocking([backend = *backend, responder = context.responder()] {
    CommandResult answer = host::reply(nullptr);
    bool finished = base::run_guarded([&] {
      auto stopped = process::stop_backend(*backend.state, *backend.shutdown, backend.diagnostics.get(), true);
      if (!stopped) answer = std::move(stopped).take_error();
    });
    if (!finished) answer = base::err("stop backend task failed: the stop ended with an internal error (see the log)");
    host::answer_with(responder, std::move(answer));
  });
  return host::deferred();
}

CommandResult check_health(CommandContext&, const PortArgs& args) {
  auto probe = health_probe::probe_backend_health(kHealthCheckLimit.get(), args.port);
  if (!probe.ok()) {
    log::info(kLogTarget, "Health check on port {} failed: {}", args.port, probe.error);
    return host::reply(false);
  }
  return host::reply(probe.outcome->healthy);
}

CommandResult check_backend_present(CommandContext& context, const PortArgs& args) {
  auto state = context.state<BackendProcess>("state");
  if (!state) return std::move(state).take_error();
  auto probe = health_probe::probe_backend_health(kHealthCheckLimit.get(), args.port);
  if (!probe.ok()) log::info(kLogTarget, "Backend presence check on port {} failed: {}", args.port, probe.error);
  auto outcome = probe.folded();
  if (outcome.healthy) return host::reply(true);
  // A backend too busy to answer in time, or answering but not healthy, is still there while the
  // process held for that port runs; a refused connection means nothing is there.
  return host::reply((outcome.answered || outcome.timed_out) && backend_alive_on_port(**state, args.port));
}

CommandResult check_backend_is_gone(CommandContext& context, const PortArgs& args) {
  auto state = context.state<BackendProcess>("state");
  if (!state) return std::move(state).take_error();
  if (args.port == 0 || backend_may_still_run(**state, args.port)) return host::reply(false);
  if (backend_client::connect_once(args.port, kGoneConnectLimit.get()) != backend_client::PortConnect::refused) {
    return host::reply(false);
  }
  // The process may have been started again meanwhile.
  return host::reply(!backend_may_still_run(**state, args.port));
}

CommandResult native_path_leases_usable(CommandContext& context) {
  auto state = context.state<BackendProcess>("backendState");
  if (!state) return std::move(state).take_error();
  auto snapshot = process::backend_state_snapshot(**state);
  if (!snapshot) return std::move(snapshot).take_error();
  // Leases are signed with a secret of this run, which only a backend this run spawned was given.
  return host::reply(snapshot->has_value() && !(*snapshot)->adopted);
}

CommandResult get_server_logs(CommandContext& context) {
  auto state = context.state<BackendProcess>("state");
  if (!state) return std::move(state).take_error();
  base::Json lines = base::Json::array();
  {
    auto guard = (*state)->data.lock();
    if (guard.was_poisoned()) {
      log::error(kLogTarget, "Failed to lock state for logs: {}", process::kPoisonText);
      return host::reply(std::move(lines));
    }
    for (const auto& line : guard->recent_output) lines.push_back(line);
  }
  return host::reply(std::move(lines));
}

CommandResult open_logs_dir(CommandContext& context) {
  if (auto opened = open_directory(context.app(), path_text(diagnostics::studio_dir() / "logs")); !opened) {
    return std::move(opened).take_error();
  }
  return host::reply(nullptr);
}

struct FolderArgs {
  std::string path;
  static constexpr auto fields() { return std::tuple{host::arg("path", &FolderArgs::path)}; }
};

CommandResult open_models_dir(CommandContext& context, const FolderArgs& args) {
  if (auto opened = open_directory(context.app(), args.path); !opened) return std::move(opened).take_error();
  return host::reply(nullptr);
}

}  // namespace

host::CommandDeclarations declarations() {
  using namespace host::declaring;
  return {
      command("start_server", kAsync, start_server),
      command("start_managed_server", kAsync, start_managed_server),
      command("stop_server", kAsync, stop_server),
      command("check_health", kAsync, check_health),
      command("check_backend_present", kAsync, check_backend_present),
      command("check_backend_is_gone", kAsync, check_backend_is_gone),
      command("native_path_leases_usable", kAsync, native_path_leases_usable).answers("boolean"),
      command("open_models_dir", kSync, open_models_dir),
      command("open_logs_dir", kSync, open_logs_dir),
      command("get_server_logs", kSync, get_server_logs).answers("string[]"),
  };
}

bool backend_alive_on_port(BackendProcess& state, std::uint16_t port) { return held_process_runs(state, port, false); }

bool backend_may_still_run(BackendProcess& state, std::uint16_t port) { return held_process_runs(state, port, true); }

base::Status open_directory(host::AppHandle& app, const std::string& path) {
  // The file manager is handed only a folder that exists, by its absolute path with links
  // resolved: never a relative name (which would mean the shell's own working folder), never a
  // text it could take for an option or an address.
  std::error_code ec;
  fs::path folder(path);
  if (!folder.is_absolute()) return base::err(fmt::format("Directory path must be absolute: {}", path));
  if (!fs::is_directory(folder, ec)) return base::err(fmt::format("Directory does not exist: {}", path));
  fs::path resolved = fs::canonical(folder, ec);
  if (ec) return base::err(fmt::format("Directory does not exist: {}", path));
  if (auto opened = app.opener().open_path(resolved, std::nullopt); !opened) {
    return base::err(fmt::format("Failed to open directory: {}", opened.error()));
  }
  return {};
}

}  // namespace rorer_edazuri::backend_commands
