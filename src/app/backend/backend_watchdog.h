#pragma once
// The backend watchdog: one per backend generation, for the backend's whole life. Every tick it
// checks that its backend is still the application's current one and probes the backend's health
// on its validated port. When the backend has stopped answering (or never reported a port) it
// records why in the diagnostics, stops a spawned backend or forgets an adopted one (whose
// process it never touches), and tells the front end "server-crashed".
//
// A sleeping watchdog holds no worker of the shared pools: each watchdog runs on one thread of its
// own that waits on a condition variable between ticks. Tearing the watchdogs down (the managed
// state going away with the application) wakes every one at once and cuts a probe in flight short.

#include <chrono>
#include <cstdint>
#include <memory>

#include "app/backend/process.h"
#include "base/time_limit.h"

namespace rorer_edazuri::backend_watchdog {

inline constexpr std::string_view kLogTarget = "rorer_edazuri::backend_watchdog";

// The watchdog's limits; tests shorten them.
inline base::TimeLimit kTick{"backend watchdog tick", std::chrono::seconds(15)};
inline base::TimeLimit kStartupGrace{"backend watchdog startup grace", std::chrono::seconds(300)};
inline base::TimeLimit kProbeLimit{"backend watchdog probe", std::chrono::seconds(10)};
inline base::TimeLimit kLastChanceLimit{"backend watchdog last-chance probe", std::chrono::seconds(30)};

// Consecutive failed checks that declare a backend dead: three, or twelve for a backend last seen
// generating whose probes time out (a long generation can starve the health route).
inline constexpr std::uint32_t kFailureThreshold = 3;
inline constexpr std::uint32_t kSlowFailureThreshold = 12;
inline constexpr std::uint32_t kMissingPortThreshold = 3;

// What the watchdog is started for. A spawned backend gets the startup grace; an adopted one was
// up before this run saw it, so it is held to its answers from the first tick.
enum class WatchedBackend { spawned, adopted };

// Managed state: the running watchdogs. Registered once; destroying it ends every watchdog.
class BackendWatchdogs {
 public:
  BackendWatchdogs();
  ~BackendWatchdogs();
  BackendWatchdogs(const BackendWatchdogs&) = delete;
  BackendWatchdogs& operator=(const BackendWatchdogs&) = delete;

  // Starts the watchdog of `generation`, which reads the port, the kind of backend and the
  // generation from the backend state at every tick. For an adopted backend the state's
  // watchdog generation is claimed first, under the state's lock: false, and nothing started,
  // when a watchdog already runs for that generation or the generation is no longer the current
  // one. A spawned backend's watchdog always starts (its start made the generation). The caller
  // does not set the watchdog generation itself; the watchdog gives it up when it ends.
  bool start(const process::BackendContext& context, std::uint64_t generation, WatchedBackend kind);

  // Watchdogs whose threads have not ended yet.
  std::size_t running() const;

  // Ends every watchdog at once, without declaring anything, and waits for their threads; later
  // starts are refused. The destructor does the same.
  void stop_all();

  // What the watchdogs' threads share with this state; defined with them.
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// The same through the application's managed state; false (with an error logged) when the
// application has no BackendWatchdogs registered.
bool start_backend_watchdog(const process::BackendContext& context, std::uint64_t generation, WatchedBackend kind);

}  // namespace rorer_edazuri::backend_watchdog
