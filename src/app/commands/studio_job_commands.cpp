/*
 * Runs the three long jobs that change the managed studio: install, backend update and repair.
 * Each takes the studio's single job slot and holds its ticket until the command returns, so two
 * of them can't overlap. Update and repair stop a backend the app holds, while install refuses to
 * start beside one. A repair tries the update first and falls back to the installer, unless the
 * caller forces the installer at once. It records its end in a diagnostics repair group and
 * reports to the front end through repair events.
 */
#include "app/commands/studio_job_commands.h"

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <variant>

#include "app/backend/backend_activity.h"
#include "app/backend/backend_stop.h"
#include "app/backend/shutdown_flag.h"
#include "app/diagnostics/redaction.h"
#include "app/diagnostics/state.h"
#include "app/studio/install.h"
#include "app/studio/job_slot.h"
#include "app/studio/managed_preflight.h"
#include "app/studio/update.h"
#include "app/studio_home/studio_home.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/known_folders.h"

namespace rorer_edazuri::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "rorer_edazuri::commands";

// Everything the three commands take, in the order the table of each command lists it.
struct JobStates {
  std::shared_ptr<BackendProcess> backend;
  std::shared_ptr<ShutdownFlag> shutdown;
  std::shared_ptr<UpdateProcess> update;
  std::shared_ptr<InstallProcess> install;
  std::shared_ptr<DiagnosticsSnapshot> diagnostics;
};

// The first state that can't be fetched is the answer. Without `with_shutdown` the shutdown
// pointer stays null, and such states must not reach clear_the_way, which dereferences it to stop
// the backend.
base::Result<JobStates> take_states(host::CommandContext& context, bool with_shutdown) {
  JobStates states;
  auto backend = context.state<BackendProcess>("backendState");
  if (!backend) return std::move(backend).take_error();
  states.backend = *backend;
  if (with_shutdown) {
    auto shutdown = context.state<ShutdownFlag>("shutdown");
    if (!shutdown) return std::move(shutdown).take_error();
    states.shutdown = *shutdown;
  }
  auto update = context.state<UpdateProcess>("updateState");
  if (!update) return std::move(update).take_error();
  states.update = *update;
  auto install = context.state<InstallProcess>("installState");
  if (!install) return std::move(install).take_error();
  states.install = *install;
  auto diagnostics = context.state<DiagnosticsSnapshot>("diagnostics");
  if (!diagnostics) return std::move(diagnostics).take_error();
  states.diagnostics = *diagnostics;
  return states;
}

// Makes way for a change of the install: a held backend with a known port is checked around
// (it does not count against itself), then stopped; the look for other backends then runs again
// with nothing left out. The first refusal is the answer.
base::Status clear_the_way(const JobStates& states, std::string_view what) {
  // Two layers again: an error means the port couldn't be read, an empty value means that no port
  // is known. The port is read before the backend is stopped, while it can still be left out of
  // the search.
  auto port = backend_activity::backend_known_port(*states.backend);
  if (!port) return std::move(port).take_error();
  auto held = backend_activity::backend_is_held(*states.backend);
  if (!held) return std::move(held).take_error();
  if (*held) {
    // A held backend without a known port can't be left out of the search, so this first look is
    // skipped and the backend is stopped straight away. The look after the stop still applies.
    if (*port) {
      if (auto refusal = backend_activity::local_backend_blocks_mutation({**port})) return base::err(std::move(*refusal));
    }
    log::info(kLogTarget, "Stopping backend before {}...", what);
    if (auto stopped = process::stop_backend(*states.backend, *states.shutdown, states.diagnostics.get(), false);
        !stopped) {
      return stopped;
    }
  }
  if (auto refusal = backend_activity::local_backend_blocks_mutation({})) return base::err(std::move(*refusal));
  return {};
}

// What a job that finds the studio's job slot taken is told, by the job that holds it.
struct Refusals {
  std::string_view install;
  std::string_view update;
  std::string_view repair;
};

// Takes the studio's job slot for `job`; the ticket gives it back when the command ends.
base::Result<studio::JobTicket> take_job_slot(studio::JobSlot& slot, studio::StudioJob job, const Refusals& refusals) {
  // The slot answers with either a ticket or the job that holds it. In the second case nothing was
  // taken, and the holder picks the refusal.
  auto taken = slot.take(job);
  if (auto* ticket = std::get_if<studio::JobTicket>(&taken)) return std::move(*ticket);
  switch (std::get<studio::StudioJob>(taken)) {
    case studio::StudioJob::install:
      return base::err(std::string(refusals.install));
    case studio::StudioJob::update:
      return base::err(std::string(refusals.update));
    case studio::StudioJob::repair:
      break;
  }
  return base::err(std::string(refusals.repair));
}

void emit(host::AppHandle& app, std::string_view event, const base::Json& payload) { app.emit(event, payload); }

// The repair group this repair works in: the group of an installer step that ended asking for
// elevation and kept its attempt, else a new one.
std::string repair_group(const JobStates& states) {
  // The repair holds the job slot: no installer run can leave or take an attempt meanwhile.
  if (auto kept = install::take_kept_repair_group(*states.install)) return std::move(*kept);
  // The id is made before the diagnostics data is locked; the lock then covers only the entry of
  // the new group and is released on return.
  std::string group = diagnostics::state::new_attempt_id(*states.diagnostics, "repair");
  auto data = states.diagnostics->data.lock();
  diagnostics::state::begin_repair_group(*data, group);
  return group;
}

// Passes true and the repair's group where start_install passes false and no group, so the
// installer can tell the two apart. The ticket is the repair's own; no second slot is taken.
base::Status run_repair_installer(host::AppHandle& app, const JobStates& states, const studio::JobTicket& ticket,
                                  const std::string& group, bool force_installer) {
  return install::run_installer(
      {&app, states.install, states.diagnostics, true, group, repair_installer_options(force_installer)}, ticket);
}

// The installer step of a repair and its end, as the repair's answer.
base::Status repair_with_installer(host::AppHandle& app, const JobStates& states, const studio::JobTicket& ticket,
                                   const std::string& group, bool force_installer) {
  // Closes the group, tells the front end and returns the error, all with the same text, so the
  // three can't disagree.
  auto fail = [&](const std::string& text) {
    diagnostics::state::finish_repair_group(*states.diagnostics, group, "failed", text);
    emit(app, "repair-failed", base::Json(text));
    return base::err(text);
  };
  // Looked at again although clear_the_way did so earlier: on the fallback path an update has run
  // in between, and a backend may have been started meanwhile.
  if (auto refusal = backend_activity::local_backend_blocks_mutation({})) return fail(*refusal);
  base::Status installed;
  try {
    installed = run_repair_installer(app, states, ticket, group, force_installer);
  } catch (const std::exception& e) {
    return base::err(fmt::format("Repair install task panicked: {}", e.what()));
  }
  if (installed) {
    // An installer that ends well doesn't prove that the studio works, so the managed preflight
    // has the last word.
    if (managed_install_is_desktop_ready()) {
      log::info(kLogTarget, "Managed repair complete after installer");
      diagnostics::state::finish_repair_group(*states.diagnostics, group, "success", std::nullopt);
      emit(app, "repair-complete", base::Json(nullptr));
      return {};
    }
    log::error(kLogTarget, "{}", kRepairNotReady);
    return fail(std::string(kRepairNotReady));
  }
  const std::string& text = installed.error();
  // Only the exact text counts as a request for elevation. The status goes back unchanged, so the
  // caller can recognise it too.
  if (text == install::kNeedsElevation) {
    // The installer has sent repair-needs-elevation with the packages; the group waits for them.
    diagnostics::state::finish_repair_group(*states.diagnostics, group, "needs_elevation", text);
    return installed;
  }
  // The installer's message names real folders for the user's screen; diagnostics and the log
  // keep it redacted.
  const std::string recorded = diagnostics::redaction::redact(text);
  diagnostics::state::finish_repair_group(*states.diagnostics, group, "failed", recorded);
  // A longer message that contains the elevation text is recorded as failed but sends no
  // repair-failed event and no log line from here; the returned status still carries it.
  if (text.find(install::kNeedsElevation) == std::string::npos) {
    log::error(kLogTarget, "Managed repair installer failed: {}", recorded);
    emit(app, "repair-failed", base::Json(text));
  }
  return installed;
}

// The order matters: the slot is taken before the backend is stopped, so a repair that is refused
// leaves a running backend alone. The repair group is opened only after the way is clear, so these
// early refusals leave no group behind.
base::Status run_repair(host::AppHandle& app, const JobStates& states, bool force_installer) {
  // A repair's own installer step holds the slot as the repair; a running installer is named first.
  if (install::is_install_running(*states.install)) return base::err(std::string(kInstallBlocksRepair));
  // The ticket lives to the end of this function and so covers the update and the installer that
  // may follow it; no other job can slip in between the two. A holder of either kind, update or
  // repair, is reported as a repair already running.
  auto ticket = take_job_slot(states.update->job_slot(), studio::StudioJob::repair,
                              {kInstallBlocksRepair, kRepairAlreadyRunning, kRepairAlreadyRunning});
  if (!ticket) return std::move(ticket).take_error();
  if (auto cleared = clear_the_way(states, "repair"); !cleared) return cleared;

  const std::string group = repair_group(states);
  // A forced installer skips the update altogether and, through repair_installer_options, also
  // asks for the torch upgrade. Both fallbacks below pass false and keep the torch choice of the
  // existing install.
  if (force_installer) {
    emit(app, "repair-progress", base::Json("Running bundled installer..."));
    return repair_with_installer(app, states, *ticket, group, true);
  }
  emit(app, "repair-progress", base::Json("Updating existing BRIX Bot install..."));
  base::Status updated;
  try {
    updated = update::run_backend_update({&app, states.update, states.diagnostics, group}, *ticket);
  } catch (const std::exception& e) {
    return base::err(fmt::format("Repair update task panicked: {}", e.what()));
  }
  if (updated) {
    // An update can succeed and still leave a studio that fails the preflight; that case goes on
    // to the installer instead of ending as a success.
    if (managed_install_is_desktop_ready()) {
      log::info(kLogTarget, "Managed repair complete after update");
      diagnostics::state::finish_repair_group(*states.diagnostics, group, "success", std::nullopt);
      emit(app, "repair-complete", base::Json(nullptr));
      return {};
    }
    log::warn(kLogTarget, "Managed repair update finished, but preflight is still not ready; falling back to installer");
    emit(app, "repair-progress",
         base::Json("Update finished, but BRIX Bot is still not ready. Running bundled installer..."));
    return repair_with_installer(app, states, *ticket, group, false);
  }
  const std::string& text = updated.error();
  // A stopped update is a choice, not a fault: the group ends as canceled, and starting the
  // installer now would carry on with work that was just stopped.
  if (text == update::kUpdateStopped) {
    log::info(kLogTarget, "Managed repair update stopped; skipping installer fallback");
    diagnostics::state::finish_repair_group(*states.diagnostics, group, "canceled", text);
    return updated;
  }
  // Compared in lower case, so "Already running" matches as well. Another run is at work on the
  // same install, and the installer would collide with it, so there is no fallback here.
  if (base::ascii_lower(text).find("already running") != std::string::npos) {
    log::error(kLogTarget, "Managed repair update conflict: {}", text);
    diagnostics::state::finish_repair_group(*states.diagnostics, group, "failed", text);
    emit(app, "repair-failed", base::Json(text));
    return updated;
  }
  log::warn(kLogTarget, "Managed repair update failed, falling back to bundled installer: {}", text);
  emit(app, "repair-progress", base::Json("Update failed. Running bundled installer..."));
  return repair_with_installer(app, states, *ticket, group, false);
}

// A status has no value of its own, so success is answered with null and a failure with its text.
host::CommandResult answer(base::Status status) {
  if (!status) return std::move(status).take_error();
  return host::reply(nullptr);
}

}  // namespace

// Runs the preflight anew on each call and keeps no result, so it can be asked before and after a
// change. Only the kind Ready counts; any other kind is false.
bool managed_install_is_desktop_ready() {
  return preflight::managed::run_managed_preflight(nullptr).kind == preflight::managed::ManagedCliStatus::Kind::Ready;
}

// A forced run asks for the torch upgrade and leaves no_torch at its default, without a look at
// the disk. Otherwise the options carry over whether the existing install went without torch: the
// manifest decides if it can, then the marker file. Without a profile folder the defaults stand.
install::InstallOptions repair_installer_options(bool force_installer) {
  install::InstallOptions options;
  options.torch_upgrade = force_installer;
  if (force_installer) return options;
  auto profile = platform::profile_dir();
  if (!profile) return options;
  const fs::path env_dir = studio_home::effective_studio_home(*profile) / "vozev_studio";
  // The installer writes the manifest; a file larger than a record is not one it wrote.
  auto manifest = base::read_small_file(env_dir / "vozev_install_manifest.json", {base::kRecordFileLimit, base::Links::follow});
  if (manifest && *manifest) {
    if (auto document = base::parse_json(**manifest); document && document->is_object()) {
      auto found = document->find("no_torch");
      // A boolean in the manifest settles it, even when false: with {"no_torch": false} a marker
      // file left in the folder is not looked at. A missing key, another type such as "true" in
      // quotes, or a manifest that can't be read or parsed falls through to the marker.
      if (found != document->end() && found->is_boolean()) {
        options.no_torch = found->get<bool>();
        return options;
      }
    }
  }
  // The error code keeps exists from throwing; if the look fails, the answer is false, as if there
  // were no marker.
  std::error_code ec;
  options.no_torch = fs::exists(env_dir / ".vozev-no-torch", ec);
  return options;
}

namespace {

// The bodies; studio_job_command_declarations() below attaches them to their names.

struct InstallArgs {
  // Both arguments may be left out and then count as false in start_install.
  std::optional<bool> skip_long_paths;
  std::optional<bool> chat_only;
  static constexpr auto fields() {
    return std::tuple{host::arg("skipLongPaths", &InstallArgs::skip_long_paths),
                      host::arg("chatOnly", &InstallArgs::chat_only)};
  }
};

host::CommandResult start_install(host::CommandContext& context, const InstallArgs& args) {
  auto install = context.state<InstallProcess>("state");
  if (!install) return std::move(install).take_error();
  auto backend = context.state<BackendProcess>("backendState");
  if (!backend) return std::move(backend).take_error();
  auto update_state = context.state<UpdateProcess>("updateState");
  if (!update_state) return std::move(update_state).take_error();
  auto diagnostics = context.state<DiagnosticsSnapshot>("diagnostics");
  if (!diagnostics) return std::move(diagnostics).take_error();

  auto held = backend_activity::backend_is_held(**backend);
  if (!held) return std::move(held).take_error();
  // Install doesn't stop a held backend as update and repair do; it refuses, and does so before
  // the slot is taken.
  if (*held) return base::err(std::string(kBackendBlocksInstall));
  auto ticket = take_job_slot((*install)->job_slot(), studio::StudioJob::install,
                              {install::kAlreadyRunning, kUpdateBlocksInstall, kRepairBlocksInstall});
  if (!ticket) return std::move(ticket).take_error();
  // Checked with the slot already held. A refusal here gives the slot back, because the ticket
  // goes out of scope on return.
  if (auto refusal = backend_activity::local_backend_blocks_mutation({})) return base::err(std::move(*refusal));

  install::InstallOptions options;
  options.skip_long_paths = args.skip_long_paths.value_or(false);
  // A chat-only install is one without torch: chatOnly true sets no_torch, and a missing value
  // installs torch.
  options.no_torch = args.chat_only.value_or(false);
  try {
    // The ticket was taken outside the try block, so the slot stays held while an exception is
    // turned into the answer and is freed only when the command returns.
    return answer(install::run_installer({&context.app(), *install, *diagnostics, false, std::nullopt, options}, *ticket));
  } catch (const std::exception& e) {
    return base::err(fmt::format("Install task panicked: {}", e.what()));
  }
}

host::CommandResult start_backend_update(host::CommandContext& context) {
  auto states = take_states(context, true);
  if (!states) return std::move(states).take_error();
  log::info(kLogTarget, "start_backend_update command called");
  // A repair's installer step holds the slot as the repair; a running installer is named first.
  if (install::is_install_running(*states->install)) return base::err(std::string(kInstallBlocksUpdate));
  auto ticket = take_job_slot(states->update->job_slot(), studio::StudioJob::update,
                              {kInstallBlocksUpdate, kUpdateAlreadyRunning, kRepairBlocksUpdate});
  if (!ticket) return std::move(ticket).take_error();
  // Runs only with the slot held, so an update that is refused for another job never stops the
  // backend.
  if (auto cleared = clear_the_way(*states, "update"); !cleared) {
    return std::move(cleared).take_error();
  }
  try {
    // No repair group is passed, so this run stands on its own in diagnostics. Unlike a repair, it
    // has no installer to fall back on and its status is the answer as it is.
    return answer(update::run_backend_update({&context.app(), states->update, states->diagnostics, std::nullopt}, *ticket));
  } catch (const std::exception& e) {
    return base::err(fmt::format("Update task panicked: {}", e.what()));
  }
}

struct RepairArgs {
  std::optional<bool> force_installer;
  static constexpr auto fields() { return std::tuple{host::arg("forceInstaller", &RepairArgs::force_installer)}; }
};

host::CommandResult start_managed_repair(host::CommandContext& context, const RepairArgs& args) {
  auto states = take_states(context, true);
  if (!states) return std::move(states).take_error();
  // A missing argument means the gentler way: update first, and the installer only if that isn't
  // enough.
  const bool force_installer = args.force_installer.value_or(false);
  log::info(kLogTarget, "start_managed_repair command called (force_installer={})", force_installer);
  return answer(run_repair(context.app(), *states, force_installer));
}

}  // namespace

host::CommandDeclarations studio_job_command_declarations() {
  using namespace host::declaring;
  // Each runs its job to the end.
  return {
      command("start_managed_repair", kBlocking, start_managed_repair),
      command("start_install", kBlocking, start_install),
      command("start_backend_update", kBlocking, start_backend_update),
  };
}

}  // namespace rorer_edazuri::commands
