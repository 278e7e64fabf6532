#include "app/shell/owned_processes.h"

#include "app/backend/backend_stop.h"
#include "app/diagnostics/state.h"
#include "app/shell/shutdown_guard.h"
#include "app/studio/install.h"
#include "app/studio/update.h"
#include "base/log.h"
#include "base/sync.h"

namespace rorer_edazuri::main {

bool owned_processes_stopped() { return *termination_guard().lock(); }

void shutdown_owned_processes(host::AppHandle& app) {
  auto done = termination_guard().lock();
  if (done.was_poisoned()) {
    log::warn(log::kRootTarget, "Previous termination cleanup panicked, retrying it");
  }
  if (*done) return;

  if (auto install_state = app.try_state<InstallProcess>()) install::stop_install_process(*install_state);
  if (auto update_state = app.try_state<UpdateProcess>()) update::stop_update_process(*update_state);
  if (auto backend = app.try_state<BackendProcess>()) {
    auto shutdown = app.try_state<ShutdownFlag>();
    if (!shutdown) throw std::logic_error("ShutdownFlag must be managed");
    auto diagnostics = app.try_state<DiagnosticsSnapshot>();
    // A failed stop has nobody to report to on the way out; the backend's own lines say what happened.
    (void)process::stop_backend(*backend, *shutdown, diagnostics.get(), true);
  }

  *done = true;
  // A poisoned guard stays poisoned in its flag only; a complete run makes it trustworthy again.
  done.unlock();
  termination_guard().clear_poison();
}

}  // namespace rorer_edazuri::main
