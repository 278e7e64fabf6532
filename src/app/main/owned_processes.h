#pragma once
// The stop of everything the application started and still owns: the installer, the backend
// update and the backend, in that order. Every way out of the application runs it (the quit flow,
// the GPU relaunch, the exit event, the desktop-update hand-over); the guard of the managed
// ShutdownFlag makes it do its work once until something re-arms it.

#include <functional>

#include "host/app_handle.h"

namespace rorer_edazuri::main {

// Never fails towards its caller. A run that throws leaves the guard poisoned and "not done"; the
// next call logs "Previous termination cleanup panicked, retrying it" and runs every step again.
void shutdown_owned_processes(host::AppHandle& app);

// The last step of the way out: the threads that may outlive the application (the backend's
// readers and watchdog, the installer's and the update's output readers, the quit flow) are cut
// off from it. Waits for a delivery in flight; afterwards they keep to themselves.
void cut_off_from_application(host::AppHandle& app);

// Whether the guard says the stop is done for this run (tests and diagnostics).
bool owned_processes_stopped(host::AppHandle& app);

}  // namespace rorer_edazuri::main
