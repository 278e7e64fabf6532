#pragma once
// The commands that change the managed studio install: a new install, a backend update and a
// managed repair. Each first makes sure nothing else is changing the install and that no backend
// of this install runs that the change would pull the ground from under; each then runs its job
// (or jobs) to the end on the blocking pool and answers the outcome.

#include <string_view>

#include "app/studio/installer_command.h"
#include "base/result.h"
#include "host/command_declaration.h"

namespace rorer_edazuri::commands {

inline constexpr std::string_view kBackendBlocksInstall =
    "The BRIX Bot backend is still running. Stop it before starting installation.";
inline constexpr std::string_view kRepairBlocksInstall = "Cannot install while a repair is in progress.";
inline constexpr std::string_view kUpdateBlocksInstall =
    "Cannot install while an update is in progress. Wait for it to finish, then try again.";
inline constexpr std::string_view kInstallBlocksUpdate = "Cannot update while installation is in progress.";
inline constexpr std::string_view kRepairBlocksUpdate = "Cannot update while a repair is in progress.";
inline constexpr std::string_view kUpdateAlreadyRunning = "Update is already running.";
inline constexpr std::string_view kInstallBlocksRepair = "Cannot repair while installation is in progress.";
inline constexpr std::string_view kRepairAlreadyRunning = "An update or repair is already running.";
inline constexpr std::string_view kRepairNotReady = "Repair finished, but BRIX Bot install is still not desktop-ready.";

// Whether the managed install is ready for the desktop application now.
bool managed_install_is_desktop_ready();

// The installer options of a repair: a forced repair asks for a fresh runtime with torch; else the
// install's own choice is kept (its manifest's "no_torch", else the marker file).
install::InstallOptions repair_installer_options(bool force_installer);

// The commands, declared with their bodies.
host::CommandDeclarations studio_job_command_declarations();

}  // namespace rorer_edazuri::commands
