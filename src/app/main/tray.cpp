/*
 * Builds the tray and links it to the rest of the shell. Clicks go out as an emitted event, a
 * shown window or a quit request, while status reports come back and relabel the "toggle" item
 * through the managed TrayToggleItem. create_tray registers that state, so a report that comes
 * earlier changes nothing.
 */
#include "app/main/tray.h"

#include "app/context/window_icon.h"
#include "app/main/main_window.h"
#include "app/main/quit_flow.h"

namespace rorer_edazuri::main {

// A status outside the four compared here, such as "Running" with a capital, ends at a disabled
// "Start Server", so the item cannot be clicked in an unknown state.
TrayItemLook tray_item_for_status(std::string_view status) {
  if (status == "running") return {"Stop Server", true};
  if (status == "stopped" || status == "error") return {"Start Server", true};
  if (status == "starting") return {"Starting\u2026", false};
  return {"Start Server", false};
}

base::Status create_tray(host::AppHandle& app) {
  host::TrayConfig config;
  config.tooltip = "BRIX Bot";
  if (auto icon = context::load_window_icon(kTrayIconSize)) config.icon = context::rgba_image_of(*icon);
  // The ids must match those compared in on_tray_menu_event, and "toggle" also
  // TrayToggleItem::item_id. The neutral label stays until the first status report.
  config.items = {{"open", "Open BRIX Bot", true}, {"toggle", "Start/Stop Server", true}, {"quit", "Quit", true}};
  // Both callbacks hold `app` by reference, so it must outlive the tray.
  config.on_menu = [&app](const std::string& item_id) { on_tray_menu_event(app, item_id); };
  config.on_click = [&app] { on_tray_icon_click(app); };
  auto tray = app.create_tray(std::move(config));
  if (!tray) return std::move(tray).take_error();
  auto item = std::make_shared<TrayToggleItem>();
  item->tray = *tray;
  return app.states().manage<TrayToggleItem>(std::move(item));
}

void on_tray_menu_event(host::AppHandle& app, const std::string& item_id) {
  if (item_id == "toggle") {
    app.emit(kTrayToggleEvent, nullptr);
  } else if (item_id == "open") {
    show_main_window(app);
  } else if (item_id == "quit") {
    request_quit(app);
  }
}

void on_tray_icon_click(host::AppHandle& app) { show_main_window(app); }

void set_tray_server_status(host::AppHandle& app, std::string_view status) {
  auto item = app.try_state<TrayToggleItem>();
  if (!item || !item->tray) return;
  auto look = tray_item_for_status(status);
  (void)item->tray->set_item_text(item->item_id, look.text);
  (void)item->tray->set_item_enabled(item->item_id, look.enabled);
}

}  // namespace rorer_edazuri::main
