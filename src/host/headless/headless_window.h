#pragma once
// A headless window: a record of its state and of every operation asked of it. Closing, minimising
// and restoring reach the application as window events on the loop, as on the desktop.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/services.h"
#include "host/window.h"

namespace rorer_edazuri::host::headless {

class HeadlessBackend;

class HeadlessWindow final : public Window {
 public:
  HeadlessWindow(HeadlessBackend& backend, const WindowConfig& config);
  std::string label() const override { return label_; }
  base::Status show() override;
  base::Status hide() override;
  base::Status close() override;
  base::Status destroy() override;
  base::Status set_focus() override;
  base::Status minimize() override;
  base::Status unminimize() override;
  base::Status maximize() override;
  base::Status unmaximize() override;
  base::Status toggle_maximize() override;
  base::Status center() override;
  base::Status set_title(const std::string& title) override;
  base::Status set_resizable(bool resizable) override;
  base::Status set_size(LogicalSize size) override;
  base::Status set_position(LogicalPosition position) override;
  base::Status set_size_constraints(std::optional<LogicalSize> min, std::optional<LogicalSize> max) override;
  base::Status request_user_attention() override;
  base::Status start_dragging() override;
  bool is_visible() const override;
  bool is_minimized() const override;
  bool is_maximized() const override;
  bool is_focused() const override;
  bool is_resizable() const override;
  std::string title() const override;
  LogicalSize inner_size() const override;
  LogicalPosition outer_position() const override;
  double scale_factor() const override { return 1.0; }
  base::Status set_decorations(bool decorated) override;
  bool is_decorated() const override;
  base::Status set_fullscreen(bool fullscreen) override;
  bool is_fullscreen() const override;
  std::optional<MonitorInfo> current_monitor() const override;
  std::vector<MonitorInfo> available_monitors() const override;
  base::Status set_theme(std::optional<std::string> theme) override;
  std::string theme() const override;
  base::Status start_resize_dragging(const std::string& direction) override;

  // Every operation asked of the window, in order ("show", "set_size 800x600", ...).
  std::vector<std::string> operations() const;
  bool destroyed() const;
  // The icon it was created with.
  const std::optional<RgbaImage>& icon() const { return icon_; }

 private:
  base::Status record(std::string operation);
  // Minimising and restoring reach the window-event handler as a resize, as on the desktop.
  void report_state_change();
  HeadlessBackend& backend_;
  std::string label_;
  mutable std::mutex mutex_;
  std::vector<std::string> operations_;
  bool visible_, minimized_ = false, maximized_ = false, focused_ = false, resizable_, destroyed_ = false;
  bool decorated_, fullscreen_ = false;
  std::optional<std::string> theme_;
  std::string title_;
  LogicalSize size_;
  LogicalPosition position_;
  const std::optional<RgbaImage> icon_;
};

// The one display of the headless desktop: 1920 x 1080 with a 40-pixel panel at the bottom.
MonitorInfo headless_monitor();

}  // namespace rorer_edazuri::host::headless
