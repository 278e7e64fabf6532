#pragma once
// The hand-over of a verified bundle to the installer. Just before the installer starts, the
// before-exit hook stops the processes the application owns and suspends the job's kill-on-close,
// so that the installer outlives us. The bundle is then written to a new file in a private folder
// and started in a session of its own with "--passive"; the application exits with code 0 and the
// installer relaunches it when it is done.
//
// When kill-on-close cannot be suspended the application exits with code 1 without starting the
// installer. When the installer cannot be started the stop guard and kill-on-close are restored
// before the error is answered, so the application keeps running as it was.

#include <functional>
#include <span>
#include <string_view>

#include "base/result.h"
#include "host/app_handle.h"

namespace rorer_edazuri::desktop_updater {

// What the updater needs of the shell: the stop of everything the application owns, and the reset
// of the guard that lets that stop run only once.
struct ShellHooks {
  std::function<void(host::AppHandle&)> stop_owned_processes;
  std::function<void()> reset_shutdown_guard;
};

inline constexpr std::string_view kInstallerArgument = "--passive";
inline constexpr std::string_view kInstallerFolderPrefix = "brix-bot-update-";
inline constexpr std::string_view kInstallerFileName = "brix-bot-installer";

// How a hand-over ended when it did not fail: either way the application is on its way out.
enum class HandOver { installer_started, exiting_without_installer };

// The before-exit hook. Answers false when kill-on-close could not be suspended: the application
// has then been told to exit with code 1.
bool before_installer_launch(host::AppHandle& app, const ShellHooks& hooks);

// Runs the hook, writes `bundle` as the installer and starts it, then exits the application with
// code 0. An error when the installer could not be written or started.
base::Result<HandOver> hand_over_to_installer(host::AppHandle& app, const ShellHooks& hooks,
                                              std::span<const std::uint8_t> bundle);

// The folders earlier hand-overs left in the temporary folder, each holding a whole bundle: those
// of this user that no running process uses any more (the installer has ended) are removed, each
// with a line in the log. Called at start-up, off the main thread.
void remove_leftover_installer_folders();

}  // namespace rorer_edazuri::desktop_updater
