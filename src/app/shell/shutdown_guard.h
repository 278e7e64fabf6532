#pragma once
// The once-per-run guard of the stop of owned processes at quit and exit, and the shutdown flag
// that tells the backend's watchdog that the application is stopping its backend on purpose.

#include <atomic>
#include <memory>

#include "base/sync.h"

namespace rorer_edazuri {

// Managed state: set when the application stops its owned processes; cleared by the next spawn.
struct ShutdownFlag {
  std::atomic<bool> value{false};
  bool load() const { return value.load(std::memory_order_seq_cst); }
  void store(bool v) { value.store(v, std::memory_order_seq_cst); }
  bool exchange(bool v) { return value.exchange(v, std::memory_order_seq_cst); }
};

namespace main {

// Claims the stop of owned processes for this run: true for the first caller after a reset.
// Waits while a stop is running.
bool claim_shutdown_guard();
// Lets the next quit stop owned processes again (after a backend spawn re-armed the job, or after
// a desktop-update hand-over that did not end the application). Waits while a stop is running.
void reset_shutdown_guard();

// "done" behind the guard's mutex; the stop of owned processes holds it for its whole run, so
// concurrent callers run one after another and the later ones find the work done.
base::Mutex<bool>& termination_guard();

}  // namespace main
}  // namespace rorer_edazuri
