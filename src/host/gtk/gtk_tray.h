#pragma once
// The tray icon: an Ayatana application indicator with its menu. The indicator builds (and its
// menu works) also when no tray host runs; it then simply is not shown anywhere.
//
// Indicators have no click of their own: the icon's secondary activation (a middle click) runs
// `on_click`, and a left click opens the menu, whose items run `on_menu` on the main thread.

#include <map>
#include <string>

#include <gtk/gtk.h>

#include "host/services.h"

typedef struct _AppIndicator AppIndicator;

namespace rorer_edazuri::host::gtk {

class MainThread;

class GtkTray final : public Tray {
 public:
  // Main thread only.
  GtkTray(MainThread& main, const std::string& app_id, TrayConfig config);
  ~GtkTray() override;

  base::Status set_item_text(const std::string& id, const std::string& text) override;
  base::Status set_item_enabled(const std::string& id, bool enabled) override;
  base::Status set_tooltip(const std::string& tooltip) override;
  base::Status set_visible(bool visible) override;

  // Main thread: the menu item of `id` (null when there is none), as the desktop shows it.
  GtkMenuItem* item(const std::string& id) const;

 private:
  template <class F>
  base::Status on_main(F&& work);
  static void on_activate(GtkMenuItem* item, gpointer self);

  MainThread& main_;
  TrayConfig config_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkWidget* click_item_ = nullptr;
  std::map<std::string, GtkWidget*> items_;
};

}  // namespace rorer_edazuri::host::gtk
