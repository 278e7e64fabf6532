#pragma once
// The backend the application owns (none, one it spawned, or one it adopted), the latest output
// lines, and the generation counter that tells threads of an older child to stand down.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <variant>

#include "app/backend/app_reach.h"
#include "app/backend/auth_lock.h"
#include "app/backend/desktop_backend_owner.h"
#include "app/backend/shutdown_flag.h"
#include "app/diagnostics/phase_log.h"
#include "app/diagnostics/redaction.h"
#include "base/result.h"
#include "base/sync.h"
#include "platform/process.h"

namespace rorer_edazuri {

namespace process {

inline constexpr std::string_view kLogTarget = "rorer_edazuri::process";
inline constexpr std::string_view kPoisonText = "poisoned lock: another task failed inside";
inline constexpr std::string_view kAlreadyRunning = "Backend is already running.";
inline constexpr std::size_t kMaxRecentOutput = 1000;

struct NoBackend {};
struct SpawnedBackend {
  desktop_backend_owner::DesktopBackendOwnership ownership;
  platform::Child handle;
  std::uint64_t generation = 0;
  std::optional<std::uint16_t> port;
  std::uint32_t pid = 0;
};
struct AdoptedBackend {
  desktop_backend_owner::DesktopBackendOwnership ownership;
  std::uint64_t identity = 0;
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
};
using BackendChild = std::variant<NoBackend, SpawnedBackend, AdoptedBackend>;

struct BackendSessionHandle {
  std::string session_id;
  diagnostics::phase_log::PhaseLogHandle log;
};

struct BackendData {
  BackendChild child;
  std::deque<std::string> recent_output;
  std::optional<BackendSessionHandle> session;
  std::uint64_t generation = 0;
  std::optional<std::uint16_t> validated_port;
  std::optional<std::uint64_t> health_watchdog_generation;
  bool intentional_stop = false;
  bool start_timed_out = false;
};

struct BackendStateSnapshot {
  desktop_backend_owner::DesktopBackendOwnership ownership;
  std::uint64_t generation = 0;
  std::optional<std::uint16_t> port;
  bool adopted = false;
};

struct AdoptionCandidate {
  desktop_backend_owner::DesktopBackendOwnership ownership;
  std::optional<std::string> note;
  std::uint64_t identity = 0;
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
};

}  // namespace process

// Managed state: the whole record behind one mutex, and the lock desktop sign-in and the sign-out
// marker commands take one after another.
struct BackendProcess {
  base::Mutex<process::BackendData> data;
  desktop_auth::AuthLock auth_lock;
  // The backend's threads that may outlive the application reach it through here.
  process::AppReach app_reach;
  // The secrets handed to the backend (the lease secret, the desktop secret), kept out of every
  // line of its output that is stored and of the support report.
  diagnostics::redaction::KnownSecrets known_secrets;
};

namespace process {

struct Adopted {
  std::uint64_t generation;
  bool newly_adopted;
  // The application is stopping its owned processes: an empty slot was left empty.
  bool refused_for_stop = false;
};
// With `shutdown` given, an empty slot is not filled while the stop of owned processes is under way
// or done (checked under the state's lock, which that stop takes after raising its mark).
base::Result<Adopted> adopt_owned_backend(BackendProcess& state, AdoptionCandidate candidate,
                                          const ShutdownFlag* shutdown = nullptr);
base::Result<std::optional<BackendStateSnapshot>> backend_state_snapshot(BackendProcess& state);
void clear_adopted_backend(BackendProcess& state, std::uint64_t generation, std::optional<std::uint16_t> port,
                           std::string_view reason);
void record_validated_port(BackendProcess& state, std::uint64_t generation, std::uint16_t port);
// With the lock held: the spawned child and its record file get the port.
void update_owner_port(BackendChild& slot, std::uint16_t port);
// Deletes the record file of a child taken out of the slot and releases its handle.
void remove_owner_metadata(BackendChild taken);

}  // namespace process
}  // namespace rorer_edazuri
