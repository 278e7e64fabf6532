/*
 * Carries one backend update from its start to a recorded outcome. run_backend_update opens a
 * diagnostics attempt, takes the runtime lock and calls spawn_update, which checks that the
 * managed environment is free, settles staged leftovers, starts the child and blocks while its
 * output is read and its exit awaited. The child sits in the shared state under a mutex, where
 * both the watch and a stop request reach it. An error text reported by the tool travels back
 * through the error slot. Each return after the attempt has begun finishes it first and then
 * clears it from the state.
 */
#include "app/studio/update.h"

#include <fmt/format.h>

#include <stdexcept>

#include "app/backend/child_environment.h"
#include "app/backend/managed_env_in_use.h"
#include "app/backend/managed_executable.h"
#include "app/backend/shell_secrets.h"
#include "app/backend/runtime_lock.h"
#include "app/diagnostics/phase_log.h"
#include "app/diagnostics/redaction.h"
#include "app/diagnostics/studio_dir.h"
#include "app/studio/install.h"
#include "app/studio/staged_update.h"
#include "app/studio_home/studio_home.h"
#include "app/studio/update_output.h"
#include "base/log.h"
#include "base/text.h"
#include "host/app_handle.h"
#include "platform/known_folders.h"

namespace rorer_edazuri::update {

namespace fs = std::filesystem;

namespace {

// Borrows the UpdateRun, so it must not outlive the call that received it. The error slot is
// shared instead, because the output readers keep their own hold on it.
struct RunContext {
  const UpdateRun& run;
  fs::path executable;
  std::string event;
  diagnostics::AttemptRef attempt;
  std::shared_ptr<UpdateErrorSlot> error_slot;
};

// The child ended by itself: its status and whether a stop had been asked for by then.
struct RunResult {
  platform::ExitStatus status;
  bool stopped_on_purpose = false;
};

void emit(host::AppHandle* app, std::string_view event, const base::Json& payload) {
  if (app) app->emit(event, payload);
}

// A path that cannot be examined counts as no regular file instead of throwing.
bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Leftover trees are deleted on the application's blocking pool; without an application (a
// caller of its own) they are deleted before the update goes on.
base::TaskSpawner leftover_deleter(host::AppHandle* app) {
  return [app](std::function<void()> task) {
    if (app) {
      app->spawn_blocking(std::move(task));
    } else {
      task();
    }
  };
}

// The staged runtime update of an earlier release is settled before the child starts.
base::Status settle_staged_update(host::AppHandle* app) {
  const fs::path studio = diagnostics::studio_dir();
  std::error_code ec;
  // The stage is examined without following links, so even a dangling symlink counts as a
  // leftover; the backup must resolve to a directory.
  bool staged = fs::is_directory(studio / ".update-prev", ec) || fs::exists(fs::symlink_status(studio / ".update-stage", ec));
  if (!staged) return {};
  // This comes before anything is moved or deleted, and it is what justifies passing false for
  // in_use to the recovery below.
  if (staged_update::runtime_in_use(studio)) return base::err(std::string(kStagedUpdateWaiting));
  const base::TaskSpawner spawn = leftover_deleter(app);
  staged_update::cleanup_stale_stage(studio, spawn);
  if (auto recovered = staged_update::recover_staged_update(studio, false, spawn); !recovered) return recovered;
  // A record that survives recovery means the backup is still unsettled, so no new update is
  // started over it.
  if (regular_file(studio / ".update-prev" / "PENDING.json")) return base::err(std::string(kStagedUpdateWaiting));
  return {};
}

base::Status prepare_environment(platform::Command& command) {
  // Inherited values would point the child's Python at another standard library or other modules.
  command.env_remove("PYTHONHOME").env_remove("PYTHONPATH");
  auto working = process::resolve_working_directory();
  if (!working) return base::err(fmt::format("Failed to pick a working directory for the update: {}", working.error()));
  if (auto applied = process::apply_studio_home_env(command, working->string(), process::kUpdateStudioHomeEnvVars);
      !applied) {
    return base::err(fmt::format("Failed to pick a working directory for the update: {}", applied.error()));
  }
  // The removal stands between the two steps that set the environment: values inherited from the
  // shell are dropped first, and a home recorded by the user is applied afterwards, where the
  // removal cannot undo it.
  command.env_remove("VOZEV_STUDIO_HOME").env_remove("STUDIO_HOME");
  if (auto profile = platform::profile_dir()) {
    if (auto custom = studio_home::read_custom_studio_home(*profile)) process::set_studio_home_env(command, *custom);
  }
  // The last two variables make Python write UTF-8 into the pipes whatever the locale is.
  command.env("VOZEV_TAURI_UPDATE", "1")
      .env("VOZEV_PROGRESS_PERCENT_STEP", "5")
      .env("SKIP_STUDIO_FRONTEND", "1")
      .env("RORER_EDAZURI_BACKEND_VERSION", std::string(install::kExpectedBackendBuild))
      .env("_VOZEV_STUDIO_RUNTIME_GATE_HANDOFF", "1")
      .env("PYTHONUTF8", "1")
      .env("PYTHONIOENCODING", "utf-8");
  return {};
}

// The read ends of the child's pipes, owned here until the readers take them; the child itself
// stays in the shared state.
struct Started {
  base::UniqueFd out;
  base::UniqueFd err;
};

base::Result<Started> start_child(const RunContext& context) {
  // Held from the check for a running child until the new one is stored, so two starts cannot both
  // spawn, and code that takes this lock never sees a spawned child missing from the state.
  auto guard = context.run.state->data.lock();
  if (guard.was_poisoned()) return base::err(std::string(install::kPoisonedLock));
  if (guard->child) return base::err("Update is already running.");
  // Without this reset, a stop of the previous run would be taken for a stop of this one.
  guard->stopped_on_purpose = false;
  auto launch = process::build_python_launch(context.executable, {"studio", "update"}, true);
  if (!launch) return std::move(launch).take_error();
  platform::Command command(launch->program);
  command.args(launch->args);
  if (auto env = prepare_environment(command); !env) return std::move(env).take_error();
  // The update never reads input; a terminal the shell was started from stays the shell's.
  command.stdin_mode(platform::Stdio::Null)
      .stdout_mode(platform::Stdio::Pipe)
      .stderr_mode(platform::Stdio::Pipe)
      .new_process_group();
  auto child = platform::spawn(command);
  if (!child) return base::err(fmt::format("Failed to spawn update: {}", child.error()));
  // The pipes are taken out before the child is moved into the state, where other threads can
  // reach it.
  Started started{child->take_stdout(), child->take_stderr()};
  guard->child = std::move(*child);
  return started;
}

studio::JobWatchEnd wait_for_child(const UpdateRun& run) {
  // A steady clock keeps the limit unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + kUpdateLimit.get();
  // A poisoned state is taken over and used.
  studio::JobWatch watch{"update", kUpdateStopped, "Update process disappeared unexpectedly.", kLogTarget,
                         kPollInterval.get(), nullptr, nullptr};
  // An empty answer lets the watch go on; a text ends it as a failure. The child is stopped before
  // the text is returned, so a timed-out update is not simply left running. Capturing `run` by
  // reference is fine because the watch ends within this call.
  watch.between_polls = [&run, deadline]() -> std::optional<std::string> {
    if (std::chrono::steady_clock::now() < deadline) return std::nullopt;
    stop_update_process(*run.state);
    return std::string("Update timed out after 2 hours");
  };
  return studio::watch_job_child(run.state->data, watch);
}

base::Result<RunResult> spawn_update(const RunContext& context) {
  // Both refusals come before the child exists, and the environment is checked first so that
  // leftovers are not touched while a process uses it.
  if (auto free = process::find_processes_using_managed_env(context.executable); !free) return std::move(free).take_error();
  if (auto settled = settle_staged_update(context.run.app); !settled) return std::move(settled).take_error();
  auto started = start_child(context);
  // Only failures to start get this prefix, as in "spawn_update: Update is already running."; the
  // two refusals above pass through unchanged.
  if (!started) return base::err(fmt::format("spawn_update: {}", started.error()));

  // The readers may outlive the run and the application: they speak to it only while it is there.
  UpdateReaders readers{context.run.app ? install::EventSink([app = context.run.app, state = context.run.state](
                                                                 std::string_view event, const base::Json& payload) {
                          // The captured state keeps app_reach alive for a late reader, while the
                          // application is a bare pointer and is therefore touched only inside
                          // use().
                          state->app_reach.use(app, [&](host::AppHandle& target) { target.emit(event, payload); });
                        })
                                        : install::EventSink(),
                        context.event,
                        context.run.diagnostics,
                        context.attempt,
                        context.error_slot,
                        diagnostics::redaction::current_context(backend::shell_secrets(context.run.app))};
  // Each reader lambda holds its own copy of `readers`, so it does not depend on this stack frame.
  studio::JobWatchEnd end = studio::run_job_readers(
      std::move(started->out), std::move(started->err),
      {[readers](base::UniqueFd pipe) { read_update_stdout(readers, std::move(pipe)); },
       [readers](base::UniqueFd pipe) { read_update_stderr(readers, std::move(pipe)); }},
      [&] { return wait_for_child(context.run); }, "update", kLogTarget);
  // A failure means there is no usable exit status; the line after it relies on `exit` being set
  // otherwise.
  if (end.failure) return base::err(*end.failure);
  return RunResult{*end.exit, end.stopped_on_purpose};
}

}  // namespace

bool is_update_running(UpdateProcess& state) { return studio::job_running(state.data); }

// Asks the job slot rather than the child, so a repair counts as running for its whole hold, even
// while no update child exists.
bool is_repair_running(UpdateProcess& state) { return state.job_slot().holder() == studio::StudioJob::repair; }

void stop_update_process(UpdateProcess& state) { studio::stop_job(state.data, "Update", "update", kLogTarget); }

void clear_update_attempt(UpdateProcess& state) { studio::clear_job_attempt(state.data); }

base::Status run_backend_update(const UpdateRun& run, const studio::JobTicket& ticket) {
  // A wrong ticket is a programming error, so it throws before any attempt is recorded instead of
  // answering a failure.
  if (!ticket.holds(run.state->job_slot()) || ticket.job() == studio::StudioJob::install) {
    throw std::logic_error("the update runs only under the update's or the repair's hold of the job slot");
  }
  auto attempt = run.repair_group
                     ? diagnostics::state::begin_repair_attempt(*run.diagnostics, *run.repair_group, "update")
                     : diagnostics::state::begin_attempt(*run.diagnostics, "update");
  {
    // The inner block releases the lock before start_child needs it. A poisoned lock is passed
    // over here, and start_child later refuses on it.
    auto guard = run.state->data.lock();
    if (!guard.was_poisoned()) guard->attempt = attempt;
  }
  // A repair learns the outcome from the returned status; the closing "update-complete" and
  // "update-failed" events are sent only for a plain update.
  const bool plain = !run.repair_group;
  auto executable = process::resolve_backend_binary();
  if (!executable) {
    diagnostics::state::finish_attempt(*run.diagnostics, attempt, std::nullopt, false, std::string(kBinaryMissing));
    clear_update_attempt(*run.state);
    return base::err(std::string(kBinaryMissing));
  }
  const std::string shown = base::utf8_lossy(executable->string());
  const std::string event = plain ? "update-progress" : "repair-progress";
  log::info(kLogTarget, "[update] Starting backend update via {}", shown);
  diagnostics::phase_log::append_output(attempt.phase_log, "meta", "Starting backend update via " + shown);
  emit(run.app, event, base::Json("Starting backend update..."));

  RunContext context{run, *executable, event, attempt, std::make_shared<UpdateErrorSlot>()};
  base::Result<RunResult> outcome = base::err(std::string());
  // A variable declared in an if condition lives through the else branch too, which is what keeps
  // the runtime lock held during spawn_update.
  if (auto lock = process::acquire_runtime_lock(); !lock) {
    outcome = std::move(lock).take_error();
  } else {
    outcome = spawn_update(context);
  }  // the runtime lock is released here, after the readers ended

  std::optional<std::string> reported;
  {
    // Copied under the lock, since a reader that outlives the run may still write to the slot.
    auto slot = context.error_slot->lock();
    if (!slot.was_poisoned()) reported = *slot;
  }

  // Covers refusals, failed starts and the time limit alike, none of which has an exit status to
  // record.
  if (!outcome) {
    const std::string& text = outcome.error();
    diagnostics::state::finish_attempt(*run.diagnostics, attempt, std::nullopt, false, text);
    clear_update_attempt(*run.state);
    log::error(kLogTarget, "[update] {}", text);
    if (plain) emit(run.app, "update-failed", base::Json(text));
    return base::err(text);
  }
  const std::string status_text = studio::exit_status_text(outcome->status);
  // Success is tested before the stop flag, so a child that still finished with success after a
  // stop request counts as a completed update.
  if (outcome->status.success()) {
    diagnostics::state::finish_attempt(*run.diagnostics, attempt, status_text, false, std::nullopt);
    clear_update_attempt(*run.state);
    log::info(kLogTarget, "[update] Backend update complete");
    if (plain) emit(run.app, "update-complete", base::Json(nullptr));
    return {};
  }
  // A requested stop is recorded as intentional and sends no "update-failed" event.
  if (outcome->stopped_on_purpose) {
    diagnostics::state::finish_attempt(*run.diagnostics, attempt, status_text, true, std::string(kUpdateStopped));
    clear_update_attempt(*run.state);
    log::info(kLogTarget, "[update] Update stopped intentionally");
    return base::err(std::string(kUpdateStopped));
  }
  // The tool's own reported error wins over the exit code; without one, a child that exits with 3
  // gives "Update exited with code 3".
  std::string message = reported ? *reported
                                 : fmt::format("Update exited with code {}", studio::exit_code_of(outcome->status));
  // The tool's own words may hold secrets or personal paths: what is kept and logged is redacted
  // as the installer's failure message is; the user's own screen gets them as the tool wrote them.
  std::string on_screen = install::shown_text(message);
  const std::string stored = diagnostics::redaction::redact(on_screen);
  diagnostics::state::finish_attempt(*run.diagnostics, attempt, status_text, false, stored);
  clear_update_attempt(*run.state);
  log::error(kLogTarget, "[update] {}", stored);
  if (plain) emit(run.app, "update-failed", base::Json(on_screen));
  return base::err(std::move(on_screen));
}

}  // namespace rorer_edazuri::update
