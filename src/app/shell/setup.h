#pragma once
// The application's setup hook, run once on the main thread when the loop is ready and the main
// window exists: it brings the persisted settings into effect, reconciles launch at login, finishes
// a staged runtime update left by an earlier run, makes sure the install id exists, starts the
// launch-time probe, prepares the main window and creates the tray. Only the window and tray steps
// can fail it; everything before them logs and moves on.

#include <filesystem>
#include <vector>

#include "base/result.h"
#include "base/thread.h"
#include "host/app_handle.h"

namespace rorer_edazuri::shell {

base::Status setup(host::AppHandle& app);

// The staged-update step, under the runtime lock; skipped with a warning when the lock is held.
// Leftover trees are deleted on the pool `spawn` hands work to.
void recover_staged_runtime_update(const base::TaskSpawner& spawn);

// Removes each folder in order, ignoring failures (the body of the background removal).
void remove_rollback_folders(const std::vector<std::filesystem::path>& folders);

}  // namespace rorer_edazuri::shell
