#pragma once
// The commands that change the managed studio install: a new install, a backend update and a
// managed repair. Each first makes sure nothing else is changing the install and that no backend
// of this install runs that the change would pull the ground from under; each then runs its job
// (or jobs) to the end on the blocking pool and answers the outcome.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/backend/backend_state.h"
#include "app/studio/installer_command.h"
#include "base/result.h"
#include "host/command_router.h"

namespace rorer_edazuri::commands {

inline constexpr std::string_view kBackendBlocksInstall =
    "The BRIX Bot backend is still running. Stop it before starting installation.";
inline constexpr std::string_view kRepairBlocksInstall = "Cannot install while a repair is in progress.";
inline constexpr std::string_view kInstallBlocksUpdate = "Cannot update while installation is in progress.";
inline constexpr std::string_view kRepairBlocksUpdate = "Cannot update while a repair is in progress.";
inline constexpr std::string_view kUpdateAlreadyRunning = "Update is already running.";
inline constexpr std::string_view kInstallBlocksRepair = "Cannot repair while installation is in progress.";
inline constexpr std::string_view kRepairAlreadyRunning = "An update or repair is already running.";
inline constexpr std::string_view kRepairNotReady = "Repair finished, but BRIX Bot install is still not desktop-ready.";

// The look for a running backend of this install on the local ports, leaving out `skip`: nothing
// when the change may go ahead, else the sentence for the user.
using BackendActivityCheck = std::function<std::optional<std::string>(const std::vector<std::uint16_t>& skip)>;

// Whether the backend slot holds a backend (spawned or adopted); the poisoned-lock text when the
// state cannot be trusted.
base::Result<bool> backend_is_held(BackendProcess& state);
// The port of the held backend: an adopted one's, or a spawned one's once validated.
base::Result<std::optional<std::uint16_t>> backend_known_port(BackendProcess& state);

// Whether the managed install is ready for the desktop application now.
bool managed_install_is_desktop_ready();

// The installer options of a repair: a forced repair asks for a fresh runtime with torch; else the
// install's own choice is kept (its manifest's "no_torch", else the marker file).
install::InstallOptions repair_installer_options(bool force_installer);

host::CommandResult start_install(host::CommandContext& context);
host::CommandResult start_backend_update(host::CommandContext& context);
host::CommandResult start_managed_repair(host::CommandContext& context);

}  // namespace rorer_edazuri::commands
