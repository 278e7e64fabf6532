#pragma once
// The bodies of the commands that drive the local studio backend: start it on a port (and set its
// watchdog going), stop it, ask whether it is healthy, present or gone, and whether path leases can
// be handed to it; its recent output; and opening the logs and models folders. The command table
// takes their arguments and checks the caller before them.

#include <cstdint>

#include "app/backend/backend_state.h"
#include "base/time_limit.h"
#include "host/command_router.h"

namespace rorer_edazuri::backend_commands {

using host::CommandContext;
using host::CommandResult;

inline constexpr std::string_view kLogTarget = "rorer_edazuri::backend_commands";

// check_health's and check_backend_present's probe; check_backend_is_gone's one connection.
inline base::TimeLimit kHealthCheckLimit{"backend health check", std::chrono::seconds(10)};
inline base::TimeLimit kGoneConnectLimit{"backend gone connect", std::chrono::milliseconds(2500)};

CommandResult start_server(CommandContext& context);
CommandResult start_managed_server(CommandContext& context);
CommandResult stop_server(CommandContext& context);
CommandResult check_health(CommandContext& context);
CommandResult check_backend_present(CommandContext& context);
CommandResult check_backend_is_gone(CommandContext& context);
CommandResult native_path_leases_usable(CommandContext& context);
CommandResult get_server_logs(CommandContext& context);
CommandResult open_logs_dir(CommandContext& context);
CommandResult open_models_dir(CommandContext& context);

// The backend process the application holds for exactly this port is still running.
bool backend_alive_on_port(BackendProcess& state, std::uint16_t port);
// The backend process the application holds may still be the one on this port, and runs: the same,
// except that a spawned backend whose port is not validated yet counts for every port.
bool backend_may_still_run(BackendProcess& state, std::uint16_t port);

// Opens an existing folder in the file manager, by its absolute path.
base::Status open_directory(host::AppHandle& app, const std::string& path);

}  // namespace rorer_edazuri::backend_commands
