/*
 * Ends the running backend along one of two paths, chosen by what the shared state holds as its
 * child. stop_backend takes what it needs under the state lock, releases it, and only then does
 * the slow work. A spawned backend is taken out of the state first and then ended by steadily
 * harder means. An adopted one is asked over HTTP and stays in the state until its port has
 * closed. The shutdown flag is left set on success, and put back on failure when this call raised
 * it.
 */
#include "app/backend/backend_stop.h"

#include <thread>

#include <fmt/format.h>

#include "app/backend/backend_client.h"
#include "base/log.h"
#include "platform/process_family.h"

namespace rorer_edazuri::process {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kLabelBackend = "Backend";

// How the stop marks the diagnostics session: a reason the health watchdog recorded is kept as it
// is, anything else becomes a requested stop.
void mark_requested_stop(DiagnosticsSnapshot* diagnostics) {
  if (diagnostics == nullptr) return;
  auto guard = diagnostics->data.lock();
  if (!guard->backend) return;
  auto& record = *guard->backend;
  // With the two watchdog codes intentional_stop is left alone too, so the stop that the watchdog
  // itself runs after recording one does not turn a crash into a requested stop. Another recorded
  // reason keeps its text but gains the flag.
  if (!record.terminal_reason) {
    record.intentional_stop = true;
    record.terminal_reason = "intentional_stop";
  } else if (*record.terminal_reason != "unresponsive_health_check" &&
             *record.terminal_reason != "missing_validated_port") {
    record.intentional_stop = true;
  }
}

// Runs without the state lock, on a copy of the adopted backend made by the caller. The error is
// returned only when the port still accepts connections at the end.
base::Status stop_adopted(BackendProcess& state, const AdoptedBackend& adopted, std::uint64_t generation) {
  std::uint16_t port = adopted.port;
  log::info(kLogTarget, "Stopping adopted desktop-owned backend on exact port {} (pid {})", port, adopted.pid);
  std::string error;
  // Ownership is proved before the login goes out, so a port that has passed to another program
  // gets no shutdown request from here.
  if (!backend_client::probe_owned_port(adopted.ownership, port)) {
    error = kAdoptedUnverified;
  } else if (!request_http_shutdown(port, "Adopted backend", adopted.pid)) {
    error = kAdoptedNotStopped;
  } else {
    auto noted = Clock::now();
    for (;;) {
      // The deadline is tested before the port: with a five second limit and 100 ms sleeps there
      // are at most about fifty looks.
      if (Clock::now() - noted >= kAdoptedPortCloseWait.get()) {
        error = kAdoptedNotStopped;
        break;
      }
      if (!backend_client::port_accepts_connections(port)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (error.empty()) {
    desktop_backend_owner::remove_metadata(adopted.ownership.path);
    auto guard = state.data.lock();
    if (guard.was_poisoned()) log::warn(kLogTarget, "Backend state mutex poisoned, recovering after adopted stop");
    auto* still = std::get_if<AdoptedBackend>(&guard->child);
    // The lock was free during the request, so the state may hold another backend by now. Port,
    // pid and identity must all match before it is emptied.
    if (still != nullptr && still->port == port && still->pid == adopted.pid && still->identity == adopted.identity) {
      guard->child = NoBackend{};
      guard->validated_port.reset();
      guard->session.reset();
    }
    return {};
  }
  // A failed proof or a time-out no longer matters if the port has closed since: the state is
  // cleared for this generation and the stop counts as done.
  if (!backend_client::port_accepts_connections(port)) {
    clear_adopted_backend(state, generation, port, "adopted port disappeared during stop");
    return {};
  }
  return base::err(std::move(error));
}

}  // namespace

base::Status stop_backend(BackendProcess& state, ShutdownFlag& shutdown, DiagnosticsSnapshot* diagnostics,
                          bool raise_flag_first) {
  bool remembered = shutdown.load();
  // Raised before the stop, so that a watchdog tick running meanwhile sees the flag and exits
  // instead of declaring a crash.
  if (raise_flag_first) shutdown.store(true);
  mark_requested_stop(diagnostics);

  base::Status result;
  {
    auto guard = state.data.lock();
    if (guard.was_poisoned()) log::warn(kLogTarget, "Backend state mutex poisoned, recovering for cleanup");
    BackendData& d = *guard;
    // Set even when there is no backend; that case falls through both branches and succeeds with
    // the default result.
    d.intentional_stop = true;
    if (std::holds_alternative<SpawnedBackend>(d.child)) {
      d.validated_port.reset();
      d.session.reset();
      d.health_watchdog_generation.reset();
      // The child is swapped for NoBackend before the lock is released, so a second stop finds
      // nothing to end and does not signal the same pid.
      SpawnedBackend spawned = std::get<SpawnedBackend>(std::exchange(d.child, NoBackend{}));
      guard.unlock();
      stop_spawned_backend(std::move(spawned.handle), std::move(spawned.ownership), spawned.port, spawned.pid);
    } else if (auto* adopted = std::get_if<AdoptedBackend>(&d.child)) {
      AdoptedBackend copy = *adopted;
      std::uint64_t generation = d.generation;
      // stop_adopted locks the state itself, so the lock has to be given up first; hence the copy
      // and the generation read above.
      guard.unlock();
      result = stop_adopted(state, copy, generation);
    }
  }
  if (result) {
    shutdown.store(true);
  } else if (raise_flag_first) {
    shutdown.store(remembered);
  }
  return result;
}

// Owns the handle from here on and reports no failure: a step that does not work leads to a harder
// one.
void stop_spawned_backend(platform::Child handle,
                          const std::optional<desktop_backend_owner::DesktopBackendOwnership>& ownership,
                          std::optional<std::uint16_t> port, std::uint32_t pid) {
  log::info(kLogTarget, "Stopping spawned backend process group (pid {})", pid);
  // What the backend started is learned while its tree is whole, so that descendants it leaves
  // behind (in its group or not) are still known once it has gone.
  platform::remember_family(static_cast<platform::ProcessId>(pid));
  // Each condition guards the next, and an accepted request still counts only once the process has
  // exited. Without a recorded ownership or port the stop goes straight to the console break.
  bool stopped = ownership && port && backend_client::probe_owned_port(*ownership, *port) &&
                 request_http_shutdown(*port, "Spawned backend", pid) && wait_for_backend_exit(handle);
  if (!stopped) {
    (void)platform::send_console_break(static_cast<platform::ProcessId>(pid));
    if (!wait_for_backend_exit(handle)) {
      log::warn(kLogTarget, "Backend did not exit gracefully, force killing process tree (pid {})", pid);
      kill_process_tree(pid, handle, kLabelBackend);
    }
  }
  end_what_is_left(pid, handle);
  if (ownership) desktop_backend_owner::remove_metadata(ownership->path);
}

void end_what_is_left(std::uint32_t pid, platform::Child& handle) {
  // The backend has ended but is not reaped yet, so its id and group still name it: whatever it
  // left behind goes now, then it is collected.
  auto report = platform::kill_process_tree(static_cast<platform::ProcessId>(pid));
  if (!report.all_gone) log::warn(kLogTarget, "Processes of the backend (pid {}) are still running after the stop", pid);
  (void)handle.try_wait();
}

bool wait_for_backend_exit(platform::Child& handle) {
  auto interval = std::chrono::milliseconds(100);
  // Five seconds over 100 ms gives 50, and the loop runs 51 times because the first poll does not
  // wait. A limit below 100 ms would give 0 and is raised to 1, so one full interval is still
  // waited.
  int polls = static_cast<int>(kBackendExitWait.get() / interval);
  if (polls < 1) polls = 1;
  for (int i = 0; i <= polls; ++i) {
    // Waiting on the process itself rather than sleeping blind: the answer comes when it exits.
    // It is not reaped here; the stop ends what is left of it first.
    auto status = handle.wait_for_exit_unreaped(i == 0 ? std::chrono::milliseconds(0) : interval);
    // A failed poll does not tell whether the process still runs, so it is reported as not exited
    // and the caller goes on to its next step.
    if (!status) {
      log::warn(kLogTarget, "Error polling {} process: {}", kLabelBackend, status.error());
      return false;
    }
    if (status->has_value()) {
      log::info(kLogTarget, "{} exited with status: {}", kLabelBackend, (*status)->to_text());
      return true;
    }
  }
  return false;
}

void kill_process_tree(std::uint32_t pid, platform::Child& handle, std::string_view label) {
  auto report = platform::kill_process_tree(static_cast<platform::ProcessId>(pid));
  // The wait below has no time limit, so a child that survived the tree kill is first killed
  // through its own handle.
  if (!report.all_gone) {
    log::warn(kLogTarget, "Process tree kill left processes behind for {} pid {}", label, pid);
    (void)handle.kill();
  }
  (void)handle.wait();
  log::info(kLogTarget, "{} process tree force stopped", label);
}

// True means that the shutdown was answered with a 2xx status, not that the backend has ended;
// callers then wait for the exit or for the port to close. A failed step's error text goes to the
// log only.
bool request_http_shutdown(std::uint16_t port, std::string_view label, std::optional<std::uint32_t> backend_pid) {
  namespace client = backend_client;
  auto attempt = [&]() -> base::Status {
    auto secret = desktop_backend_owner::read_desktop_secret();
    if (!secret) return std::move(secret).take_error();
    if (!secret->has_value()) return base::err("desktop auth secret not found");
    // Both requests carry a credential, so each goes out only on a connection that the system
    // shows to end at the backend: the port may change hands between the two.
    client::Recipient recipient{backend_pid};
    auto limits = client::stop_path_limits();
    auto login = client::desktop_login(port, **secret, recipient, limits);
    if (!login.ok()) return base::err(login.error);
    if (login.answer->status == 401) return base::err("desktop auth secret rejected");
    if (login.answer->status < 200 || login.answer->status > 299) {
      return base::err(fmt::format("desktop login returned HTTP {}", login.answer->status));
    }
    auto credential = client::credential_from_login(login.answer->body, **secret);
    if (!credential) return base::err(client::login_response_error(credential.error()));
    auto shutdown = client::send_with_credential(port, "POST", client::shutdown_path(*credential), *credential,
                                                 recipient, limits);
    if (!shutdown.ok()) return base::err(shutdown.error);
    if (shutdown.answer->status < 200 || shutdown.answer->status > 299) {
      return base::err(fmt::format("shutdown returned HTTP {}", shutdown.answer->status));
    }
    return {};
  };
  auto done = attempt();
  if (!done) {
    log::warn(kLogTarget, "{} exact-port HTTP shutdown failed on port {}: {}", label, port, done.error());
    return false;
  }
  log::info(kLogTarget, "{} exact-port HTTP shutdown requested on port {}", label, port);
  return true;
}

}  // namespace rorer_edazuri::process
