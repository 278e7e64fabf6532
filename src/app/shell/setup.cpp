#include "app/shell/setup.h"

#include "app/backend/desktop_backend_owner.h"
#include "app/backend/runtime_lock.h"
#include "app/diagnostics/studio_dir.h"
#include "app/main/launch_at_login.h"
#include "app/main/link_scheme.h"
#include "app/main/main_window.h"
#include "app/main/quit_flow.h"
#include "app/main/tray.h"
#include "app/studio/launch_cli_probe.h"
#include "app/studio_home/studio_home.h"
#include "app/studio/staged_update.h"
#include "base/log.h"
#include "base/thread.h"
#include "platform/known_folders.h"

namespace rorer_edazuri::shell {

namespace fs = std::filesystem;

namespace {

// Whether the managed install is there: its command-line tool in one of the studio's environments.
bool managed_install_present(const fs::path& studio) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(studio, ec)) {
    auto name = entry.path().filename().string();
    if (name.starts_with(".venv") && fs::exists(entry.path() / "bin" / "python", ec)) return true;
  }
  return false;
}

void ensure_install_id() {
  auto profile = platform::profile_dir();
  if (!profile) {
    log::warn(log::kRootTarget, "Desktop backend ownership id unavailable: could not resolve the home directory");
    return;
  }
  auto path = desktop_backend_owner::install_id_path(*profile);
  bool present = managed_install_present(studio_home::effective_studio_home(*profile));
  if (auto id = desktop_backend_owner::load_or_create_install_id(path, present); !id) {
    log::warn(log::kRootTarget, "Desktop backend ownership id unavailable: {}", id.error());
  }
}

void start_launch_probe() {
  auto record = std::make_shared<preflight::managed::LaunchCliProbes>();
  preflight::managed::store_launch_cli_probes(record);
  auto thread = base::NamedThread::spawn("launch-cli-probe", [record] { preflight::managed::run_launch_cli_probe(record); });
  if (!thread) {
    log::warn(preflight::managed::kLogTarget, "Could not start the launch CLI probe: {}", thread.error());
    return;
  }
  thread->detach();
}

}  // namespace

void remove_rollback_folders(const std::vector<fs::path>& folders) {
  for (const auto& folder : folders) {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
}

void recover_staged_runtime_update() {
  auto lock = process::acquire_runtime_lock();
  if (!lock) {
    log::warn(log::kRootTarget, "Legacy staged update cleanup deferred: {}", lock.error());
    return;
  }
  const fs::path studio = diagnostics::studio_dir();
  auto quarantines = staged_update::rollback_quarantines(studio);
  if (!quarantines.empty()) {
    auto thread = base::NamedThread::spawn(base::ThreadOptions{},
                                           [quarantines] { remove_rollback_folders(quarantines); });
    if (!thread) throw std::runtime_error("failed to spawn thread");
    thread->detach();
  }
  std::error_code ec;
  fs::remove(studio / ".update-failed.json", ec);
  staged_update::cleanup_stale_stage(studio);
  if (fs::is_directory(studio / ".update-prev", ec)) {
    bool in_use = staged_update::runtime_in_use(studio);
    if (auto status = staged_update::recover_staged_update(studio, in_use); !status) {
      log::warn(staged_update::kLogTarget, "[staged-update] could not restore the previous runtime: {}", status.error());
    }
  }
  // The lock is released here; a removal thread may still be running.
}

base::Status setup(host::AppHandle& app) {
  (void)main::launched_hidden(app);
  app.state<CloseToTrayState>().enabled.store(main::read_close_to_tray_preference(app));
  main::reconcile_launch_at_login(main::LaunchAtLogin::for_app(app));
  main::register_link_scheme(app);
  recover_staged_runtime_update();
  ensure_install_id();
  start_launch_probe();

  // The main window was created without native decorations (start-up asks for that in its
  // configuration): the front end draws its own title bar.
  if (!app.get_window("main")) return base::err("main window not found");
  return main::create_tray(app);
}

}  // namespace rorer_edazuri::shell
