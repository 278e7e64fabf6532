#include "app/backend/process.h"


#include <thread>

#include <fmt/format.h>

#include "app/backend/backend_stop.h"
#include "app/backend/child_environment.h"
#include "app/backend/exit_reason.h"
#include "app/backend/managed_executable.h"
#include "app/backend/output_lines.h"
#include "app/backend/owned_backend_verification.h"
#include "app/backend/runtime_lock.h"
#include "app/backend/windows_job.h"
#include "app/diagnostics/redaction.h"
#include "app/diagnostics/state.h"
#include "app/native/native_path_lease.h"
#include "app/studio_home/studio_home.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/panic.h"
#include "base/text.h"
#include "base/thread.h"
#include "platform/known_folders.h"

namespace rorer_edazuri::process {

namespace {

using Clock = std::chrono::steady_clock;

// The backend's threads may still run when the application has gone; they speak to it only while
// it is there.
void emit(const BackendContext& ctx, std::string_view event, const base::Json& payload) {
  // A failure to emit is no failure of ours.
  ctx.state->app_reach.use(ctx.app, [&](host::AppHandle& app) { app.emit(event, payload); });
}

// Runs `body` on a detached named thread; the spawn does not wait for its companions.
void start_thread(std::string name, std::function<void()> body) {
  auto thread = base::NamedThread::spawn(std::move(name), std::move(body));
  if (thread) {
    thread->detach();
  } else {
    log::error(kLogTarget, "Could not start the backend thread: {}", thread.error());
  }
}

std::string joined_arguments(const PythonLaunch& launch) {
  std::string text = base::utf8_lossy(launch.program.string());
  for (const auto& arg : launch.args) text += " " + base::utf8_lossy(arg);
  return text;
}

}  // namespace

std::vector<std::string> backend_arguments(std::uint16_t port) {
  return {"studio", "--api-only", "-H", "127.0.0.1", "-p", std::to_string(port)};
}

std::string start_timeout_message(const std::string& joined_lines, std::chrono::milliseconds deadline) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(deadline).count();
  if (base::trim(joined_lines).empty()) {
    return fmt::format(
        "The Vozev backend did not start within {} seconds and produced no output at all. It is still running but "
        "is not responding.",
        seconds);
  }
  return fmt::format("The Vozev backend did not start within {} seconds. Its last output was:\n{}", seconds,
                     joined_lines);
}

base::Result<std::uint64_t> spawn_backend(const BackendContext& ctx, std::uint16_t port) {
  auto lock = acquire_runtime_lock();
  if (!lock) return std::move(lock).take_error();
  // The lock guard lives until this function returns, on every path.

  auto fail = [&](std::string_view step, std::optional<std::uint64_t> generation, std::string text) {
    if (ctx.diagnostics) diagnostics::state::record_managed_backend(*ctx.diagnostics, port, generation, step, text);
    return base::err(std::move(text));
  };

  if (auto job = windows_job::app_job()) {
    auto armed = job->kill_on_close();
    if (!armed || !*armed) {
      if (auto rearmed = windows_job::rearm_job_cleanup(); !rearmed) {
        return base::err("Refusing to start the backend with crash cleanup disarmed: " + rearmed.error());
      }
      ctx.shutdown->reset_shutdown_guard();
    }
  }

  auto executable = resolve_backend_binary();
  if (!executable) {
    return fail("resolve_backend_binary", std::nullopt, "Vozev binary not found. Please install Vozev first.");
  }
  auto working_dir = resolve_working_directory();
  if (!working_dir) {
    return fail("resolve_working_directory", std::nullopt,
                "Failed to pick a working directory for the backend: " + working_dir.error());
  }
  auto launch = build_python_launch(*executable, backend_arguments(port), false);
  if (!launch) return fail("build_backend_command", std::nullopt, launch.error());
  std::string command_text = "Starting backend: " + joined_arguments(*launch);

  platform::Command command(launch->program);
  command.args(launch->args)
      .stdout_mode(platform::Stdio::Pipe)
      .stderr_mode(platform::Stdio::Pipe)
      .stdin_mode(platform::Stdio::Null)
      .new_process_group();

  std::string owner_token = desktop_backend_owner::new_owner_token();
  std::string install_id;
  {
    auto profile = platform::profile_dir();
    std::string error;
    if (!profile) {
      error = "could not resolve the home directory";
    } else {
      auto path = desktop_backend_owner::install_id_path(*profile);
      auto id = desktop_backend_owner::load_or_create_install_id(path, true);
      if (!id) {
        error = id.error();
      } else if (!id->has_value()) {
        error = "could not create the desktop ownership id at " + path.string();
      } else {
        install_id = **id;
      }
    }
    if (!error.empty()) {
      return fail("claim_backend_ownership", std::nullopt, "Failed to claim ownership of the backend: " + error);
    }
  }

  if (auto prepared = managed_cli_context(command, working_dir->string()); !prepared) {
    return fail("managed_cli_context", std::nullopt, "Failed to prepare the Vozev backend command: " + prepared.error());
  }
  command.env_remove("_VOZEV_STUDIO_RUNTIME_GATE_HANDOFF");
  command.env("_VOZEV_STUDIO_RUNTIME_GATE_ACQUIRE", "1");
  if (ctx.app != nullptr) {
    if (auto intake = ctx.app->try_state<NativeIntakeState>()) {
      const std::string lease_secret = base::base64url_encode(intake->lease_secret());
      set_lease_secret_env(command, lease_secret);
      ctx.state->known_secrets.remember(lease_secret);
    }
  }
  // The backend reads the desktop secret itself; whatever it prints of it stays out of the logs.
  if (auto desktop_secret = desktop_backend_owner::read_desktop_secret(); desktop_secret && desktop_secret->has_value()) {
    ctx.state->known_secrets.remember(**desktop_secret);
  }
  desktop_backend_owner::apply_owner_env(command, owner_token);
  for (const char* name : {"VOZEV_HOME", "VOZEV_STUDIO_HOME", "STUDIO_HOME", "VOZEV_PORTABLE"}) {
    command.env_remove(name);
  }
  if (auto custom = studio_home::custom_studio_home_for_profile()) set_studio_home_env(command, *custom);
  command.env("PYTHONUTF8", "1");
  command.env("PYTHONIOENCODING", "utf-8");

  std::uint64_t generation = 0;
  BackendSessionHandle session;
  base::UniqueFd out_pipe;
  base::UniqueFd err_pipe;
  {
    auto guard = ctx.state->data.lock();
    if (guard.was_poisoned()) return base::err(std::string(kPoisonText));
    BackendData& d = *guard;
    if (!std::holds_alternative<NoBackend>(d.child)) return base::err(std::string(kAlreadyRunning));
    ctx.shutdown->store(false);
    generation = ++d.generation;
    d.validated_port.reset();
    d.recent_output.clear();
    d.intentional_stop = false;
    d.session.reset();
    d.health_watchdog_generation.reset();
    d.start_timed_out = false;
    d.child = NoBackend{};

    if (ctx.diagnostics) {
      auto started = diagnostics::state::begin_backend_session(*ctx.diagnostics, port, generation);
      session = BackendSessionHandle{started.session_id, started.phase_log};
    }
    auto child = platform::spawn(command);
    if (!child) return fail("spawn_backend", generation, "Failed to spawn backend: " + child.error());
    auto pid = static_cast<std::uint32_t>(child->pid());
    out_pipe = child->take_stdout();
    err_pipe = child->take_stderr();

    auto ownership = desktop_backend_owner::write_spawn_metadata(owner_token, install_id, port, generation, pid);
    if (!ownership) {
      stop_spawned_backend(std::move(*child), std::nullopt, std::nullopt, pid);
      return fail("activate_backend_ownership", generation,
                  "Failed to claim ownership of the backend, so it was stopped: " + ownership.error());
    }
    d.child = SpawnedBackend{std::move(*ownership), std::move(*child), generation, std::nullopt, pid};
    d.session = session;
  }

  log::info(kLogTarget, "{}", command_text);
  diagnostics::phase_log::append_output(session.log, "meta", command_text);

  auto deadline = Clock::now() + kStartDeadline.get();
  start_thread("backend-watchdog", [ctx, generation, log = session.log] { run_start_watchdog(ctx, generation, log); });
  ReaderInputs inputs{ctx, generation, deadline, session.session_id, session.log};
  if (out_pipe) {
    start_thread("backend-stdout", [inputs, pipe = std::make_shared<base::UniqueFd>(std::move(out_pipe))]() mutable {
      read_backend_stdout(inputs, std::move(*pipe));
    });
  }
  if (err_pipe) {
    start_thread("backend-stderr", [inputs, pipe = std::make_shared<base::UniqueFd>(std::move(err_pipe))]() mutable {
      read_backend_stderr(inputs, std::move(*pipe));
    });
  }
  return generation;
}

namespace {

// One line of the backend's output: logged, kept, announced. False when this reader must stop
// parsing (a newer backend, a poisoned state).
bool take_backend_line(const ReaderInputs& in, std::string_view raw, const char* stream, bool is_stdout,
                       diagnostics::redaction::StoredLines& stored) {
  OutputLine line = read_output_line(raw, is_stdout);
  // The backend may print a token, a key or a secret it was handed; what is kept on disk (the
  // phase log and the app log) is without them. The front end shows the line as it came.
  diagnostics::redaction::Context secrets;
  secrets.secrets = in.context.state->known_secrets.values();
  const std::string kept = stored.redact(line.display, secrets);
  const std::string kept_ui = is_stdout ? kept : std::string(kStderrPrefix) + kept;
  diagnostics::phase_log::append_output(in.log, stream, kept);
  {
    auto guard = in.context.state->data.lock();
    if (guard.was_poisoned() || guard->generation != in.generation) return false;
    if (guard->recent_output.size() >= kMaxRecentOutput) guard->recent_output.pop_front();
    guard->recent_output.push_back(line.ui);
  }
  if (line.port) {
    auto port = *line.port;
    in.context.state->app_reach.use(in.context.app, [&](host::AppHandle& app) {
      app.spawn_blocking([ctx = in.context, session = in.session_id, generation = in.generation, port,
                          deadline = in.deadline] { validate_backend_port(ctx, session, generation, port, deadline); });
    });
  }
  if (is_successful_request_log(line.display)) {
    log::debug(kLogTarget, "[backend] {}", kept_ui);
  } else if (kept_ui.size() > kMaxLoggedLineBytes) {
    log::info(kLogTarget, "[backend] {} [line truncated]", diagnostics::utf8_prefix_bytes(kept_ui, kMaxLoggedLineBytes));
  } else {
    log::info(kLogTarget, "[backend] {}", kept_ui);
  }
  emit(in.context, "server-log", base::Json(line.ui));
  return true;
}

void read_backend_stream(const ReaderInputs& in, base::UniqueFd& pipe, bool is_stdout) {
  const char* stream = is_stdout ? "stdout" : "stderr";
  LineReader reader(std::move(pipe));
  diagnostics::redaction::StoredLines stored(diagnostics::redaction::StoredLines::Scope::credentials);
  std::string raw;
  std::string error;
  while (true) {
    auto status = reader.next(raw, error);
    if (status == LineReader::Status::End) return;
    if (status == LineReader::Status::Error) {
      log::warn(kLogTarget, "Error reading backend {}: {}", stream, error);
      break;
    }
    // A line that trips a bug is reported and ends the parsing, never the reader: the child would
    // block on a full pipe.
    bool keep_parsing = false;
    if (!base::run_guarded([&] { keep_parsing = take_backend_line(in, raw, stream, is_stdout, stored); }) || !keep_parsing) break;
  }
  // A newer backend, a poisoned state or a read error: keep the pipe empty so the old child never
  // blocks on a full pipe, but touch nothing any more.
  log::warn(kLogTarget,
            "Backend {} reader stopped parsing without eof (generation {}); draining so the child keeps a reader",
            stream, in.generation);
  reader.drain();
}

}  // namespace

void read_backend_stderr(ReaderInputs inputs, base::UniqueFd pipe) { read_backend_stream(inputs, pipe, false); }

void read_backend_stdout(ReaderInputs inputs, base::UniqueFd pipe) {
  read_backend_stream(inputs, pipe, true);

  std::optional<std::string> status_text;
  std::string reason;
  bool crashed = false;
  {
    auto guard = inputs.context.state->data.lock();
    if (guard.was_poisoned() || guard->generation != inputs.generation) return;
    BackendData& d = *guard;
    bool intentional = d.intentional_stop;
    auto* spawned = std::get_if<SpawnedBackend>(&d.child);
    if (spawned == nullptr) return;
    std::optional<platform::ExitStatus> exit;
    for (int ask = 0; ask < 30; ++ask) {
      // The first ask does not wait; each further one waits up to the poll interval on the process
      // itself, so an exit is seen the moment it happens rather than at the next tick. The child
      // is not collected yet: while it is a zombie its group still names what it left behind.
      auto polled = spawned->handle.wait_for_exit_unreaped(ask == 0 ? std::chrono::milliseconds(0)
                                                                     : kExitPollInterval.get());
      if (!polled) {
        log::warn(kLogTarget, "Failed to query backend status after stdout closed: {}", polled.error());
        break;
      }
      if (polled->has_value()) {
        exit = **polled;
        break;
      }
    }
    if (!exit) {
      log::warn(kLogTarget,
                "Backend stdout stream ended and the process has still not reported an exit status; leaving it "
                "marked as running");
      return;
    }
    status_text = exit->to_text();
    reason = backend_exit_reason(*exit);
    log::info(kLogTarget, "Backend stdout stream ended with status: {}", *status_text);
    // Nothing the backend started outlives it: its group and descendants end with it.
    end_what_is_left(spawned->pid, spawned->handle);
    BackendChild taken = std::exchange(d.child, NoBackend{});
    remove_owner_metadata(std::move(taken));
    d.validated_port.reset();
    d.session.reset();
    crashed = !intentional;
  }
  if (inputs.context.diagnostics) {
    auto guard = inputs.context.diagnostics->data.lock();
    diagnostics::state::record_backend_exit(*guard, inputs.session_id, status_text, !crashed, std::nullopt);
  }
  if (crashed) {
    log::error(kLogTarget, "Backend process stdout closed unexpectedly (crash detected)");
    // What the exit status says goes to the front end, which adds the backend's last error line.
    emit(inputs.context, "server-crashed", base::Json(reason));
  }
}

void run_start_watchdog(const BackendContext& ctx, std::uint64_t generation,
                        diagnostics::phase_log::PhaseLogHandle log) {
  auto start = Clock::now();
  // Read at every tick: the limit is constant in use, and a test shortens it once the backend has
  // printed what the test waits for.
  while (Clock::now() - start < kStartDeadline.get()) {
    std::this_thread::sleep_for(kWatchdogTick.get());
    if (ctx.shutdown->load()) return;
    auto guard = ctx.state->data.lock();
    if (guard.was_poisoned()) {
      log::warn(kLogTarget, "Backend start watchdog giving up: state mutex poisoned");
      return;
    }
    if (guard->generation != generation || std::holds_alternative<NoBackend>(guard->child) || guard->validated_port) {
      return;
    }
  }
  std::string joined;
  {
    auto guard = ctx.state->data.lock();
    if (guard.was_poisoned()) return;
    BackendData& d = *guard;
    if (d.generation != generation || d.validated_port || std::holds_alternative<NoBackend>(d.child)) return;
    d.start_timed_out = true;
    std::size_t first = d.recent_output.size() > kTimeoutLinesShown ? d.recent_output.size() - kTimeoutLinesShown : 0;
    for (std::size_t i = first; i < d.recent_output.size(); ++i) {
      if (i > first) joined += '\n';
      joined += d.recent_output[i];
    }
  }
  if (ctx.shutdown->load()) return;
  auto deadline = kStartDeadline.get();
  std::string message = start_timeout_message(joined, deadline);
  log::error(kLogTarget, "Backend start deadline exceeded after {}s",
             std::chrono::duration_cast<std::chrono::seconds>(deadline).count());
  std::uint64_t replaced = 0;
  diagnostics::phase_log::append_output(log, "error", diagnostics::redaction::redact_credentials(message, replaced));
  emit(ctx, "server-start-timeout", base::Json(message));
}

namespace {

// One validation between its attempts. Each attempt runs on the blocking pool; the pauses between
// them are timer entries, so a candidate that never proves itself holds no worker while it waits.
struct PortValidation {
  BackendContext ctx;
  std::string session_id;
  std::uint64_t generation = 0;
  std::uint16_t port = 0;
  Clock::time_point deadline;
  Clock::time_point started;
  desktop_backend_owner::DesktopBackendOwnership ownership;
  std::chrono::nanoseconds delay{};
  int attempts = 0;
};

std::chrono::nanoseconds time_left(const PortValidation& v) {
  auto left = v.deadline - Clock::now();
  return left > Clock::duration::zero() ? std::chrono::duration_cast<std::chrono::nanoseconds>(left)
                                        : std::chrono::nanoseconds::zero();
}

// The start watchdog's timeout counts as the deadline: once it was reported, no port is taken.
bool start_timed_out(const PortValidation& v) {
  auto guard = v.ctx.state->data.lock();
  return !guard.was_poisoned() && guard->generation == v.generation && guard->start_timed_out;
}

void give_up(const PortValidation& v, bool late) {
  if (late) {
    log::warn(kLogTarget, "Backend port {} verified after the start deadline; not emitting", v.port);
  } else if (v.attempts > 0) {
    log::warn(kLogTarget, "Ignoring unverified TAURI_PORT candidate {} after {} attempts", v.port, v.attempts);
  } else {
    log::warn(kLogTarget, "TAURI_PORT candidate {} arrived after the start deadline", v.port);
  }
}

// Stores and announces the port when it is still wanted.
void accept_port(const PortValidation& v) {
  bool emit_port = false;
  {
    auto guard = v.ctx.state->data.lock();
    if (guard.was_poisoned()) {
      log::warn(kLogTarget, "Backend state unavailable after port validation: {}", kPoisonText);
      return;
    }
    BackendData& d = *guard;
    emit_port = d.generation == v.generation && !d.validated_port && !d.start_timed_out &&
                std::holds_alternative<SpawnedBackend>(d.child);
    if (emit_port) {
      d.validated_port = v.port;
      update_owner_port(d.child, v.port);
    }
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - v.started).count();
  log::info(kLogTarget, "Validated backend port candidate {} valid=true emit={} in {}ms", v.port, emit_port, ms);
  if (!emit_port) return;
  if (v.ctx.diagnostics) diagnostics::state::record_reported_port(*v.ctx.diagnostics, v.session_id, v.port);
  log::info(kLogTarget, "Validated backend port: {}", v.port);
  emit(v.ctx, "server-port", base::Json(v.port));
}

void run_attempt(std::shared_ptr<PortValidation> v);

// After a pause: go on only while the candidate can still be stored.
void after_pause(std::shared_ptr<PortValidation> v) {
  {
    auto guard = v->ctx.state->data.lock();
    if (guard.was_poisoned() || guard->generation != v->generation || guard->validated_port) return;
    // A child that left the slot (stopped, or its exit seen) can never be stored any more.
    if (!std::holds_alternative<SpawnedBackend>(guard->child)) return;
  }
  if (v->ctx.app == nullptr) return run_attempt(v);
  v->ctx.state->app_reach.use(v->ctx.app, [&](host::AppHandle& app) { app.spawn_blocking([v] { run_attempt(v); }); });
}

void run_attempt(std::shared_ptr<PortValidation> v) {
  if (Clock::now() >= v->deadline || start_timed_out(*v)) return give_up(*v, false);
  ++v->attempts;
  auto timeout = std::min(time_left(*v), std::chrono::duration_cast<std::chrono::nanoseconds>(kValidationAttemptCap.get()));
  auto check = desktop_backend_owner::verify_owned_backend(v->ownership, timeout, v->port, false);
  auto* adoptable = std::get_if<desktop_backend_owner::Adoptable>(&check);
  if (adoptable != nullptr && adoptable->candidate.port == v->port) {
    if (Clock::now() >= v->deadline) return give_up(*v, true);
    return accept_port(*v);
  }
  log::debug(kLogTarget, "Port validation attempt {} for candidate {} did not verify", v->attempts, v->port);
  auto left = time_left(*v);
  if (left == std::chrono::nanoseconds::zero()) return give_up(*v, false);
  auto pause = std::chrono::ceil<std::chrono::milliseconds>(std::min(left, v->delay));
  v->delay = std::min(v->delay * 2, std::chrono::duration_cast<std::chrono::nanoseconds>(kValidationPauseCap.get()));
  v->ctx.timer->schedule(pause, [v] { after_pause(v); });
}

}  // namespace

void validate_backend_port(const BackendContext& ctx, std::string session_id, std::uint64_t generation,
                           std::uint16_t port, std::chrono::steady_clock::time_point deadline) {
  auto v = std::make_shared<PortValidation>();
  v->ctx = ctx;
  v->session_id = std::move(session_id);
  v->generation = generation;
  v->port = port;
  v->deadline = deadline;
  v->started = Clock::now();
  v->delay = std::chrono::duration_cast<std::chrono::nanoseconds>(kValidationFirstPause.get());
  {
    auto guard = ctx.state->data.lock();
    if (guard.was_poisoned()) {
      log::warn(kLogTarget, "Backend state unavailable for port validation: {}", kPoisonText);
      return;
    }
    auto* spawned = std::get_if<SpawnedBackend>(&guard->child);
    if (guard->generation != generation || guard->validated_port || spawned == nullptr) return;
    v->ownership = spawned->ownership;
  }
  run_attempt(std::move(v));
}

}  // namespace rorer_edazuri::process
