#pragma once
// Tray icons for pages ("plugin:tray|<command>"), made through the back end and kept in the
// resource table under the page's id for them. A click on the icon emits "tray://event"
// ({id, type: "Click"}) and a chosen menu item "menu://event" (its id) to the webview that made
// the tray.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/plugin.h"
#include "host/resources.h"
#include "host/services.h"

namespace rorer_edazuri::host {

inline constexpr std::string_view kTrayEvent = "tray://event";

class TrayResource final : public Resource {
 public:
  TrayResource(std::string id, std::shared_ptr<Tray> tray) : id(std::move(id)), tray(std::move(tray)) {}
  // Closing the resource takes the icon off the panel.
  ~TrayResource() override;
  std::string kind() const override { return "tray icon"; }
  const std::string id;
  const std::shared_ptr<Tray> tray;

  // Settings the back end reads when it draws the icon; kept for the page to change.
  std::mutex mutex;
  bool show_menu_on_left_click = true;
  bool icon_as_template = false;
  std::optional<std::string> temp_dir_path;
};

Plugin make_tray_plugin();

}  // namespace rorer_edazuri::host
