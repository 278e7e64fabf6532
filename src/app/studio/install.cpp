/*
 * Runs the bundled install script as a child process, for a first install or a repair, and turns
 * its end into a status, events and a closed diagnostics attempt. run_installer leads: it opens
 * the attempt, checks the script, starts the child under the state lock, lets two readers drain
 * the pipes while a watch polls the child, and then sorts the result into success, stopped, needs
 * elevation or failed. The child, the attempt and the elevation packages live in the shared state
 * behind a lock that can be poisoned. Each return after the attempt is opened finishes it and,
 * except when elevation is needed, also clears it from the state.
 */
#include "app/studio/install.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <stdexcept>
#include <utility>

#include "app/backend/child_environment.h"
#include "app/backend/managed_executable.h"
#include "app/backend/shell_secrets.h"
#include "app/diagnostics/phase_log.h"
#include "app/diagnostics/redaction.h"
#include "app/studio_home/studio_home.h"
#include "base/log.h"
#include "base/text.h"
#include "host/app_handle.h"
#include "platform/known_folders.h"

namespace rorer_edazuri::install {

namespace fs = std::filesystem;

namespace {

// Without an application the event is simply dropped, so callers need no check of their own.
void emit(host::AppHandle* app, std::string_view event, const base::Json& payload) {
  if (app) app->emit(event, payload);
}

// Runs while the readers work. Besides the child's own end, it adds two ways to end the run: a
// watchdog timeout and a poisoned lock. Both stop the installer before their text is returned.
studio::JobWatchEnd watch_child(const InstallerRun& run, install_watchdog::InstallWatchdog& watchdog) {
  studio::JobWatch watch{"installer", kInstallStopped, "Installer process disappeared unexpectedly.", kLogTarget,
                         kPollInterval.get(), nullptr, nullptr};
  // A watch that cannot trust the state must not leave the installer running unwatched.
  watch.on_poisoned = [&run] {
    stop_install_process(*run.state);
    return std::string(kPoisonedLock);
  };
  watch.between_polls = [&run, &watchdog]() -> std::optional<std::string> {
    install_watchdog::PollFindings found;
    {
      // The findings are copied out and the lock is released at the end of this block, so the
      // events and the stop below do not hold up the readers, which share this watchdog.
      auto guard = watchdog.lock();
      if (guard.was_poisoned()) {
        // Released by hand because this path returns from inside the block, and stopping the
        // installer should not happen with the watchdog still locked.
        guard.unlock();
        stop_install_process(*run.state);
        return std::string(kPoisonedLock);
      }
      found = install_watchdog::poll(*guard, install_watchdog::Clock::now());
    }
    // When one poll finds both a heartbeat and a timeout, the progress line goes out before the
    // installer is stopped.
    if (found.heartbeat) emit_install_progress(run.app, run.repair, *found.heartbeat);
    if (found.timeout) {
      stop_install_process(*run.state);
      return found.timeout;
    }
    return std::nullopt;
  };
  return studio::watch_job_child(run.state->data, watch);
}

// Closes the attempt, forgets it in the state, and answers `text` as the run's failure.
base::Status fail_before_start(const InstallerRun& run, const diagnostics::AttemptRef& attempt, std::string prefix,
                               std::string text) {
  // Diagnostics get the prefix that names the failed step, while the caller gets the bare text. No
  // install-failed event is sent here, so the returned error is all the caller has to show.
  diagnostics::state::finish_attempt(*run.diagnostics, attempt, std::nullopt, false, prefix + text);
  clear_install_attempt(*run.state);
  return base::err(std::move(text));
}

// The environment of the script (the studio-home decisions are made here, under the state lock).
base::Status prepare_environment(platform::Command& command, const InstallOptions& options) {
  // Cleared before anything is set, so values inherited from the shell's own environment cannot
  // steer the script past the choice made below.
  for (const char* name : {"VOZEV_HOME", "VOZEV_STUDIO_HOME", "STUDIO_HOME", "VOZEV_PORTABLE"}) {
    command.env_remove(name);
  }
  if (auto profile = platform::profile_dir()) {
    if (!studio_home::read_custom_studio_home(*profile)) {
      // A new install into the new-install folder is remembered before the script starts.
      fs::path target = studio_home::default_studio_home(*profile);
      // When the default target is the profile's own studio home there is nothing to record, and
      // the script runs without a chosen home.
      if (!studio_home::same_studio_path(target, studio_home::profile_studio_home(*profile))) {
        if (auto recorded = studio_home::record_studio_home(*profile, target); !recorded) return recorded;
      }
    }
    // Read again instead of reusing the first answer, because the block above may just have
    // recorded a home. A new home and an older custom one thus pass the same validation and set
    // the same variables.
    if (auto custom = studio_home::read_custom_studio_home(*profile)) {
      // An unusable target ends the run here, before any process exists.
      if (auto free = studio_home::validate_install_target(*custom); !free) return free;
      process::set_studio_home_env(command, *custom);
      command.env("RORER_EDAZURI_CHOSEN_STUDIO_HOME", "1");
      command.env("VOZEV_ISOLATE_UV_CACHE", "1");
    }
  }
  command.env("RORER_EDAZURI_BACKEND_VERSION", std::string(kExpectedBackendBuild));
  for (auto& [name, value] : option_variables(options)) command.env(name, value);
  // Makes Python write UTF-8 to the pipes whatever the locale is; otherwise output outside ASCII
  // could arrive in another encoding.
  command.env("PYTHONUTF8", "1");
  command.env("PYTHONIOENCODING", "utf-8");
  return {};
}

// What the run keeps after the child has been handed to the state: the pipes are taken out first,
// so the readers own them while the state owns the process.
struct Started {
  std::shared_ptr<install_watchdog::InstallWatchdog> watchdog;
  base::UniqueFd out;
  base::UniqueFd err;
};

// Steps from the running check to the stored child, under the state lock.
base::Result<Started> start_child(const InstallerRun& run, const fs::path& script) {
  auto guard = run.state->data.lock();
  if (guard.was_poisoned()) return base::err(std::string(kPoisonedLock));
  // This check and the storing of the child happen under one hold of the lock, so two calls cannot
  // both find the place empty and start two installers.
  if (guard->child) return base::err(std::string(kAlreadyRunning));
  // Both are left over from an earlier run. An old stop flag would mark this run as stopped on
  // purpose, and old packages could make a plain exit code 2 look like a request for elevation.
  guard->stopped_on_purpose = false;
  guard->elevation_packages.clear();

  auto root = process::ensure_app_root_dir(platform::profile_dir(), process::system_folders(), true);
  if (!root) return std::move(root).take_error();
  platform::Command command = installer_command(script);
  // With no standard input, a script that asks a question reads end of file at once instead of
  // waiting for an answer nobody can give. Both outputs are piped because the readers need them.
  command.current_dir(*root)
      .stdin_mode(platform::Stdio::Null)
      .stdout_mode(platform::Stdio::Pipe)
      .stderr_mode(platform::Stdio::Pipe)
      .new_process_group();
  if (auto env = prepare_environment(command, run.options); !env) return std::move(env).take_error();
  auto child = platform::spawn(command);
  if (!child) return base::err(fmt::format("Failed to spawn install script: {}", child.error()));
  Started started;
  // The watchdog is created after the spawn has succeeded, so the time spent on folders and
  // environment does not count against the installer.
  started.watchdog = std::make_shared<install_watchdog::InstallWatchdog>(
      install_watchdog::fresh_watchdog(install_watchdog::Clock::now()));
  started.out = child->take_stdout();
  started.err = child->take_stderr();
  // Stored last: each earlier return leaves the state without a child, so a failed start does not
  // block the next one as already running.
  guard->child = std::move(*child);
  return started;
}

// An installer that reports success but left no studio has failed all the same; said so, with its
// log, the user is not sent back to the first set-up screen without a word.
std::optional<std::string> missing_install_text(const diagnostics::AttemptRef& attempt) {
  // The presence of a backend executable is the whole test; the rest only builds the message.
  if (process::resolve_backend_binary()) return std::nullopt;
  std::string home;
  if (auto profile = platform::profile_dir()) home = base::utf8_lossy(studio_home::effective_studio_home(*profile).string());
  std::string log;
  // The last segment of the phase log is the one named. Without a log or any segment, the sentence
  // about it is left out.
  if (attempt.phase_log) {
    auto phase_log = attempt.phase_log->lock();
    if (!phase_log->segments().empty()) log = base::utf8_lossy(phase_log->segments().back().string());
  }
  std::string text = home.empty() ? "The installer finished, but the Vozev studio is not there."
                                  : fmt::format("The installer finished, but the Vozev studio is not there: {} holds no "
                                                "studio environment.",
                                                home);
  if (!log.empty()) text += fmt::format(" The installer's log is {}.", log);
  text += " Choose Retry to run the installer again.";
  return text;
}

// For the log line only: cmake and git become ["cmake", "git"], and an empty list becomes [].
// Quotes inside a name are not escaped.
std::string packages_text(const std::vector<std::string>& packages) {
  std::vector<std::string> quoted;
  for (const auto& name : packages) quoted.push_back(fmt::format("\"{}\"", name));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

}  // namespace

bool is_install_running(InstallProcess& state) { return studio::job_running(state.data); }

void stop_install_process(InstallProcess& state) { studio::stop_job(state.data, "Install", "installer", kLogTarget); }

void clear_install_attempt(InstallProcess& state) { studio::clear_job_attempt(state.data); }

// Taking empties the state under the lock, so of two callers only one gets the attempt. A poisoned
// state answers the same as an empty one.
std::optional<diagnostics::AttemptRef> take_attempt(InstallProcess& state) {
  auto guard = state.data.lock();
  if (guard.was_poisoned()) return std::nullopt;
  return std::exchange(guard->attempt, std::nullopt);
}

// An attempt without a repair group stays where it is. One with a group is removed as a whole,
// although only the group's id is handed back.
std::optional<std::string> take_kept_repair_group(InstallProcess& state) {
  auto guard = state.data.lock();
  if (guard.was_poisoned() || !guard->attempt || !guard->attempt->repair_group_id) return std::nullopt;
  return std::exchange(guard->attempt, std::nullopt)->repair_group_id;
}

// Returns a copy, so the caller can use the list after the lock is gone. A poisoned state gives an
// empty list, which makes run_installer treat exit code 2 as an ordinary failure.
std::vector<std::string> elevation_packages(InstallProcess& state) {
  auto guard = state.data.lock();
  if (guard.was_poisoned()) return {};
  return guard->elevation_packages;
}

void emit_install_progress(host::AppHandle* app, bool repair, std::string_view text) {
  log::info(kLogTarget, "[install] {}", text);
  emit(app, repair ? "repair-progress" : "install-progress", base::Json(shown_text(text)));
}

void emit_install_complete(host::AppHandle* app) {
  log::info(kLogTarget, "[install] Installation complete");
  emit(app, "install-complete", base::Json(nullptr));
}

// run_installer calls this for a first install only; a repair reports its failure through the
// returned status, leaving the message to its caller.
void emit_install_failed(host::AppHandle* app, std::string_view message, bool disk_full) {
  // The user sees the message as it is; the log keeps it redacted.
  log::error(kLogTarget, "[install] FAILED: {}", diagnostics::redaction::redact(message));
  base::Json payload = base::Json::object();
  payload["message"] = std::string(message);
  payload["diskFull"] = disk_full;
  emit(app, "install-failed", payload);
}

// The caller must already hold the job slot for an install or a repair; a ticket for an update is
// refused even if it holds the slot. The check comes before the attempt is opened, so the
// exception leaves nothing to close.
base::Status run_installer(const InstallerRun& run, const studio::JobTicket& ticket) {
  if (!ticket.holds(run.state->job_slot()) || ticket.job() == studio::StudioJob::update) {
    throw std::logic_error("the installer runs only under the install's or the repair's hold of the job slot");
  }
  // A repair's install step joins the group it was given, so its attempt is filed with the rest of
  // that repair.
  auto attempt = run.repair_group
                     ? diagnostics::state::begin_repair_attempt(*run.diagnostics, *run.repair_group, "install")
                     : diagnostics::state::begin_attempt(*run.diagnostics, "install");
  {
    // A poisoned state is passed over here without an error because start_child tests the same
    // lock and ends the run there, with the local attempt still at hand to be closed.
    auto guard = run.state->data.lock();
    if (!guard.was_poisoned()) guard->attempt = attempt;
  }
  emit_install_progress(run.app, run.repair, "Starting installation...");

  const std::string name(installer_script_name());
  const fs::path resources = run.app ? run.app->paths().resource_dir() : fs::path();
  // A run without an application has no resource folder either, so it ends here before anything is
  // spawned.
  if (resources.empty()) {
    return fail_before_start(run, attempt, "resolve_install_script: ",
                             fmt::format("Failed to resolve bundled {}: the application's resource folder is not known.", name));
  }
  const fs::path script = resources / name;
  const std::string shown = base::utf8_lossy(script.string());
  log::info(kLogTarget, "Production: using bundled script at {}", shown);
  diagnostics::phase_log::append_output(attempt.phase_log, "meta", "Using script: " + shown);

  // Handled apart from fail_before_start because the reason is recorded without a prefix and, for
  // a first install, is also sent as an event.
  if (auto unreadable = check_script_readable(script)) {
    diagnostics::state::finish_attempt(*run.diagnostics, attempt, std::nullopt, false, *unreadable);
    clear_install_attempt(*run.state);
    if (!run.repair) emit_install_failed(run.app, *unreadable, false);
    return base::err(*unreadable);
  }
  emit_install_progress(run.app, run.repair, "Using script: " + shown);

  auto started = start_child(run, script);
  if (!started) return fail_before_start(run, attempt, "spawn_install_script: ", started.error());

  // Held by shared pointer because the readers below keep copies of it, and one that is still
  // reading must not be left with a dangling reference. The redaction context is likewise taken
  // once here, so readers do not have to ask the application for its secrets later.
  auto failure = std::make_shared<SharedFailureState>();
  // The readers may outlive the run (a grandchild holding the pipes) and the application: they speak
  // to it only while it is there.
  InstallerReaders readers{run.app ? EventSink([app = run.app, state = run.state](std::string_view event,
                                                                                 const base::Json& payload) {
                             state->app_reach.use(app, [&](host::AppHandle& target) { target.emit(event, payload); });
                           })
                                   : EventSink(),
                           run.app ? EventBatchSink([app = run.app, state = run.state](std::vector<host::EmittedEvent> events) {
                             state->app_reach.use(app, [&](host::AppHandle& target) { target.emit_all(std::move(events)); });
                           })
                                   : EventBatchSink(),
                           run.diagnostics,
                           attempt,
                           started->watchdog,
                           failure,
                           run.state,
                           run.repair,
                           diagnostics::redaction::current_context(backend::shell_secrets(run.app))};
  // Each reader captures the whole set by value, for the same reason. The watch may use plain
  // references, since its result is needed before this call can return.
  studio::JobWatchEnd end = studio::run_job_readers(
      std::move(started->out), std::move(started->err),
      {[readers](base::UniqueFd pipe) { read_installer_stdout(readers, std::move(pipe)); },
       [readers](base::UniqueFd pipe) { read_installer_stderr(readers, std::move(pipe)); }},
      [&] { return watch_child(run, *started->watchdog); }, "installer", kLogTarget);

  // A failure here means the watch ended without a usable exit status, which is why the attempt is
  // finished with none.
  if (end.failure) {
    const std::string& text = *end.failure;
    // A deliberate stop is told from other failures only by its text, so kInstallStopped has to
    // come through the watch unchanged. It is logged and returned but sends no install-failed
    // event, while a timeout does for a first install.
    bool stopped = text == kInstallStopped;
    diagnostics::state::finish_attempt(*run.diagnostics, attempt, std::nullopt, stopped, text);
    clear_install_attempt(*run.state);
    if (stopped) {
      log::info(kLogTarget, "[install] Installation stopped intentionally");
    } else if (!run.repair) {
      emit_install_failed(run.app, text, false);
    }
    return base::err(text);
  }

  // Relies on the watch giving an exit whenever it gives no failure.
  const platform::ExitStatus status = *end.exit;
  const std::string status_text = studio::exit_status_text(status);
  if (status.success()) {
    // Exit code 0 is not enough: if no backend executable can be found afterwards, the run is
    // closed and reported as failed.
    if (auto missing = missing_install_text(attempt)) {
      diagnostics::state::finish_attempt(*run.diagnostics, attempt, status_text, false,
                                         diagnostics::redaction::redact(*missing));
      clear_install_attempt(*run.state);
      if (!run.repair) emit_install_failed(run.app, *missing, false);
      return base::err(*missing);
    }
    diagnostics::state::finish_attempt(*run.diagnostics, attempt, status_text, false, std::nullopt);
    clear_install_attempt(*run.state);
    if (!run.repair) emit_install_complete(run.app);
    return {};
  }

  const std::int32_t code = studio::exit_code_of(status);
  auto packages = elevation_packages(*run.state);
  // Both signs are needed. The packages must come from this run, as start_child emptied the list;
  // code 2 with no packages falls through to the ordinary failure below.
  if (code == 2 && !packages.empty()) {
    diagnostics::state::record_elevation_packages(*run.diagnostics, attempt, packages);
    diagnostics::state::finish_attempt(*run.diagnostics, attempt, status_text, end.stopped_on_purpose,
                                       "needs_elevation");
    log::info(kLogTarget, "[install] Needs elevation for packages: {}", packages_text(packages));
    base::Json list = base::Json::array();
    for (const auto& name_text : packages) list.push_back(name_text);
    emit(run.app, run.repair ? "repair-needs-elevation" : "install-needs-elevation", list);
    // The attempt stays in the state until the elevation is cancelled or a repair takes it over.
    return base::err(std::string(kNeedsElevation));
  }

  InstallFailure summary;
  {
    // If a reader left the collected failure poisoned, the exit code alone supplies the message,
    // so the user still gets one.
    auto guard = failure->lock();
    summary = guard.was_poisoned() ? exit_code_failure(code) : guard->summary(code, script);
  }
  // Added after either kind of summary, because a process ended by a signal did not choose its
  // exit code and the number alone would mislead.
  if (status.signal) summary.message += fmt::format(" The installer was ended by {}.", platform::signal_name(*status.signal));
  // Diagnostics keep the redacted message, while the event and the returned error carry it in
  // full.
  diagnostics::state::finish_attempt(*run.diagnostics, attempt, status_text, end.stopped_on_purpose,
                                     diagnostics::redaction::redact(summary.message));
  clear_install_attempt(*run.state);
  // The only call that can report a full disk; the earlier ones pass false because no summary of
  // the output exists at those points.
  if (!run.repair) emit_install_failed(run.app, summary.message, summary.disk_full);
  return base::err(summary.message);
}

}  // namespace rorer_edazuri::install
