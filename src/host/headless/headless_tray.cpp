/*
 * Keeps a tray icon's state in memory under one mutex: the application changes it through the
 * setters, and tests read copies back. Text, enabled state, tooltip and menu are written into
 * config_, so config() shows the current menu rather than the one at creation. Icon, title and
 * visibility live in separate fields with their own readers.
 */
#include "host/headless/headless_tray.h"

#include <fmt/format.h>

#include <utility>

namespace rorer_edazuri::host::headless {

base::Status HeadlessTray::set_item_text(const std::string& id, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& item : config_.items) {
    // The first item with this id is changed and the search stops; an unknown id is an error and
    // changes nothing.
    if (item.id == id) {
      item.text = text;
      return {};
    }
  }
  return base::err(fmt::format("The tray menu has no item {}.", id));
}
base::Status HeadlessTray::set_item_enabled(const std::string& id, bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& item : config_.items) {
    if (item.id == id) {
      item.enabled = enabled;
      return {};
    }
  }
  return base::err(fmt::format("The tray menu has no item {}.", id));
}
base::Status HeadlessTray::set_tooltip(const std::string& tooltip) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_.tooltip = tooltip;
  return {};
}
base::Status HeadlessTray::set_visible(bool visible) {
  std::lock_guard<std::mutex> lock(mutex_);
  visible_ = visible;
  return {};
}
base::Status HeadlessTray::set_icon(const std::optional<RgbaImage>& icon) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Passing nothing clears the icon.
  icon_ = icon;
  return {};
}
base::Status HeadlessTray::set_title(const std::optional<std::string>& title) {
  std::lock_guard<std::mutex> lock(mutex_);
  title_ = title;
  return {};
}
base::Status HeadlessTray::set_menu(std::vector<TrayMenuItem> items) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces the whole list, so earlier changes to text or enabled state are lost, and ids missing
  // from the new list are errors from then on.
  config_.items = std::move(items);
  return {};
}
std::optional<RgbaImage> HeadlessTray::icon() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return icon_;
}
std::optional<std::string> HeadlessTray::title() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return title_;
}
TrayConfig HeadlessTray::config() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_;
}
bool HeadlessTray::visible() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return visible_;
}

}  // namespace rorer_edazuri::host::headless
