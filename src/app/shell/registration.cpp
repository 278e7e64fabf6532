#include "app/browser/webview_permissions.h"
#include "app/shell/registration.h"

#include "app/backend/backend_watchdog.h"
#include "app/backend/backend_state.h"
#include "app/browser/browser_views.h"
#include "app/diagnostics/state.h"
#include "host/plugin_core.h"
#include "host/plugin_dialog.h"
#include "host/plugin_path.h"
#include "app/browser_net/downloads/browser_downloads_state.h"
#include "app/browser_net/downloads/browser_open_with.h"
#include "app/browser_net/proxy/browser_proxy.h"
#include "app/browser_net/proxy/proxy_settings_reader.h"
#include "app/commands/command_table.h"
#include "app/desktop_update/desktop_update_state.h"
#include "app/desktop_update/updater_plugin_service.h"
#include "app/native/native_chat_import.h"
#include "app/native/native_exports.h"
#include "app/native/native_intake_state.h"
#include "app/main/app_layout.h"
#include "app/main/main_window.h"
#include "app/main/owned_processes.h"
#include "app/main/page_guard.h"
#include "app/main/quit_flow.h"
#include "app/shell/setup.h"
#include "app/backend/shutdown_flag.h"
#include "app/main/webview_cache.h"
#include "app/studio/install.h"
#include "app/studio/launch_cli_probe.h"
#include "app/studio/preflight_outcomes.h"
#include "app/backend/desktop_auth.h"
#include "app/studio/update.h"
#include "app/main/launch_at_login.h"
#include "app/main/link_scheme.h"
#include "host/plugin_autostart.h"
#include "host/plugin_image.h"
#include "host/plugin_menu.h"
#include "host/plugin_services.h"
#include "host/plugin_single_instance.h"
#include "host/plugin_tray.h"
#include "host/plugin_updater.h"
#include "host/plugin_window_state.h"
#include "host/resources.h"

namespace rorer_edazuri::shell {

namespace {

host::Plugin webview_cache_plugin() {
  host::Plugin plugin;
  plugin.name = "vozev-webview-cache";
  plugin.setup = main::clear_webview_cache_for_app;
  return plugin;
}

host::Plugin page_guard_plugin() {
  host::Plugin plugin;
  plugin.name = std::string(main::kPageGuardPluginName);
  plugin.init_scripts.emplace_back(main::page_guard_script());
  return plugin;
}

}  // namespace

void on_run_event(host::AppHandle& app, host::RunEvent event) {
  if (event != host::RunEvent::exit) return;
  main::shutdown_owned_processes(app);
  // The browser's address watcher reaches the application; it ends before the application does.
  if (auto views = app.try_state<BrowserViews>()) views->stop_watcher();
  // Exports still open are abandoned: their temporary files would otherwise stay beside the
  // destinations the user chose.
  if (auto exports = app.try_state<NativeSaveRegistry>()) exports->discard_all();
  // The threads that may outlive the application keep to themselves from here on.
  main::cut_off_from_application(app);
}

void on_second_instance(host::AppHandle& app, const std::vector<std::string>&, const std::string&) {
  main::show_main_window(app);
}

void register_app(host::Builder& builder, const StartupDecisions& decisions) {
  // The page guard's script must come before the dialog, notification and opener scripts, so it
  // records the page's own alert, confirm and Notification.
  host::SingleInstanceOptions single;
  single.args = decisions.command_line;
  single.on_second_instance = on_second_instance;
  single.exit_process = decisions.exit_process;
  host::WindowStateOptions window_state;
  window_state.flags = host::kStateSize | host::kStatePosition | host::kStateMaximized;
  if (!decisions.restore_layout) window_state.skip_initial_restore.insert("main");
  // One updater serves the update commands and the updater plugin; its hand-over stops what the
  // application owns through the shell's own stop.
  auto shutdown = std::make_shared<ShutdownFlag>();
  auto updater = std::make_shared<const desktop_updater::Updater>(
      decisions.updater,
      desktop_updater::ShellHooks{main::shutdown_owned_processes, [shutdown] { shutdown->reset_shutdown_guard(); }});
  builder.plugin(host::make_single_instance_plugin(std::move(single)))
      .plugin(webview_cache_plugin())
      .plugin(page_guard_plugin())
      .plugin(host::make_deep_link_plugin({std::string(main::kDeepLinkScheme)}, decisions.command_line))
      .plugin(host::make_autostart_plugin(main::launch_at_login_options("BRIX Bot")))
      .plugin(host::make_process_plugin())
      .plugin(host::make_opener_plugin())
      .plugin(host::make_notification_plugin())
      .plugin(host::make_dialog_plugin())
      .plugin(host::make_updater_plugin(desktop_updater::make_updater_service(updater)))
      .plugin(host::make_clipboard_plugin())
      // The framework's core modules, which pages reach as plugins of their own.
      .plugin(host::make_app_plugin())
      .plugin(host::make_event_plugin())
      .plugin(host::make_image_plugin())
      .plugin(host::make_menu_plugin())
      .plugin(host::make_path_plugin())
      .plugin(host::make_resources_plugin())
      .plugin(host::make_tray_plugin())
      .plugin(host::make_webview_plugin())
      .plugin(host::make_window_plugin())
      .plugin(host::make_window_state_plugin(std::move(window_state)));

  // The browser's local proxy, following the user's proxy settings (the desktop's, read through
  // a managed reader that tests can replace, and the environment's); view creation reaches it
  // through the interface the browser declares.
  auto desktop_proxy_settings =
      std::make_shared<browser_proxy::DesktopProxySettingsState>(platform::user_desktop_proxy_settings());
  browser_proxy::ProxyOptions proxy_options;
  proxy_options.settings = browser_proxy::user_settings_source(desktop_proxy_settings);
  auto browser_proxy = std::make_shared<BrowserProxy>(std::move(proxy_options));
  auto launch_probes = std::make_shared<preflight::managed::LaunchProbeSlot>();
  auto launch = std::make_shared<LaunchState>();
  launch->setting_at_launch = decisions.gpu_setting;
  // One job changes the studio at a time: the installer's and the update's states share the slot.
  auto studio_job_slot = studio::JobSlot::make();
  builder.manage(std::make_shared<NativeLayoutRestored>(decisions.restore_layout))
      .manage(std::make_shared<DiagnosticsSnapshot>())
      .manage(std::make_shared<InstallProcess>(studio_job_slot))
      .manage(std::make_shared<TrainingActiveFlag>())
      .manage(std::make_shared<RendererActivity>())
      .manage(std::make_shared<NativeIntakeState>())
      .manage(std::make_shared<BackendProcess>())
      .manage(std::move(shutdown))
      .manage(std::make_shared<UpdateProcess>(studio_job_slot))
      .manage(std::make_shared<DesktopUpdate>(updater))
      .manage(std::make_shared<CloseToTrayState>())
      .manage(std::move(launch))
      .manage(std::make_shared<ChatImportRegistry>())
      .manage(std::make_shared<NativeSaveRegistry>())
      .manage(std::make_shared<BrowserViews>())
      .manage(std::make_shared<webview_permissions::MicrophoneDecisions>())
      .manage(std::make_shared<BrowserDownloads>())
      .manage(std::make_shared<LocalCopyRegistry>())
      // Beside the sixteen: the hand-over of the launch-time probe of the managed install, and
      // sign-in's discovery, which runs the managed preflight beside the port scan.
      .manage(launch_probes)
      .manage(std::make_shared<desktop_auth::BackendDiscovery>(desktop_auth::BackendDiscovery{
          [launch_probes] { return preflight::discover_attached_port(launch_probes.get()); }}))
      // The backend watchdogs, which end with the application.
      .manage(std::make_shared<backend_watchdog::BackendWatchdogs>())
      // The quit flow's mark and the command line it reads.
      .manage(std::make_shared<main::QuitFlowState>(decisions.command_line))
      // The webview-cache lock, which the clean-up at set-up fills and the application keeps.
      .manage(std::make_shared<main::WebviewCacheLock>())
      .manage(desktop_proxy_settings)
      .manage(browser_proxy)
      .manage(std::shared_ptr<browser_webview::BrowserNetwork>(browser_proxy));

  commands::register_commands(builder);
  builder.setup(setup)
      .on_window_event(main::on_window_event)
      .on_webview_event(main::on_main_webview_drop)
      .on_run_event(on_run_event);
}

}  // namespace rorer_edazuri::shell
