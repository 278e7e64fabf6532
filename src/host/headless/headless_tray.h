/*
 * Declares a tray icon that lives in memory, its state changed through the Tray interface and read
 * back through the getters.
 */
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/services.h"

namespace rorer_edazuri::host::headless {

class HeadlessTray final : public Tray {
 public:
  // icon_ reads config_, not the moved-from parameter; this works because config_ is declared
  // before icon_ and so is initialised first.
  explicit HeadlessTray(TrayConfig config) : config_(std::move(config)), icon_(config_.icon) {}
  base::Status set_item_text(const std::string& id, const std::string& text) override;
  base::Status set_item_enabled(const std::string& id, bool enabled) override;
  base::Status set_tooltip(const std::string& tooltip) override;
  base::Status set_visible(bool visible) override;
  base::Status set_icon(const std::optional<RgbaImage>& icon) override;
  base::Status set_title(const std::optional<std::string>& title) override;
  base::Status set_menu(std::vector<TrayMenuItem> items) override;
  // By value, so a caller can run the config's callbacks from its own copy.
  TrayConfig config() const;
  bool visible() const;
  std::optional<RgbaImage> icon() const;
  std::optional<std::string> title() const;

 private:
  mutable std::mutex mutex_;
  TrayConfig config_;
  bool visible_ = true;
  std::optional<RgbaImage> icon_;
  std::optional<std::string> title_;
};

}  // namespace rorer_edazuri::host::headless
