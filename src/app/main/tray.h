#pragma once
// The tray icon and its menu: "Open BRIX Bot", the server item that names the next action, and
// "Quit". The shell never starts or stops the backend from the tray itself: the server item emits
// "tray-toggle-server" and the front end decides, then reports the state back through
// set_tray_server_status.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "host/app_handle.h"

namespace rorer_edazuri {

// Managed state, registered when the tray is created: the tray holding the "toggle" item.
struct TrayToggleItem {
  std::shared_ptr<host::Tray> tray;
  std::string item_id = "toggle";
};

namespace main {

inline constexpr std::string_view kTrayToggleEvent = "tray-toggle-server";
// The tray's picture is the bundled icon at this size (a panel scales it to its own).
inline constexpr std::uint32_t kTrayIconSize = 32;

struct TrayItemLook {
  std::string text;
  bool enabled = false;
};
// The server item for a reported status (exact, case-sensitive).
TrayItemLook tray_item_for_status(std::string_view status);

// Creates the tray and registers TrayToggleItem; the framework's error when it cannot.
base::Status create_tray(host::AppHandle& app);

void on_tray_menu_event(host::AppHandle& app, const std::string& item_id);
void on_tray_icon_click(host::AppHandle& app);

// The body of set_tray_server_status; nothing without a tray.
void set_tray_server_status(host::AppHandle& app, std::string_view status);

}  // namespace main
}  // namespace rorer_edazuri
