#pragma once
// The application's stop of its owned processes: the flag that tells the backend's start paths and
// its watchdog that the application is stopping its backend on purpose, and the once-per-run guard
// that keeps the stop of owned processes from doing its work twice.

#include <atomic>

#include "base/sync.h"

namespace rorer_edazuri {

// Managed state. The flag is set when the application stops its owned processes and cleared by
// the next spawn. The guard's "done" is set by the first complete stop and cleared when something
// re-arms it: a backend spawn that re-armed the job, or a desktop-update hand-over that did not end
// the application.
struct ShutdownFlag {
  std::atomic<bool> value{false};
  bool load() const { return value.load(std::memory_order_seq_cst); }
  void store(bool v) { value.store(v, std::memory_order_seq_cst); }
  bool exchange(bool v) { return value.exchange(v, std::memory_order_seq_cst); }

  // "done" behind the guard's mutex; the stop of owned processes holds it for its whole run, so
  // concurrent callers run one after another and the later ones find the work done.
  base::Mutex<bool> stop_done;

  // Claims the stop of owned processes for this run: true for the first caller after a reset.
  // Waits while a stop is running.
  bool claim_shutdown_guard() {
    auto done = stop_done.lock();
    if (*done) return false;
    *done = true;
    return true;
  }
  // Lets the next quit stop owned processes again. Waits while a stop is running.
  void reset_shutdown_guard() {
    *stop_done.lock() = false;
    owned_stop.store(false, std::memory_order_seq_cst);
  }

  // Raised as soon as the stop of owned processes begins and kept once it is done, until the
  // guard's reset: while it is raised nothing adopts a backend, starts a watchdog for one or lowers
  // the flag above, so a backend found during the stop is never taken over behind its back.
  std::atomic<bool> owned_stop{false};
  bool owned_stop_requested() const { return owned_stop.load(std::memory_order_seq_cst); }
};

}  // namespace rorer_edazuri
