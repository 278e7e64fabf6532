#pragma once
// A top-level GtkWindow holding a GtkOverlay: the window's own webview fills it, and child webviews
// float over it at logical bounds (the in-app browser's tabs).
//
// Window events reach the sink on the main thread: close requests (which the handlers may keep
// from closing), destruction, focus changes, moves, resizes and scale changes.

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "host/window.h"

namespace rorer_edazuri::host::gtk {

class GtkBackend;

class GtkHostWindow final : public Window {
 public:
  // Main thread only.
  GtkHostWindow(GtkBackend& backend, const WindowConfig& config);
  ~GtkHostWindow() override;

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
  base::Status set_decorations(bool decorated) override;
  base::Status set_size(LogicalSize size) override;
  base::Status set_position(LogicalPosition position) override;
  base::Status set_size_constraints(std::optional<LogicalSize> min, std::optional<LogicalSize> max) override;
  base::Status request_user_attention() override;
  base::Status start_dragging() override;
  base::Status start_resize_dragging(const std::string& direction) override;
  // The desktop's light or dark choice as the toolkit holds it: the dark variant asked for in its
  // settings, or a theme named dark (by its settings or by GTK_THEME). WebKit reads the same for
  // the page's prefers-color-scheme.
  std::string theme() const override;

  bool is_visible() const override;
  base::Status set_fullscreen(bool fullscreen) override;
  bool is_fullscreen() const override { return fullscreen_.load(); }
  std::optional<MonitorInfo> current_monitor() const override;
  std::vector<MonitorInfo> available_monitors() const override;
  bool is_minimized() const override { return minimized_.load(); }
  bool is_maximized() const override { return maximized_.load(); }
  bool is_focused() const override;
  bool is_resizable() const override;
  bool is_decorated() const override;
  std::string title() const override;
  LogicalSize inner_size() const override;
  LogicalPosition outer_position() const override;
  double scale_factor() const override;

  // Main thread: the toolkit objects (null once destroyed).
  GtkWindow* gtk_window() const { return window_; }
  GtkOverlay* overlay() const { return overlay_; }
  bool destroyed() const { return window_ == nullptr; }
  // Whether the window's webviews run without hardware acceleration ("--disable-gpu").
  bool gpu_disabled() const { return gpu_disabled_; }
  // The X11 window id, for screenshots taken from the X server; 0 when not realised or not X11.
  unsigned long x11_id() const;

 private:
  template <class F>
  base::Status on_main(F&& work);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroyed(GtkWidget*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEvent*, gpointer self);
  static void on_scale(GObject*, GParamSpec*, gpointer self);
  void emit(WindowEvent::Kind kind);
  void request_close();
  // Maps a hidden window where it was when hidden: the toolkit places a window anew at each map.
  void map_where_left();
  void move_to_centre(int width, int height);

  GtkBackend& backend_;
  std::string label_;
  GtkWindow* window_ = nullptr;
  GtkOverlay* overlay_ = nullptr;
  bool gpu_disabled_ = false;
  int last_x_ = 0, last_y_ = 0, last_width_ = 0, last_height_ = 0, last_scale_ = 1;
  // A shown window's new size is only asked of the window manager; until its answer arrives, the
  // toolkit still reports the old one. The size last asked for, until the manager granted it.
  std::optional<GdkPoint> asked_size_;
  // Where a hidden window was when it was hidden.
  std::optional<GdkPoint> hidden_at_;
  std::atomic<bool> minimized_{false};
  std::atomic<bool> maximized_{false};
  std::atomic<bool> fullscreen_{false};
};

}  // namespace rorer_edazuri::host::gtk
