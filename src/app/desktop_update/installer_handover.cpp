/*
 * Turns a bundle held in memory into a running installer, then ends the application so that it can
 * be replaced. hand_over_to_installer first calls before_installer_launch, which stops the owned
 * processes and suspends the job's cleanup, and only then writes the bundle to disk, starts it and
 * exits. A failed write or start takes back the changes to the stop guard and the job and returns
 * an error. A successful hand-over leaves its folder behind, because the installer runs from it;
 * remove_leftover_installer_folders clears such folders at a later start.
 */
#include "app/desktop_update/installer_handover.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "app/backend/windows_job.h"
#include "base/log.h"
#include "platform/detached_process.h"
#include "platform/job_supervisor.h"
#include "platform/owned_files.h"
#include "platform/process_table.h"

namespace rorer_edazuri::desktop_updater {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "rorer_edazuri::desktop_updater";

// The job exists only once start-up made it; without one there is nothing to suspend or re-arm.
bool job_exists() { return platform::installed_job_supervisor() != nullptr; }

// Writes the installer into a folder only we can enter, as a file nobody could have prepared.
base::Result<fs::path> write_installer(std::span<const std::uint8_t> bundle) {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) return base::err(fmt::format("the temporary folder is unknown: {}", ec.message()));
  auto folder = platform::create_private_dir(temp, kInstallerFolderPrefix);
  if (!folder) return base::err(fmt::format("{}: {}", temp.string(), folder.error()));
  const fs::path path = *folder / std::string(kInstallerFileName);
  // Mode 0700 gives the owner the execute right that the start needs and gives other users
  // nothing.
  auto file = platform::NewFile::create_exclusive(path, 0700);
  if (!file) return base::err(fmt::format("{}: {}", path.string(), file.error()));
  // Each step runs only if the one before it succeeded, so `written` keeps the first error. The
  // close has to come before the start: Linux refuses to execute a file that is still open for
  // writing.
  base::Status written = file->write_all(bundle);
  if (written) written = file->sync();
  if (written) written = file->close();
  if (!written) {
    fs::remove_all(*folder, ec);
    return base::err(fmt::format("{}: {}", path.string(), written.error()));
  }
  return path;
}

// Puts back what the hook changed, so that the application runs on as before the attempt.
void restore_after_failed_start(const ShellHooks& hooks) {
  // This comes before the job test because the stop hook runs with or without a job, so its guard
  // needs the reset in both cases.
  if (hooks.reset_shutdown_guard) hooks.reset_shutdown_guard();
  if (!job_exists()) return;
  if (auto rearmed = windows_job::rearm_job_cleanup(); !rearmed) {
    log::error(kLogTarget, "Could not re-arm the child cleanup after the installer did not start: {}", rearmed.error());
  }
}

}  // namespace

bool before_installer_launch(host::AppHandle& app, const ShellHooks& hooks) {
  if (hooks.stop_owned_processes) hooks.stop_owned_processes(app);
  if (!job_exists()) return true;
  if (auto suspended = windows_job::suspend_job_cleanup(); !suspended) {
    log::error(kLogTarget, "Could not suspend the child cleanup for the updater; refusing to launch the installer: {}",
               suspended.error());
    // The flush comes before the exit so that the reason for exit code 1 reaches the log.
    log::flush();
    app.exit(1);
    return false;
  }
  return true;
}

base::Result<HandOver> hand_over_to_installer(host::AppHandle& app, const ShellHooks& hooks,
                                              std::span<const std::uint8_t> bundle) {
  // The exit is already under way here, so this is a result and not an error: the caller has
  // nothing to retry or restore.
  if (!before_installer_launch(app, hooks)) return HandOver::exiting_without_installer;
  auto installer = write_installer(bundle);
  // A write error becomes the start status, so both kinds of failure share the restore and the
  // message below. `installer` is not read again in that case.
  base::Status started = installer ? base::Status{} : base::Status{std::move(installer).take_error()};
  if (started) {
    started = platform::spawn_detached({*installer, {std::string(kInstallerArgument)}, installer->parent_path()});
    if (!started) {
      std::error_code ec;
      fs::remove_all(installer->parent_path(), ec);
    }
  }
  if (!started) {
    restore_after_failed_start(hooks);
    log::error(kLogTarget, "The desktop installer could not be started: {}", started.error());
    return base::err(fmt::format("The desktop installer could not be started: {}", started.error()));
  }
  log::info(kLogTarget, "Desktop installer started from {}; exiting so that it can replace the application",
            installer->string());
  log::flush();
  app.exit(0);
  return HandOver::installer_started;
}

void remove_leftover_installer_folders() {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return;
  // A folder that is in use or cannot be removed does not stop the loop; the others still get
  // their turn.
  for (const fs::path& folder : platform::private_dirs_of_this_user(temp, kInstallerFolderPrefix)) {
    // The installer that runs from it may outlive the start it relaunched: the next start takes it.
    if (platform::folder_in_use(folder)) {
      log::info(kLogTarget, "Keeping the installer folder {}: a running process still uses it", folder.string());
      continue;
    }
    fs::remove_all(folder, ec);
    if (ec) {
      log::warn(kLogTarget, "Could not remove the installer folder {} left by an earlier update: {}", folder.string(),
                ec.message());
    } else {
      log::info(kLogTarget, "Removed the installer folder {} left by an earlier update", folder.string());
    }
  }
}

}  // namespace rorer_edazuri::desktop_updater
