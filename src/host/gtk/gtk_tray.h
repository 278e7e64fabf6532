#pragma once
// The tray icon: an Ayatana application indicator with its menu. The indicator builds (and its
// menu works) also when no tray host runs; it then simply is not shown anywhere.
//
// Indicators have no click of their own: the icon's secondary activation (a middle click) runs
// `on_click`, and a left click opens the menu, whose items run `on_menu` on the main thread. In an
// XEmbed tray (tray_indicator.h) a left click runs `on_click` and a right click opens the menu.
//
// Indicators name their picture rather than carry it: the tray writes its icon as a PNG into an
// icon folder of the application's own, named after its content, and points the indicator's
// icon-theme path there, so a panel finds it whatever icon theme the desktop uses.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtk/gtk.h>

#include "host/services.h"

typedef struct _AppIndicator AppIndicator;

namespace rorer_edazuri::host::gtk {

class MainThread;

class GtkTray final : public Tray {
 public:
  // Main thread only.
  // `icon_dir`: the folder the tray's pictures are written to (created when missing).
  GtkTray(MainThread& main, const std::string& app_id, std::filesystem::path icon_dir, TrayConfig config);
  ~GtkTray() override;

  base::Status set_item_text(const std::string& id, const std::string& text) override;
  base::Status set_item_enabled(const std::string& id, bool enabled) override;
  base::Status set_tooltip(const std::string& tooltip) override;
  base::Status set_visible(bool visible) override;
  base::Status set_icon(const std::optional<RgbaImage>& icon) override;

  // Main thread: the menu item of `id` (null when there is none), as the desktop shows it.
  GtkMenuItem* item(const std::string& id) const;

 private:
  template <class F>
  base::Status on_main(F&& work);
  // Main thread: writes the picture and shows it; with none, the desktop's generic picture.
  base::Status show_icon(const std::optional<RgbaImage>& icon);
  static void on_activate(GtkMenuItem* item, gpointer self);

  MainThread& main_;
  std::string app_id_;
  std::filesystem::path icon_dir_;
  TrayConfig config_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkWidget* click_item_ = nullptr;
  std::map<std::string, GtkWidget*> items_;
};

}  // namespace rorer_edazuri::host::gtk
