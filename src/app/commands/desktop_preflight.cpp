/*
 * Works out which backend the application can use and reports it to the front end. A run checks
 * the managed tool, scans the ports and probes the record of an earlier run side by side, then
 * takes a fresh snapshot of the held backend. That snapshot picks the path: nothing held, held
 * with an ownership record, or held without one. The chosen path yields a report and, for an
 * adopted backend, a mode and generation. Running jobs may still change the report before it is
 * recorded, and a watchdog is started last.
 */
#include "app/commands/desktop_preflight.h"

#include <future>
#include <variant>

#include "app/backend/backend_client.h"
#include "app/backend/backend_stop.h"
#include "app/backend/backend_watchdog.h"
#include "app/backend/desktop_backend_owner.h"
#include "app/backend/owned_backend_verification.h"
#include "app/backend/preflight_backend.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"

namespace rorer_edazuri::commands {

namespace {

namespace owner = desktop_backend_owner;
using Clock = std::chrono::steady_clock;
using preflight::DesktopPreflightReport;
using preflight::PreflightDisposition;
using preflight::managed::ManagedCliStatus;

// What the owned-backend probe came to.
struct NoRecord {};
// Like NoRecord, Refused and NotVerified, this ends without adoption: decide_without_backend falls
// through to the managed tool's state and the port scan for all four.
struct RecordRemoved {};
struct Refused {
  std::string code;
};
struct ProbeError {
  std::string text;
};
// A record that passed the first checks but was not verified, because a backend was held when the
// run began. It is verified later if that backend is gone by the second snapshot.
struct Proceed {
  owner::Candidate candidate;
};
struct Verified {
  process::AdoptionCandidate candidate;
};
struct Unmanageable {
  std::uint16_t port = 0;
  std::string reason;
};
struct NotVerified {
  std::string reason;
};
using OwnedProbe = std::variant<NoRecord, RecordRemoved, Refused, ProbeError, Proceed, Verified, Unmanageable, NotVerified>;

// Tells what follows the decision: none starts no watchdog, new_backend records a new attempt in
// the diagnostics and then sees to the watchdog, kept does just the latter.
enum class AdoptionMode { none, new_backend, kept };

// The verification of a recorded backend, on its port or on every usual port.
OwnedProbe owned_backend_probe_task(const owner::DesktopBackendOwnership& ownership, std::optional<std::uint16_t> port,
                                    bool verify_desktop_login) {
  auto check = owner::verify_owned_backend(ownership, kPreflightProbeLimit.get(), port, verify_desktop_login);
  if (auto* adoptable = std::get_if<owner::Adoptable>(&check)) return Verified{std::move(adoptable->candidate)};
  if (auto* unmanageable = std::get_if<owner::Unmanageable>(&check)) {
    return Unmanageable{unmanageable->port, unmanageable->reason};
  }
  // Whatever is neither of the two cases above has to be NotFound. Any other alternative would
  // make this std::get throw, so a new outcome needs its own branch before this line.
  return NotVerified{std::get<owner::NotFound>(check).reason};
}

// The record an earlier run may have left; with no backend held at start, a record that passed
// the previous-application checks is verified right away as an adoption candidate.
OwnedProbe probe_recorded_owner(bool held_at_start) {
  auto path = owner::metadata_path();
  if (!path) return NoRecord{};
  auto check = owner::check_previous_app(*path, owner::read_install_id());
  if (std::holds_alternative<owner::NoRecord>(check)) return NoRecord{};
  if (std::holds_alternative<owner::RemovedInvalid>(check)) return RecordRemoved{};
  if (auto* blocked = std::get_if<owner::Blocked>(&check)) return Refused{blocked->code};
  if (auto* failed = std::get_if<owner::ReadFailed>(&check)) return ProbeError{failed->message};
  auto& candidate = std::get<owner::Candidate>(check);
  // With a backend already held, the decision normally rests on that one, so the verification is
  // put off and the candidate handed back as it is.
  if (held_at_start) return Proceed{std::move(candidate)};
  return owned_backend_probe_task(candidate.ownership, candidate.port, true);
}

// A missing install or update state counts as no job, so the pointers are tested before they are
// used.
bool jobs_at_work(const PreflightStates& s) {
  return (s.install && install::is_install_running(*s.install)) || (s.update && update::is_update_running(*s.update)) ||
         (s.update && update::is_repair_running(*s.update));
}

// The held backend's port checked like a backend of unknown origin: identity, capabilities,
// leases and the wrong-secret login.
struct HeldCheck {
  // True when the identity probe got no answer. `problem` is empty then as well, just as for a
  // backend that passed, so callers must look at this field first.
  bool starting = false;
  std::optional<std::string> problem;
};
HeldCheck check_held_without_record(std::uint16_t port) {
  auto limits = backend_client::ExchangeLimits::within(kPreflightProbeLimit.get());
  auto identity = preflight::backend::probe_backend_identity(limits, port);
  if (!identity) return HeldCheck{true, std::nullopt};
  if (auto code = preflight::backend::capability_error_code(*identity)) return HeldCheck{false, code};
  // Just a reported true passes; a value that is absent and a reported false both give the same
  // code.
  if (identity->native_path_leases_supported != std::optional<bool>(true)) {
    return HeldCheck{false, std::string("native_path_leases_unsupported")};
  }
  // The login is tried with a secret that must be refused. A 401 therefore is the good answer: the
  // login exists and checks secrets. A 404 means there is no such login, and another status, for
  // example 200 or 500, or no status at all counts as a failed probe.
  auto status = preflight::backend::send_invalid_secret_probe(limits, port);
  if (status == std::optional<long>(401)) return HeldCheck{};
  if (status == std::optional<long>(404)) return HeldCheck{false, std::string("desktop_login_not_found")};
  return HeldCheck{false, std::string("desktop_login_probe_failed")};
}

// The generation is read only when the mode is not none; it names the adopted backend the watchdog
// is meant for.
struct Decision {
  DesktopPreflightReport report;
  AdoptionMode mode = AdoptionMode::none;
  std::uint64_t generation = 0;
};

// No backend held: the recorded owner, the scan and the managed state decide; a verified record
// is adopted.
base::Result<Decision> decide_without_backend(const PreflightStates& s, OwnedProbe probe, const ManagedCliStatus& managed,
                                               const preflight::backend::BackendPortVerdict& scan) {
  if (auto* proceed = std::get_if<Proceed>(&probe)) {
    probe = owned_backend_probe_task(proceed->candidate.ownership, proceed->candidate.port, true);
  }
  Decision d;
  // An error here does not end the run: no verified candidate is found below, so the report comes
  // from the managed state and the scan.
  if (auto* error = std::get_if<ProbeError>(&probe)) {
    log::warn(preflight::kLogTarget, "Desktop-owned backend probe failed; continuing without adoption: {}", error->text);
  }
  if (auto* unmanageable = std::get_if<Unmanageable>(&probe)) {
    d.report = preflight::owned_backend_unmanageable_outcome(managed, unmanageable->port, unmanageable->reason);
    return d;
  }
  auto* verified = std::get_if<Verified>(&probe);
  if (verified == nullptr) {
    d.report = preflight::managed_context_outcome(managed, scan);
    return d;
  }
  const std::uint16_t port = verified->candidate.port;
  // The report is made before the adoption is tried. If the adoption is refused because of a stop,
  // this report still goes out, and the mode stays none, so no watchdog is started.
  d.report = preflight::managed_blocker_outcome(managed, {port, verified->candidate.note});
  auto adopted = process::adopt_owned_backend(*s.state, verified->candidate, s.shutdown.get());
  if (!adopted) return std::move(adopted).take_error();
  if (adopted->refused_for_stop) {
    log::info(kLogTarget, "Desktop preflight: the application is stopping its backend; not adopting the one on port {}",
              port);
    return d;
  }
  d.generation = adopted->generation;
  // Being adopted is not enough to be watched: the managed tool's state may have led to another
  // disposition, and then the mode stays none. A backend that was adopted before this call becomes
  // kept, which avoids a second diagnostics entry.
  if (d.report.disposition == PreflightDisposition::owned_ready) {
    d.mode = adopted->newly_adopted ? AdoptionMode::new_backend : AdoptionMode::kept;
  }
  return d;
}

// A spawned child that no longer verifies: cleared when it has exited, else still starting.
DesktopPreflightReport settle_unverified_child(const PreflightStates& s, const process::BackendStateSnapshot& held,
                                               const ManagedCliStatus& managed) {
  constexpr std::string_view kReason = "state owner probe no longer verifies";
  auto guard = s.state->data.lock();
  auto* spawned = std::get_if<process::SpawnedBackend>(&guard->child);
  // The snapshot was taken before the probe, so the state may have moved on. With another
  // generation, or a child that was not spawned here, the state is not this function's to clear,
  // and the answer falls back to starting.
  if (guard->generation != held.generation || spawned == nullptr) {
    guard.unlock();
    return preflight::owned_backend_starting_outcome(managed, held.port);
  }
  // A wait of zero milliseconds just looks, so the lock is not held for as long as a child runs.
  // The exit is read without collecting the child, which keeps its pid from passing to another
  // process before the clean-up below uses it.
  auto status = spawned->handle.wait_for_exit_unreaped(std::chrono::milliseconds(0));
  if (!status) {
    guard.unlock();
    log::warn(process::kLogTarget, "Could not read the spawned backend's exit status: {}", status.error());
    return preflight::owned_backend_starting_outcome(managed, held.port);
  }
  // The result has two layers: an error means the status could not be read, an empty value that
  // the child still runs, and a filled one that it has exited. Just the last allows the state to
  // be cleared.
  if (!status->has_value()) {
    guard.unlock();
    return preflight::owned_backend_starting_outcome(managed, held.port);
  }
  log::warn(process::kLogTarget, "Clearing spawned backend state after {}; the child had exited: {}", kReason,
            (*status)->to_text());
  // The child is taken out under the lock together with its port and watchdog mark, so others see
  // either the whole old state or none of it. The clean-up works on `taken` after the unlock and
  // does not keep them waiting.
  process::BackendChild taken = std::exchange(guard->child, process::NoBackend{});
  guard->validated_port.reset();
  guard->health_watchdog_generation.reset();
  guard.unlock();
  // What the ended child left behind goes with it, then it is collected.
  auto& child = std::get<process::SpawnedBackend>(taken);
  process::end_what_is_left(child.pid, child.handle);
  // `child` refers into `taken`, so its last use has to come before this move.
  process::remove_owner_metadata(std::move(taken));
  // This function is given no port scan, so an empty verdict is passed and the outcome rests on
  // the managed state.
  return preflight::managed_context_outcome(managed, {});
}

Decision decide_with_record(const PreflightStates& s, const process::BackendStateSnapshot& held,
                            const ManagedCliStatus& managed, const preflight::backend::BackendPortVerdict& scan) {
  Decision d;
  // A held port limits the probe to that port; without one the usual ports are tried. The last
  // argument asks for the desktop login check just when the backend was adopted.
  OwnedProbe probe = owned_backend_probe_task(held.ownership, held.port, held.adopted);
  if (auto* verified = std::get_if<Verified>(&probe)) {
    const std::uint16_t port = verified->candidate.port;
    // A port that was unknown until now is stored with the generation of the snapshot, which ties
    // it to the backend that was probed.
    if (!held.port) process::record_validated_port(*s.state, held.generation, port);
    d.report = preflight::managed_blocker_outcome(managed, {port, verified->candidate.note});
    // A spawned child's own start set its watchdog going.
    if (held.adopted && d.report.disposition == PreflightDisposition::owned_ready) {
      d.mode = AdoptionMode::kept;
      d.generation = held.generation;
    }
    return d;
  }
  if (auto* unmanageable = std::get_if<Unmanageable>(&probe)) {
    d.report = preflight::owned_backend_unmanageable_outcome(managed, unmanageable->port, unmanageable->reason);
    return d;
  }
  // An adopted backend is dropped as soon as it no longer verifies. A spawned one may simply not
  // be up yet, so it is cleared only after its exit has been seen.
  if (held.adopted) {
    process::clear_adopted_backend(*s.state, held.generation, held.port, "state owner probe no longer verifies");
    d.report = preflight::managed_context_outcome(managed, scan);
    return d;
  }
  d.report = settle_unverified_child(s, held, managed);
  return d;
}

// Without a record there is no ownership to verify, so the port's answers decide. No port or no
// identity means starting, a clean check means owned_ready, and a problem means owned_stale. For
// example, a 404 from the login probe gives desktop_login_not_found, from which the stale reason
// is derived; repair is offered unless the managed status is blocked.
DesktopPreflightReport decide_without_record(const process::BackendStateSnapshot& held, const ManagedCliStatus& managed) {
  if (!held.port) return preflight::owned_backend_starting_outcome(managed, std::nullopt);
  HeldCheck check = check_held_without_record(*held.port);
  if (check.starting) return preflight::owned_backend_starting_outcome(managed, held.port);
  DesktopPreflightReport report;
  report.port = held.port;
  report.managed_bin = managed.managed_bin();
  if (!check.problem) {
    report.disposition = PreflightDisposition::owned_ready;
    return report;
  }
  report.disposition = PreflightDisposition::owned_stale;
  report.reason = preflight::classify_stale_backend_reason(managed, *check.problem);
  report.can_auto_repair = !preflight::is_blocked_status(managed);
  return report;
}

// An install, update or repair may be changing the managed environment, so findings about it do
// not hold while one runs. Even managed_ready becomes managed_stale, while owned_stale keeps its
// disposition and gets the new reason. Automatic repair is switched off so that none is offered on
// top of the running job. Other dispositions, such as owned_ready, stay as they are.
void apply_jobs_override(DesktopPreflightReport& report) {
  switch (report.disposition) {
    case PreflightDisposition::not_installed:
    case PreflightDisposition::managed_ready:
    case PreflightDisposition::managed_stale:
      report.disposition = PreflightDisposition::managed_stale;
      report.reason = "managed_environment_updating";
      report.can_auto_repair = false;
      break;
    case PreflightDisposition::owned_stale:
      report.reason = "managed_environment_updating";
      report.can_auto_repair = false;
      break;
    default:
      break;
  }
}

// For the log line: port 8000 gives Some(8000), no port gives None.
std::string port_text(const std::optional<std::uint16_t>& port) {
  return port ? "Some(" + std::to_string(*port) + ")" : std::string("None");
}

// An adopted backend gets one watchdog, with the start-up grace over; never while the application
// is stopping what it owns. The watchdog's start claims the generation under the state's lock, so
// of two preflights that both get here only one starts a watchdog; the look here only spares the
// flag a needless lowering.
void watch_adopted_backend(const PreflightStates& s, const Decision& d) {
  // A kept backend is left out here, or each further preflight would record another attempt for
  // the same backend.
  if (d.mode == AdoptionMode::new_backend && d.report.port) {
    diagnostics::state::record_adopted_backend(*s.diagnostics, diagnostics::state::new_attempt_id(*s.diagnostics, "adopted-backend"),
                                               *d.report.port, d.generation, base::unix_millis_now());
  }
  {
    auto guard = s.state->data.lock();
    if (guard.was_poisoned()) return;
    // The state may have changed since the decision, so the generation and the kind of child are
    // compared again. If the decision was for generation 4 and the state is now at 5, nothing is
    // started.
    bool unwatched = guard->generation == d.generation && std::holds_alternative<process::AdoptedBackend>(guard->child) &&
                     guard->health_watchdog_generation != std::optional<std::uint64_t>(d.generation);
    if (!unwatched || s.shutdown->owned_stop_requested()) return;
  }
  // The flag is lowered first and the stop asked about again afterwards. A stop that began after
  // the look above would have its mark wiped by this store, and the second look puts it back.
  s.shutdown->store(false);
  if (s.shutdown->owned_stop_requested()) {
    // The stop of owned processes began meanwhile: its mark wins and nothing is watched.
    s.shutdown->store(true);
    return;
  }
  // A false answer is an ordinary outcome, for example when another preflight was quicker, and is
  // just logged. With no start function set, nothing is started.
  if (s.start_watchdog && !s.start_watchdog(d.generation)) {
    log::info(kLogTarget, "Desktop preflight: the adopted backend on port {} already has its watchdog", *d.report.port);
  }
}

}  // namespace

base::Result<DesktopPreflightReport> run_desktop_preflight(const PreflightStates& s) {
  const auto started = Clock::now();
  // Jobs are looked at here and again after the decision: one that ends during the probes may
  // still have changed what they saw.
  const bool busy_at_start = jobs_at_work(s);
  auto first = process::backend_state_snapshot(*s.state);
  // A first snapshot that fails counts as nothing held. The second one is what the decision rests
  // on, so a failure there ends the run.
  const bool held_at_start = first && first->has_value();

  // This check and the scan run on their own threads while the record is probed on this one, so
  // their waits overlap. A future from std::async waits for its task when destroyed, so the task
  // cannot outlive this call and the plain pointer it copies.
  auto managed_task = std::async(std::launch::async, [slot = s.launch] {
    return preflight::managed::run_managed_preflight(slot);
  });
  auto scan_task = std::async(std::launch::async, [] { return preflight::backend::run_backend_preflight({}); });
  OwnedProbe owned = probe_recorded_owner(held_at_start);
  const ManagedCliStatus managed = managed_task.get();
  const preflight::backend::BackendPortVerdict scan = scan_task.get();

  // The probes take time, and a backend may have been started or lost meanwhile, so the path is
  // chosen from a new snapshot and not from the first.
  auto second = process::backend_state_snapshot(*s.state);
  if (!second) return std::move(second).take_error();
  Decision decision;
  if (!second->has_value()) {
    auto decided = decide_without_backend(s, std::move(owned), managed, scan);
    if (!decided) return std::move(decided).take_error();
    decision = std::move(*decided);
  } else if (!(*second)->ownership.path.empty()) {
    // A non-empty ownership path means there is a record to verify the held backend against.
    decision = decide_with_record(s, **second, managed, scan);
  } else {
    decision.report = decide_without_record(**second, managed);
  }

  DesktopPreflightReport& report = decision.report;
  // This comes after the decision and before the recording, so the diagnostics, the log and the
  // front end all get the same changed report. The adoption mode is not touched.
  if (busy_at_start || jobs_at_work(s)) apply_jobs_override(report);
  diagnostics::PreflightRecord record;
  record.disposition = std::string(preflight::disposition_name(report.disposition));
  record.reason = report.reason;
  if (report.managed_bin) {
    record.managed_bin = *report.managed_bin;
    std::error_code ec;
    // The overload with an error code does not throw for a path that cannot be examined; it
    // returns false, and the path is recorded as not existing.
    record.managed_bin_exists = std::filesystem::exists(*report.managed_bin, ec);
  }
  record.port = report.port;
  record.can_auto_repair = report.can_auto_repair;
  diagnostics::state::record_last_preflight(*s.diagnostics, std::move(record));
  if (report.disposition == PreflightDisposition::attached_ready && report.port) {
    diagnostics::state::mark_backend_attached_external(*s.diagnostics, *report.port);
  }
  log::info(kLogTarget, "desktop_preflight completed disposition={} port={} in {}ms",
            preflight::disposition_name(report.disposition), port_text(report.port),
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  if (decision.mode != AdoptionMode::none) watch_adopted_backend(s, decision);
  return report;
}

namespace {

host::CommandResult desktop_preflight(host::CommandContext& context) {
  PreflightStates s;
  s.app = &context.app();
  auto state = context.state<BackendProcess>("state");
  if (!state) return std::move(state).take_error();
  auto shutdown = context.state<ShutdownFlag>("shutdown");
  if (!shutdown) return std::move(shutdown).take_error();
  auto update_state = context.state<UpdateProcess>("updateState");
  if (!update_state) return std::move(update_state).take_error();
  auto install_state = context.state<InstallProcess>("installState");
  if (!install_state) return std::move(install_state).take_error();
  auto diagnostics = context.state<DiagnosticsSnapshot>("diagnostics");
  if (!diagnostics) return std::move(diagnostics).take_error();
  // The states are moved over after all five lookups have passed, so a missing one ends the call
  // before any probe starts.
  s.state = std::move(*state);
  s.shutdown = std::move(*shutdown);
  s.update = std::move(*update_state);
  s.install = std::move(*install_state);
  s.diagnostics = std::move(*diagnostics);
  // The launch slot is optional. `slot` has to stay in scope until the run returns, because
  // s.launch is just a plain pointer to what it holds.
  auto slot = context.app().try_state<preflight::managed::LaunchProbeSlot>();
  s.launch = slot.get();
  // The lambda copies the state handles from `s` at this point, so it has to be made after they
  // were filled in above; made earlier, it would hold empty ones.
  s.start_watchdog = [watched = process::BackendContext{&context.app(), s.state, s.shutdown, s.diagnostics}](
                         std::uint64_t generation) {
    return backend_watchdog::start_backend_watchdog(watched, generation, backend_watchdog::WatchedBackend::adopted);
  };
  auto report = run_desktop_preflight(s);
  if (!report) return std::move(report).take_error();
  auto encoded = preflight::encode_report(*report);
  if (!encoded) return std::move(encoded).take_error();
  return host::reply_ordered(std::move(*encoded));
}

}  // namespace

host::CommandDeclarations preflight_command_declarations() {
  // The checks probe ports and run the managed tool.
  return {host::command("desktop_preflight", host::CommandMode::blocking, desktop_preflight).answers("PreflightAnswer")};
}

}  // namespace rorer_edazuri::commands
