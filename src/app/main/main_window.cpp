/*
 * Shows the main window, answers its close requests and file drops, and keeps the close-to-tray
 * preference twice: in a marker file that outlasts the run, and in the atomic flag of
 * CloseToTrayState that a close request reads. Showing, hiding, resizing and focus changes end in
 * sync_main_window_visibility, so the browser views follow the window. A drop begins a ticket on
 * the calling thread and is recorded on the blocking pool.
 */
#include "app/main/main_window.h"

#include <fmt/format.h>

#include "app/browser/browser_views.h"
#include "app/main/preference_markers.h"
#include "app/main/quit_flow.h"
#include "app/native/native_intents.h"
#include "base/clock.h"
#include "base/log.h"

namespace rorer_edazuri::main {

void show_main_window(host::AppHandle& app) {
  if (auto window = app.get_window("main")) {
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
  }
  // Outside the if, so the browser views are brought up to date even when there is no main window.
  browser_webview::sync_main_window_visibility(app);
}

void on_window_event(host::AppHandle& app, host::WindowEvent& event) {
  using Kind = host::WindowEvent::Kind;
  if (event.window_label == "main" &&
      (event.kind == Kind::resized || event.kind == Kind::focused || event.kind == Kind::unfocused)) {
    browser_webview::sync_main_window_visibility(app);
    return;
  }
  if (event.kind != Kind::close_requested) return;
  // The callback may be empty, so it is tested before the call. The close is held back for both
  // outcomes below, since quitting goes through request_quit.
  if (event.prevent_close) event.prevent_close();
  auto close_to_tray = app.try_state<CloseToTrayState>();
  // A missing state counts as false, so the close request then starts the quit flow.
  if (!close_to_tray || !close_to_tray->enabled.load()) {
    request_quit(app);
    return;
  }
  if (auto window = app.get_window(event.window_label)) (void)window->hide();
  browser_webview::sync_main_window_visibility(app);
}

void on_main_webview_drop(host::AppHandle& app, const host::DragDropEvent& event) {
  if (event.webview_label != "main" || event.kind != host::DragDropEvent::Kind::drop) return;
  auto intake = app.try_state<NativeIntakeState>();
  if (!intake) return;
  // The paths are resolved on the blocking pool: a slow mount must not freeze the window. Until
  // they are recorded the drop counts as pending, and a registration waits for it.
  auto ticket = std::make_shared<native_intents::DropTicket>(native_intents::begin_drop(*intake));
  // The drop time is taken here, so a wait in the pool does not shift it. The shared pointer lets
  // the non-mutable lambda move the ticket out.
  app.spawn_blocking([intake, ticket, paths = event.paths, dropped_at = base::unix_millis_now()] {
    native_intents::record_dropped_paths(std::move(*ticket), paths, dropped_at);
  });
}

bool read_close_to_tray_preference(host::AppHandle& app) {
  auto folder = app.paths().app_config_dir();
  if (!folder) {
    log::warn(log::kRootTarget, "Could not determine app configuration directory: {}", folder.error());
    return false;
  }
  return read_preference_marker(*folder, kCloseToTrayMarker, "close-to-tray").value_or(false);
}

base::Result<bool> set_close_to_tray(host::AppHandle& app, bool enabled) {
  auto folder = app.paths().app_config_dir();
  if (!folder) return base::err(fmt::format("Could not determine app configuration directory: {}", folder.error()));
  // Written first: when this fails the flag keeps its old value and the caller gets the error.
  if (auto status = write_preference_marker(*folder, kCloseToTrayMarker, "close-to-tray", enabled); !status) {
    return std::move(status).take_error();
  }
  app.state<CloseToTrayState>().enabled.store(enabled);
  return enabled;
}

}  // namespace rorer_edazuri::main
