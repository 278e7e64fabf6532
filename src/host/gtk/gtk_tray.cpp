/*
 * Builds a tray indicator and its menu from a TrayConfig, then keeps both in step with later
 * changes. The constructor and destructor touch the widgets directly, while the setters pass their
 * work through on_main and hand its outcome back as a Status. Activations travel the other way:
 * GTK calls on_activate, which picks the matching callback in config_. The map items_ links the
 * ids callers use to the menu's widgets.
 */
#include "host/gtk/gtk_tray.h"

#include <fmt/format.h>
#include <libayatana-appindicator/app-indicator.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/panic.h"
#include "host/gtk/gtk_images.h"
#include "host/gtk/main_thread.h"
#include "host/gtk/tray_indicator.h"

namespace rorer_edazuri::host::gtk {

namespace {
constexpr const char* kItemIdKey = "brix-tray-item-id";
// What a panel shows for a tray without a picture of its own.
constexpr const char* kGenericIcon = "application-x-executable";
}  // namespace

GtkTray::GtkTray(MainThread& main, const std::string& app_id, std::filesystem::path icon_dir, TrayConfig config)
    : main_(main), app_id_(app_id), icon_dir_(std::move(icon_dir)), config_(std::move(config)) {
  indicator_ = new_tray_indicator(app_id, kGenericIcon);
  if (auto shown = show_icon(config_.icon); !shown) {
    log::warn("rorer_edazuri::host::gtk", "The tray shows the desktop's generic icon: {}", shown.error());
  }
  menu_ = gtk_menu_new();
  // Takes over the floating reference, so the tray itself owns the menu until the destructor's
  // matching unref.
  g_object_ref_sink(menu_);
  for (const auto& entry : config_.items) {
    GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
    gtk_widget_set_sensitive(item, entry.enabled);
    // The item holds its own copy of the id and frees it with g_free, so on_activate needs no
    // lookup in items_.
    g_object_set_data_full(G_OBJECT(item), kItemIdKey, g_strdup(entry.id.c_str()), g_free);
    g_signal_connect(item, "activate", G_CALLBACK(on_activate), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    gtk_widget_show(item);
    items_[entry.id] = item;
  }
  // The target of the icon's secondary activation; never shown in the menu itself.
  click_item_ = gtk_menu_item_new_with_label("");
  g_signal_connect(click_item_, "activate", G_CALLBACK(on_activate), this);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), click_item_);
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  app_indicator_set_secondary_activate_target(indicator_, click_item_);
  if (!config_.tooltip.empty()) app_indicator_set_title(indicator_, config_.tooltip.c_str());
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

// The handlers carry a raw pointer to this tray, so they are disconnected first, while the item
// pointers are still valid. Destroying the menu then takes its items with it, and the last unref
// gives back the reference taken in the constructor.
GtkTray::~GtkTray() {
  for (auto& [id, item] : items_) g_signal_handlers_disconnect_by_data(item, this);
  if (click_item_) g_signal_handlers_disconnect_by_data(click_item_, this);
  if (indicator_) {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }
  if (menu_) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
}

// Shared by all items. The click item is recognised by its pointer, as it carries no id.
void GtkTray::on_activate(GtkMenuItem* item, gpointer data) {
  auto* self = static_cast<GtkTray*>(data);
  if (GTK_WIDGET(item) == self->click_item_) {
    if (self->config_.on_click) base::run_guarded(self->config_.on_click);
    return;
  }
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
  if (id && self->config_.on_menu) base::run_guarded([&] { self->config_.on_menu(id); });
}

// Two results are nested here: the outer one tells whether the main thread delivered an answer,
// the inner one is the Status of the work itself, such as an unknown item id.
template <class F>
base::Status GtkTray::on_main(F&& work) {
  auto result = main_.call([&work] { return work(); });
  if (!result) return base::err("The tray did not answer in time.");
  return *result;
}

base::Status GtkTray::set_item_text(const std::string& id, const std::string& text) {
  return on_main([&]() -> base::Status {
    auto it = items_.find(id);
    if (it == items_.end()) return base::err(fmt::format("The tray menu has no item {}.", id));
    gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
    return {};
  });
}

base::Status GtkTray::set_item_enabled(const std::string& id, bool enabled) {
  return on_main([&]() -> base::Status {
    auto it = items_.find(id);
    if (it == items_.end()) return base::err(fmt::format("The tray menu has no item {}.", id));
    gtk_widget_set_sensitive(it->second, enabled);
    return {};
  });
}

base::Status GtkTray::set_tooltip(const std::string& tooltip) {
  return on_main([&]() -> base::Status {
    app_indicator_set_title(indicator_, tooltip.c_str());
    return {};
  });
}

base::Status GtkTray::set_visible(bool visible) {
  return on_main([&]() -> base::Status {
    app_indicator_set_status(indicator_, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    return {};
  });
}

// Encoding and writing come before any change to the indicator, so a failure in either leaves the
// current picture in place.
base::Status GtkTray::show_icon(const std::optional<RgbaImage>& icon) {
  if (!icon) {
    app_indicator_set_icon_full(indicator_, kGenericIcon, config_.tooltip.c_str());
    return {};
  }
  auto png = png_from_rgba(*icon);
  if (!png) return base::err("the icon image could not be encoded");
  // Named after its content: a changed picture gets a new name, which makes a panel load it anew.
  std::string name = app_id_ + "-tray-" + base::to_hex(base::sha256(*png)).substr(0, 16);
  auto file = icon_dir_ / (name + ".png");
  if (auto written = base::atomic_write(file, *png); !written) return written;
  app_indicator_set_icon_theme_path(indicator_, icon_dir_.c_str());
  app_indicator_set_icon_full(indicator_, name.c_str(), config_.tooltip.c_str());
  return {};
}

base::Status GtkTray::set_icon(const std::optional<RgbaImage>& icon) {
  return on_main([&] { return show_icon(icon); });
}

// The click item is not in items_, so it can't be reached through here.
GtkMenuItem* GtkTray::item(const std::string& id) const {
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : GTK_MENU_ITEM(it->second);
}

}  // namespace rorer_edazuri::host::gtk
