/*
 * Answers the front end's questions about the managed studio and carries out the small changes
 * around it. The install check runs the managed tool as a child process and reduces each outcome
 * to yes or no, with the reason in the log for failures past the search for the tool. The update
 * confirmation asks about running training and downloads before work is lost. The location
 * commands read, reset or choose the studio's folder, and both that change it first make sure that
 * a change is allowed now. The command bodies fetch shared state by name from the command context
 * and pass on its error if that fails.
 */
#include "app/commands/studio_commands.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>

#include "app/backend/child_environment.h"
#include "app/backend/managed_executable.h"
#include "app/backend/runtime_lock.h"
#include "app/main/quit_flow.h"
#include "app/studio/install.h"
#include "app/studio/long_paths.h"
#include "app/studio/studio_location.h"
#include "app/studio_home/studio_home.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/known_folders.h"

namespace rorer_edazuri::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "rorer_edazuri::commands";

struct UpdateDialog {
  const char* title;
  const char* message;
  const char* keep;
};
constexpr UpdateDialog kTrainingDialog{
    "Training in progress",
    "Training is starting or still running. Updating now stops the run and loses progress since the last checkpoint.",
    "Keep training"};
constexpr UpdateDialog kDownloadsDialog{
    "Downloads in progress",
    "Downloads are still running. Updating now stops the backend and cancels the downloads in progress.",
    "Keep downloading"};

// The cancel button carries the dialog's own `keep` text, so declining reads as keeping the work;
// the accepting label is the same for both dialogs.
bool ask(host::AppHandle& app, const UpdateDialog& dialog) {
  host::MessageDialog message;
  message.title = dialog.title;
  message.message = dialog.message;
  message.level = host::MessageDialog::Level::warning;
  message.ok_label = "Update anyway";
  message.cancel_label = dialog.keep;
  return app.dialogs().message(message);
}

host::CommandResult location_reply(const studio_home::StudioInstallLocation& location) {
  return host::reply_ordered(studio_home::to_json(location));
}

}  // namespace

// The steps run in a fixed order: find the tool, build its command, set its environment, start it
// under the runtime lock, then wait outside the lock. The first step that fails ends the check
// with false, so the caller can't tell a missing tool from a broken one; the log can, except that
// a tool that isn't found is not logged.
bool check_install_status() {
  auto executable = process::resolve_backend_binary();
  if (!executable) return false;
  const std::string shown = base::utf8_lossy(executable->string());
  auto command = process::managed_cli_command(*executable, {"-h"});
  if (!command) {
    log::warn(kLogTarget, "Install check: cannot run the managed CLI for {}: {}", shown, command.error());
    return false;
  }
  // Nobody reads the tool's output, so it goes to the null device. The new process group lets a
  // tool that hangs be ended along with what it started.
  command->stdout_mode(platform::Stdio::Null).stderr_mode(platform::Stdio::Null).new_process_group();
  if (auto env = process::apply_managed_cli_env(*command); !env) {
    log::warn(kLogTarget, "Install check: no usable working directory: {}", env.error());
    return false;
  }
  // Both names are cleared after the general environment is applied and before the custom home is
  // set, so an inherited value can't point the tool at another studio. Without a custom home,
  // neither is put back here.
  command->env_remove("VOZEV_STUDIO_HOME").env_remove("STUDIO_HOME");
  if (auto custom = studio_home::custom_studio_home_for_profile()) process::set_studio_home_env(*command, *custom);
  // Declared outside the block because the child must outlive the lock. The empty error is only a
  // starting value, replaced by the result of the spawn.
  base::Result<platform::Child> child = base::err(std::string());
  {
    // The lock covers the start of the tool only, not its run.
    auto lock = process::acquire_runtime_lock();
    if (!lock) {
      log::warn(kLogTarget, "Install check: failed to spawn {}: {}", shown, lock.error());
      return false;
    }
    child = platform::spawn(*command);
  }
  if (!child) {
    log::warn(kLogTarget, "Install check: failed to spawn {}: {}", shown, child.error());
    return false;
  }
  // The result has two layers: an error means the wait itself failed, an empty value means the ten
  // seconds ran out, and a value is the exit status. The first two leave a child that may still
  // run, so both kill its process tree.
  auto waited = child->wait_for(kInstallCheckLimit.get());
  if (!waited) {
    log::warn(kLogTarget, "Install check: wait failed: {}", waited.error());
    platform::kill_process_tree(child->pid());
    (void)child->wait_for(studio::kJobStopWait.get());
    return false;
  }
  if (!waited->has_value()) {
    log::warn(kLogTarget, "Install check: `vozev -h` timed out after {}s",
              std::chrono::duration_cast<std::chrono::seconds>(kInstallCheckLimit.get()).count());
    // A hung tool ends with its whole group, so nothing it started outlives the check.
    platform::kill_process_tree(child->pid());
    (void)child->wait_for(studio::kJobStopWait.get());
    return false;
  }
  if ((*waited)->success()) return true;
  log::warn(kLogTarget, "Install check: `vozev -h` exited with {}", studio::exit_status_text(**waited));
  return false;
}

// Each question is put at most once, and declining either one ends with false. The loop goes round
// again after the downloads are accepted, because training may have started while that dialog was
// open. Example: with downloads alone running, the downloads dialog comes first; if training has
// begun by the time it is accepted, the second pass asks about training and then returns true.
bool confirm_update_dialogs(host::AppHandle& app) {
  bool training_accepted = false;
  bool downloads_accepted = false;
  for (;;) {
    if (!training_accepted && main::is_training_active(app)) {
      if (!ask(app, kTrainingDialog)) return false;
      training_accepted = true;
    }
    // This ends the loop: either downloads were already accepted or none are running. By now
    // training has been accepted or was found idle in this same pass.
    if (downloads_accepted || !main::renderer_activity(app).downloads) return true;
    if (!ask(app, kDownloadsDialog)) return false;
    downloads_accepted = true;
  }
}

namespace {

// The bodies; studio_command_declarations() below attaches them to their names.

host::CommandResult check_install_status_command(host::CommandContext&) { return host::reply(check_install_status()); }

// Both states are fetched before the attempt is taken, so a failed lookup leaves the attempt where
// it was.
host::CommandResult cancel_pending_elevation(host::CommandContext& context) {
  auto install = context.state<InstallProcess>("state");
  if (!install) return std::move(install).take_error();
  auto diagnostics = context.state<DiagnosticsSnapshot>("diagnostics");
  if (!diagnostics) return std::move(diagnostics).take_error();
  auto attempt = install::take_attempt(**install);
  // With no attempt waiting there is nothing to cancel, and the answer is the same as after a real
  // cancel.
  if (!attempt) return host::reply(nullptr);
  diagnostics::state::finish_attempt(**diagnostics, *attempt, std::nullopt, true, "elevation_canceled");
  // Only an attempt that belongs to a repair carries a group id; its group is closed as canceled
  // along with it.
  if (attempt->repair_group_id) {
    diagnostics::state::finish_repair_group(**diagnostics, *attempt->repair_group_id, "canceled", "elevation_canceled");
  }
  return host::reply(nullptr);
}

}  // namespace

// Names that fail the test and repeats are dropped without a word, and the rest keep their order.
// Example: "libgomp1:amd64", "Foo", "g++", "g++" gives "sudo apt-get install libgomp1:amd64 g++".
// If no name is left, the sentence comes without a command.
std::string system_packages_refusal(const std::vector<std::string>& packages) {
  // Debian's rule for package names, with an optional architecture ("libgomp1:amd64").
  auto package_name = [](std::string_view name) {
    // The limit of 128 counts the whole name, architecture included.
    if (name.empty() || name.size() > 128) return false;
    const std::size_t colon = name.find(':');
    const std::string_view base = name.substr(0, colon);
    // The first character must be a lowercase letter or a digit, so a text such as "-y" can't
    // enter the command as an option.
    if (base.size() < 2 || !(std::islower(static_cast<unsigned char>(base[0])) || std::isdigit(static_cast<unsigned char>(base[0])))) {
      return false;
    }
    for (char c : base) {
      auto u = static_cast<unsigned char>(c);
      if (!(std::islower(u) || std::isdigit(u) || c == '+' || c == '-' || c == '.')) return false;
    }
    if (colon == std::string_view::npos) return true;
    // The split is at the first colon, so "libgomp1:" fails on its empty architecture and a second
    // colon fails as a character that isn't allowed there.
    const std::string_view arch = name.substr(colon + 1);
    return !arch.empty() && std::all_of(arch.begin(), arch.end(), [](char c) {
      auto u = static_cast<unsigned char>(c);
      return std::islower(u) || std::isdigit(u) || c == '-';
    });
  };
  std::vector<std::string> names;
  for (const auto& name : packages) {
    if (package_name(name) && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  if (names.empty()) {
    return "Install the system packages the installer asked for with your package manager, then choose Retry.";
  }
  return fmt::format("Install these packages with your package manager, then choose Retry: sudo apt-get install {}",
                     fmt::join(names, " "));
}

namespace {

struct PackagesArgs {
  std::vector<std::string> packages;
  static constexpr auto fields() { return std::tuple{host::arg("packages", &PackagesArgs::packages)}; }
};

host::CommandResult install_system_packages(host::CommandContext&, const PackagesArgs& args) {
  // The kept attempt stays as it is: the user installs the packages and retries, or cancels.
  return base::err(system_packages_refusal(args.packages));
}

host::CommandResult confirm_backend_update(host::CommandContext& context) {
  bool go_ahead = false;
  try {
    go_ahead = confirm_update_dialogs(context.app());
  } catch (const std::exception& e) {
    // A failed dialog keeps the work running.
    log::error(kLogTarget, "The update confirmation failed: {}", e.what());
  }
  return host::reply(go_ahead);
}

// Reading the location changes nothing, so unlike the two commands below it needs neither the
// install state nor the check for a change.
host::CommandResult studio_install_location(host::CommandContext&) {
  auto profile = studio_home::user_home_dir();
  if (!profile) return std::move(profile).take_error();
  return location_reply(studio_home::studio_install_location(*profile));
}

host::CommandResult reset_studio_install_location(host::CommandContext& context) {
  auto install = context.state<InstallProcess>("install");
  if (!install) return std::move(install).take_error();
  if (auto changeable = studio_home::ensure_install_location_changeable(**install); !changeable) {
    return std::move(changeable).take_error();
  }
  auto profile = studio_home::user_home_dir();
  if (!profile) return std::move(profile).take_error();
  // The default folder is saved like a chosen one. The reply is then looked up afresh, so it shows
  // the location now in force.
  if (auto saved = studio_home::save_studio_install_location(**install, *profile, studio_home::default_studio_home(*profile));
      !saved) {
    return std::move(saved).take_error();
  }
  return location_reply(studio_home::studio_install_location(*profile));
}

host::CommandResult choose_studio_install_location(host::CommandContext& context) {
  auto install = context.state<InstallProcess>("install");
  if (!install) return std::move(install).take_error();
  // Checked before the picker opens, so the user isn't asked for a folder that can't be used at
  // the moment.
  if (auto changeable = studio_home::ensure_install_location_changeable(**install); !changeable) {
    return std::move(changeable).take_error();
  }
  host::FileDialog picker;
  picker.kind = host::FileDialog::Kind::pick_folder;
  picker.title = std::string(studio_home::kPickerTitle);
  auto picked = context.app().dialogs().pick(picker);
  // Closing the picker without a folder is no error: the answer is null and the location stays as
  // it was.
  if (picked.kind != host::PickOutcome::Kind::paths) return host::reply(nullptr);
  auto chosen = studio_home::choose_picked_folder(**install, picked.paths.front());
  if (!chosen) return std::move(chosen).take_error();
  return location_reply(*chosen);
}

host::CommandResult windows_long_paths_status(host::CommandContext&) {
  bool disabled = long_paths::long_paths_disabled(platform::long_paths_switch());
  return host::reply(disabled ? "disabled" : "enabled");
}

host::CommandResult enable_windows_long_paths(host::CommandContext&) {
  // Starts as failed, so an exception is logged and answered with the text for a failed change,
  // not as a command error.
  auto outcome = long_paths::Outcome::failed;
  try {
    outcome = long_paths::enable_long_paths(platform::long_paths_switch());
  } catch (const std::exception& e) {
    log::error(long_paths::kLogTarget, "long paths: the change failed: {}", e.what());
  }
  return host::reply(std::string(long_paths::outcome_text(outcome)));
}

}  // namespace

host::CommandDeclarations studio_command_declarations() {
  using namespace host::declaring;
  // The tool's check runs a child; the confirmations, the folder choice and the elevation wait on
  // the user.
  return {
      command("check_install_status", kBlocking, check_install_status_command),
      command("confirm_backend_update", kBlocking, confirm_backend_update),
      command("cancel_pending_elevation", kSync, cancel_pending_elevation),
      command("install_system_packages", kSync, install_system_packages),
      command("studio_install_location", kSync, studio_install_location).answers("InstallLocation"),
      command("reset_studio_install_location", kSync, reset_studio_install_location).answers("InstallLocation | null"),
      command("windows_long_paths_status", kSync, windows_long_paths_status),
      command("choose_studio_install_location", kBlocking, choose_studio_install_location)
          .answers("InstallLocation | null"),
      command("enable_windows_long_paths", kBlocking, enable_windows_long_paths),
  };
}

}  // namespace rorer_edazuri::commands
