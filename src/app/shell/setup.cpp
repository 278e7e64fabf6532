#include "app/shell/setup.h"

#include "app/backend/desktop_backend_owner.h"
#include "app/browser/webview_permissions.h"
#include "app/browser_net/downloads/download_hook.h"
#include "app/backend/managed_executable.h"
#include "app/backend/runtime_lock.h"
#include "app/desktop_update/installer_handover.h"
#include "app/diagnostics/studio_dir.h"
#include "app/main/launch_at_login.h"
#include "app/main/link_scheme.h"
#include "app/main/main_window.h"
#include "app/main/quit_flow.h"
#include "app/main/tray.h"
#include "app/main/webview_cache.h"
#include "app/native/native_file_dialogs.h"
#include "app/studio/launch_cli_probe.h"
#include "app/studio_home/studio_home.h"
#include "app/studio/staged_update.h"
#include "base/log.h"
#include "base/thread.h"
#include "platform/known_folders.h"

namespace rorer_edazuri::shell {

namespace fs = std::filesystem;

namespace {

void ensure_install_id() {
  auto profile = platform::profile_dir();
  if (!profile) {
    log::warn(log::kRootTarget, "Desktop backend ownership id unavailable: could not resolve the home directory");
    return;
  }
  auto path = desktop_backend_owner::install_id_path(*profile);
  // A managed install is there when its executable is found where a backend start would look.
  bool present = process::resolve_backend_binary().has_value();
  if (auto id = desktop_backend_owner::load_or_create_install_id(path, present); !id) {
    log::warn(log::kRootTarget, "Desktop backend ownership id unavailable: {}", id.error());
  }
}

// The launch-time probe hands what it started to the first desktop preflight; its probes wait on
// children, so they run on the blocking pool.
void start_launch_probe(host::AppHandle& app) {
  auto slot = app.try_state<preflight::managed::LaunchProbeSlot>();
  if (!slot) return;
  preflight::managed::start_launch_cli_probe(*slot, [&app](std::function<void()> task) { app.spawn_blocking(std::move(task)); });
}

// The main webview's microphone decisions live beside its engine data; its pages' requests and
// questions are answered from them.
void install_permission_handler(host::AppHandle& app) {
  auto decisions = app.try_state<webview_permissions::MicrophoneDecisions>();
  if (!decisions) return;
  if (auto local = app.paths().app_local_data_dir()) {
    decisions->use_file(main::webkit_data_dir(*local) / webview_permissions::kDecisionsFile);
  }
  app.set_permission_handler(webview_permissions::permission_handler(app, decisions));
}

}  // namespace

void remove_rollback_folders(const std::vector<fs::path>& folders) {
  for (const auto& folder : folders) {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
}

void recover_staged_runtime_update(const base::TaskSpawner& spawn) {
  auto lock = process::acquire_runtime_lock();
  if (!lock) {
    log::warn(log::kRootTarget, "Legacy staged update cleanup deferred: {}", lock.error());
    return;
  }
  const fs::path studio = diagnostics::studio_dir();
  auto quarantines = staged_update::rollback_quarantines(studio);
  if (!quarantines.empty()) {
    spawn([quarantines] { remove_rollback_folders(quarantines); });
  }
  std::error_code ec;
  fs::remove(studio / ".update-failed.json", ec);
  staged_update::cleanup_stale_stage(studio, spawn);
  if (fs::is_directory(studio / ".update-prev", ec)) {
    bool in_use = staged_update::runtime_in_use(studio);
    if (auto status = staged_update::recover_staged_update(studio, in_use, spawn); !status) {
      log::warn(staged_update::kLogTarget, "[staged-update] could not restore the previous runtime: {}", status.error());
    }
  }
  // The lock is released here; a removal may still be running on the pool.
}

base::Status setup(host::AppHandle& app) {
  (void)main::launched_hidden(app);
  app.state<CloseToTrayState>().enabled.store(main::read_close_to_tray_preference(app));
  main::reconcile_launch_at_login(main::LaunchAtLogin::for_app(app));
  main::register_link_scheme(app);
  recover_staged_runtime_update([&app](std::function<void()> task) { app.spawn_blocking(std::move(task)); });
  app.spawn_blocking(desktop_updater::remove_leftover_installer_folders);
  ensure_install_id();
  start_launch_probe(app);
  // Downloads that pages start: a browser tab's is staged and asked about; any other is cancelled.
  app.set_download_handler([&app](std::shared_ptr<host::Download> download) {
    browser_webview::handle_download_starting(app, download);
  });
  install_permission_handler(app);
  // A save or print dialog that names no folder starts where the last save went.
  app.dialogs().set_remembered_folder([&app]() -> std::optional<fs::path> {
    auto config = app.paths().app_config_dir();
    return config ? native_file_dialogs::load_save_dir(*config) : std::nullopt;
  });

  // The main window was created without native decorations (start-up asks for that in its
  // configuration): the front end draws its own title bar.
  if (!app.get_window("main")) return base::err("main window not found");
  if (auto tray = main::create_tray(app); !tray) return tray;
  // The last start-up line: a start that hangs or stops on the way is told by its absence.
  log::info(log::kRootTarget, "Setup finished; the shell is running");
  return {};
}

}  // namespace rorer_edazuri::shell
