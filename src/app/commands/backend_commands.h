#pragma once
// The bodies of the commands that drive the local studio backend: start it on a port (and set its
// watchdog going), stop it, ask whether it is healthy, present or gone, and whether path leases can
// be handed to it; its recent output; and opening the logs and models folders. Each is declared
// beside its body (declarations()); the door checks the caller and reads the arguments before it.

#include <cstdint>

#include "app/backend/backend_state.h"
#include "base/time_limit.h"
#include "host/command_declaration.h"

namespace rorer_edazuri::backend_commands {

using host::CommandContext;
using host::CommandResult;

inline constexpr std::string_view kLogTarget = "rorer_edazuri::backend_commands";

// check_health's and check_backend_present's probe; check_backend_is_gone's one connection.
inline base::TimeLimit kHealthCheckLimit{"backend health check", std::chrono::seconds(10)};
inline base::TimeLimit kGoneConnectLimit{"backend gone connect", std::chrono::milliseconds(2500)};

// The keyed arguments of the commands that name the backend's port.
struct PortArgs {
  std::uint16_t port = 0;
  static constexpr auto fields() { return std::tuple{host::arg("port", &PortArgs::port)}; }
};

// The commands, declared with their bodies.
host::CommandDeclarations declarations();

// The backend process the application holds for exactly this port is still running.
bool backend_alive_on_port(BackendProcess& state, std::uint16_t port);
// The backend process the application holds may still be the one on this port, and runs: the same,
// except that a spawned backend whose port is not validated yet counts for every port.
bool backend_may_still_run(BackendProcess& state, std::uint16_t port);

// Opens an existing folder in the file manager, by its absolute path.
base::Status open_directory(host::AppHandle& app, const std::string& path);

}  // namespace rorer_edazuri::backend_commands
