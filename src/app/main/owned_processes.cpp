#include "app/main/owned_processes.h"

#include "app/backend/backend_state.h"
#include "app/backend/backend_stop.h"
#include "app/diagnostics/state.h"
#include "app/backend/shutdown_flag.h"
#include "app/main/quit_flow.h"
#include "app/studio/install.h"
#include "app/studio/update.h"
#include "base/log.h"
#include "base/sync.h"

namespace rorer_edazuri::main {

namespace {

// Closes the job's diagnostics attempt as stopped on purpose. The reference is copied out first:
// the job's lock is never held while the snapshot's is taken.
template <class Data>
void close_attempt_as_stopped(base::Mutex<Data>& job, DiagnosticsSnapshot* diagnostics) {
  if (!diagnostics) return;
  if (auto attempt = studio::job_attempt(job)) {
    diagnostics::state::finish_attempt(*diagnostics, *attempt, std::nullopt, true, "intentional_stop");
  }
}

}  // namespace

void cut_off_from_application(host::AppHandle& app) {
  if (auto backend = app.try_state<BackendProcess>()) backend->app_reach.application_gone();
  if (auto install_state = app.try_state<InstallProcess>()) install_state->app_reach.application_gone();
  if (auto update_state = app.try_state<UpdateProcess>()) update_state->app_reach.application_gone();
  if (auto flow = app.try_state<QuitFlowState>()) flow->app_reach.application_gone();
}

bool owned_processes_stopped(host::AppHandle& app) {
  auto shutdown = app.try_state<ShutdownFlag>();
  return shutdown && *shutdown->stop_done.lock();
}

void shutdown_owned_processes(host::AppHandle& app) {
  auto shutdown = app.try_state<ShutdownFlag>();
  if (!shutdown) throw std::logic_error("ShutdownFlag must be managed");
  // Raised before anything is stopped, so a preflight running meanwhile adopts nothing.
  shutdown->owned_stop.store(true, std::memory_order_seq_cst);
  auto done = shutdown->stop_done.lock();
  if (done.was_poisoned()) {
    log::warn(log::kRootTarget, "Previous termination cleanup panicked, retrying it");
  }
  if (*done) return;

  auto diagnostics = app.try_state<DiagnosticsSnapshot>();
  if (auto install_state = app.try_state<InstallProcess>()) {
    close_attempt_as_stopped(install_state->data, diagnostics.get());
    install::stop_install_process(*install_state);
  }
  if (auto update_state = app.try_state<UpdateProcess>()) {
    close_attempt_as_stopped(update_state->data, diagnostics.get());
    update::stop_update_process(*update_state);
  }
  if (auto backend = app.try_state<BackendProcess>()) {
    // A failed stop has nobody to report to on the way out; the backend's own lines say what happened.
    (void)process::stop_backend(*backend, *shutdown, diagnostics.get(), true);
  }

  *done = true;
  // A poisoned guard stays poisoned in its flag only; a complete run makes it trustworthy again.
  done.unlock();
  shutdown->stop_done.clear_poison();
}

}  // namespace rorer_edazuri::main
