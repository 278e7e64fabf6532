#include "host/gtk/tray_indicator.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <string>

// GtkStatusIcon is the toolkit's only XEmbed tray icon, deprecated with the trays themselves.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

struct TrayIndicator {
  AppIndicator parent;
};
struct TrayIndicatorClass {
  AppIndicatorClass parent_class;
};

// The indicator's picture and visibility on the XEmbed icon: its picture is a file in the
// indicator's icon-theme folder when the tray wrote one there, else a name of the icon theme.
void follow_indicator(AppIndicator* indicator, GtkStatusIcon* icon) {
  const gchar* name = app_indicator_get_icon(indicator);
  const gchar* folder = app_indicator_get_icon_theme_path(indicator);
  if (name && folder) {
    const auto file = std::filesystem::path(folder) / (std::string(name) + ".png");
    if (std::filesystem::is_regular_file(file)) {
      gtk_status_icon_set_from_file(icon, file.c_str());
      name = nullptr;
    }
  }
  if (name) gtk_status_icon_set_from_icon_name(icon, name);
  if (const gchar* title = app_indicator_get_title(indicator)) gtk_status_icon_set_tooltip_text(icon, title);
  gtk_status_icon_set_visible(icon, app_indicator_get_status(indicator) != APP_INDICATOR_STATUS_PASSIVE);
}

void on_indicator_changed(AppIndicator* indicator, gpointer icon) {
  follow_indicator(indicator, GTK_STATUS_ICON(icon));
}
void on_indicator_changed_to(AppIndicator* indicator, const gchar*, gpointer icon) {
  follow_indicator(indicator, GTK_STATUS_ICON(icon));
}

void on_left_click(GtkStatusIcon*, gpointer indicator) {
  GtkWidget* target = app_indicator_get_secondary_activate_target(APP_INDICATOR(indicator));
  if (target && GTK_IS_MENU_ITEM(target)) gtk_menu_item_activate(GTK_MENU_ITEM(target));
}

void on_menu_click(GtkStatusIcon* icon, guint button, guint time, gpointer indicator) {
  GtkMenu* menu = app_indicator_get_menu(APP_INDICATOR(indicator));
  if (menu) gtk_menu_popup(menu, nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
}

GtkStatusIcon* make_xembed_icon(AppIndicator* indicator) {
  // Not named (gtk_status_icon_set_name): the icon's window is shown as it is made, and naming it
  // then makes it anew. Its window class stays the program's.
  GtkStatusIcon* icon = gtk_status_icon_new();
  if (const gchar* title = app_indicator_get_title(indicator)) gtk_status_icon_set_title(icon, title);
  for (const char* signal : {"new-icon", "new-attention-icon"}) {
    g_signal_connect(indicator, signal, G_CALLBACK(on_indicator_changed), icon);
  }
  for (const char* signal : {"new-status", "new-icon-theme-path"}) {
    g_signal_connect(indicator, signal, G_CALLBACK(on_indicator_changed_to), icon);
  }
  g_signal_connect(icon, "activate", G_CALLBACK(on_left_click), indicator);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(on_menu_click), indicator);
  follow_indicator(indicator, icon);
  return icon;
}

// A host appeared after all: the XEmbed icon goes (the indicator forgets it after this call).
void drop_xembed_icon(AppIndicator* indicator, GtkStatusIcon* icon) {
  g_signal_handlers_disconnect_by_data(indicator, icon);
  g_signal_handlers_disconnect_by_data(icon, indicator);
  gtk_status_icon_set_visible(icon, FALSE);
  g_object_unref(icon);
}

G_DEFINE_TYPE(TrayIndicator, tray_indicator, APP_INDICATOR_TYPE)

void tray_indicator_class_init(TrayIndicatorClass* klass) {
  auto* indicator = APP_INDICATOR_CLASS(klass);
  indicator->fallback = make_xembed_icon;
  indicator->unfallback = drop_xembed_icon;
}

void tray_indicator_init(TrayIndicator*) {}

}  // namespace

G_GNUC_END_IGNORE_DEPRECATIONS

namespace rorer_edazuri::host::gtk {

AppIndicator* new_tray_indicator(const std::string& id, const char* icon_name) {
  return APP_INDICATOR(g_object_new(tray_indicator_get_type(), "id", id.c_str(), "category", "ApplicationStatus",
                                    "icon-name", icon_name, nullptr));
}

}  // namespace rorer_edazuri::host::gtk
