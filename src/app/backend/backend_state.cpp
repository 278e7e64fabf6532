/*
 * Changes and reads the one record of the backend in use, under the lock of state.data. Adoption
 * fills an empty slot and raises the generation; callers hand that number back when they clear the
 * slot or record a port, and a stale number makes those calls do nothing. The two helpers that
 * take a BackendChild do no locking themselves and work on what they are given.
 */
#include "app/backend/backend_state.h"

#include "base/clock.h"
#include "base/log.h"

namespace rorer_edazuri::process {

base::Result<Adopted> adopt_owned_backend(BackendProcess& state, AdoptionCandidate candidate,
                                          const ShutdownFlag* shutdown) {
  auto guard = state.data.lock();
  if (guard.was_poisoned()) return base::err(std::string(kPoisonText));
  BackendData& d = *guard;
  // A backend already held on this port is kept as it is: the candidate is dropped and the
  // generation stays, so work tied to it remains valid.
  if (auto* adopted = std::get_if<AdoptedBackend>(&d.child); adopted && adopted->port == candidate.port) {
    d.validated_port = candidate.port;
    return Adopted{d.generation, false};
  }
  // A spawned backend whose port is not known yet has an empty optional here, which equals no
  // candidate port, so the call ends in kAlreadyRunning.
  if (auto* spawned = std::get_if<SpawnedBackend>(&d.child); spawned && spawned->port == candidate.port) {
    d.validated_port = candidate.port;
    return Adopted{d.generation, false};
  }
  if (!std::holds_alternative<NoBackend>(d.child)) return base::err(std::string(kAlreadyRunning));
  // This comes after the port matches, so a backend already held is still reported during a stop.
  // The refusal is a normal result, not an error, and leaves the record untouched.
  if (shutdown != nullptr && shutdown->owned_stop_requested()) return Adopted{d.generation, false, true};
  // From here the slot changes hands. If the generation goes from 4 to 5, a late
  // clear_adopted_backend or record_validated_port call carrying 4 returns early. The resets below
  // keep output, flags and session of the previous backend from being taken for the new one's.
  d.generation += 1;
  d.validated_port = candidate.port;
  d.recent_output.clear();
  d.intentional_stop = false;
  d.start_timed_out = false;
  d.session.reset();
  d.health_watchdog_generation.reset();
  d.child = AdoptedBackend{std::move(candidate.ownership), candidate.identity, candidate.pid, candidate.port};
  return Adopted{d.generation, true};
}

// An empty optional means no backend is held, which differs from the error of a poisoned lock. The
// ownership is copied, so the caller can use the snapshot after the lock is released.
base::Result<std::optional<BackendStateSnapshot>> backend_state_snapshot(BackendProcess& state) {
  auto guard = state.data.lock();
  if (guard.was_poisoned()) return base::err(std::string(kPoisonText));
  const BackendData& d = *guard;
  if (auto* spawned = std::get_if<SpawnedBackend>(&d.child)) {
    return std::optional<BackendStateSnapshot>(BackendStateSnapshot{spawned->ownership, d.generation, spawned->port, false});
  }
  if (auto* adopted = std::get_if<AdoptedBackend>(&d.child)) {
    return std::optional<BackendStateSnapshot>(BackendStateSnapshot{adopted->ownership, d.generation, adopted->port, true});
  }
  return std::optional<BackendStateSnapshot>();
}

void clear_adopted_backend(BackendProcess& state, std::uint64_t generation, std::optional<std::uint16_t> port,
                           std::string_view reason) {
  auto guard = state.data.lock();
  BackendData& d = *guard;
  auto* adopted = std::get_if<AdoptedBackend>(&d.child);
  // Without a port, the generation alone must match. A spawned backend is never cleared here.
  if (generation != d.generation || adopted == nullptr || (port && *port != adopted->port)) return;
  log::warn(kLogTarget, "Clearing adopted backend state after {}", reason);
  d.child = NoBackend{};
  d.validated_port.reset();
  d.session.reset();
  d.health_watchdog_generation.reset();
}

void update_owner_port(BackendChild& slot, std::uint16_t port) {
  auto* spawned = std::get_if<SpawnedBackend>(&slot);
  if (spawned == nullptr) return;
  spawned->port = port;
  spawned->ownership.metadata.port = port;
  spawned->ownership.metadata.updated_at_ms = base::unix_millis_now();
  // A failed write is only logged; the slot in memory keeps the new port.
  if (auto written = desktop_backend_owner::write_metadata(spawned->ownership); !written) {
    log::warn(kLogTarget, "Could not update desktop backend owner metadata: {}", written.error());
  }
}

void record_validated_port(BackendProcess& state, std::uint64_t generation, std::uint16_t port) {
  auto guard = state.data.lock();
  BackendData& d = *guard;
  if (generation != d.generation) return;
  if (auto* adopted = std::get_if<AdoptedBackend>(&d.child)) {
    // An adopted backend keeps the port it was adopted with: if that is 8000, a report of 8001
    // changes nothing. A spawned one takes the reported port, in memory and in its record file.
    if (adopted->port == port) d.validated_port = port;
    return;
  }
  if (std::holds_alternative<SpawnedBackend>(d.child)) {
    d.validated_port = port;
    update_owner_port(d.child, port);
  }
}

// An empty slot has no record file, so nothing is deleted for it.
void remove_owner_metadata(BackendChild taken) {
  if (auto* spawned = std::get_if<SpawnedBackend>(&taken)) {
    desktop_backend_owner::remove_metadata(spawned->ownership.path);
  } else if (auto* adopted = std::get_if<AdoptedBackend>(&taken)) {
    desktop_backend_owner::remove_metadata(adopted->ownership.path);
  }
  // Dropping `taken` releases the child handle; the process itself is not touched.
}

}  // namespace rorer_edazuri::process
