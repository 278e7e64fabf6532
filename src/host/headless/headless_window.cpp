/*
 * Keeps a window's state in plain members and logs each operation as text, so a test can read both
 * back. A setter takes mutex_, stores the new value and logs through record(), and the getters
 * read under the same mutex. Minimising and restoring also post a window event, and closing is
 * handed to the back end; these calls are made after the mutex is released, because it is not
 * recursive and a handler may query the window.
 */
#include "host/headless/headless_window.h"

#include <fmt/format.h>

#include <utility>

#include "host/headless/headless_backend.h"

namespace rorer_edazuri::host::headless {

// Both monitor queries answer from here, so they agree wherever the window is placed.
MonitorInfo headless_monitor() { return MonitorInfo{"headless-0", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0}; }

// Focus, position and theme do not come from the config: a new window is unfocused even when it is
// visible.
HeadlessWindow::HeadlessWindow(HeadlessBackend& backend, const WindowConfig& config)
    : backend_(backend), label_(config.label), visible_(config.visible), resizable_(config.resizable),
      decorated_(config.decorations), title_(config.title), size_(config.size), icon_(config.icon) {}

// Call it without mutex_ held. Reading label_ needs no lock, as it does not change after
// construction.
void HeadlessWindow::report_state_change() { backend_.window_event_later(label_, WindowEvent::Kind::resized); }

base::Status HeadlessWindow::set_decorations(bool decorated) {
  std::lock_guard<std::mutex> lock(mutex_);
  decorated_ = decorated;
  return record(fmt::format("set_decorations {}", decorated));
}
bool HeadlessWindow::is_decorated() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return decorated_;
}
base::Status HeadlessWindow::set_fullscreen(bool fullscreen) {
  std::lock_guard<std::mutex> lock(mutex_);
  fullscreen_ = fullscreen;
  return record(fmt::format("set_fullscreen {}", fullscreen));
}
bool HeadlessWindow::is_fullscreen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fullscreen_;
}
std::optional<MonitorInfo> HeadlessWindow::current_monitor() const { return headless_monitor(); }
std::vector<MonitorInfo> HeadlessWindow::available_monitors() const { return {headless_monitor()}; }
// No theme means following the system: it is logged as "set_theme system", while theme() then
// answers "light", the headless desktop's fixed choice.
base::Status HeadlessWindow::set_theme(std::optional<std::string> theme) {
  std::lock_guard<std::mutex> lock(mutex_);
  theme_ = theme;
  return record("set_theme " + theme.value_or("system"));
}
std::string HeadlessWindow::theme() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return theme_.value_or("light");
}
base::Status HeadlessWindow::start_resize_dragging(const std::string& direction) {
  std::lock_guard<std::mutex> lock(mutex_);
  return record("start_resize_dragging " + direction);
}

// The caller holds mutex_. This does not fail, even after destroy(), so operations asked of a
// destroyed window are still logged and succeed.
base::Status HeadlessWindow::record(std::string operation) {
  operations_.push_back(std::move(operation));
  return {};
}

base::Status HeadlessWindow::show() {
  std::lock_guard<std::mutex> lock(mutex_);
  visible_ = true;
  return record("show");
}
base::Status HeadlessWindow::hide() {
  std::lock_guard<std::mutex> lock(mutex_);
  visible_ = false;
  // A hidden window cannot hold the focus. show() does not give it back; that takes a set_focus().
  focused_ = false;
  return record("hide");
}
// Logs the request and passes it on, leaving the window's flags alone: destroyed() turns true
// through destroy() only, so a close that is not followed by it leaves the window as it was.
base::Status HeadlessWindow::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    operations_.push_back("close");
  }
  backend_.window_closing(label_);
  return {};
}
base::Status HeadlessWindow::destroy() {
  std::lock_guard<std::mutex> lock(mutex_);
  destroyed_ = true;
  visible_ = false;
  return record("destroy");
}
base::Status HeadlessWindow::set_focus() {
  std::lock_guard<std::mutex> lock(mutex_);
  focused_ = true;
  return record("set_focus");
}
base::Status HeadlessWindow::minimize() {
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a real change is reported: minimising twice logs two operations but posts one event.
    // The old value is read under the lock, so two threads minimising at once cannot both see a
    // change.
    changed = !minimized_;
    minimized_ = true;
    (void)record("minimize");
  }
  if (changed) report_state_change();
  return {};
}
base::Status HeadlessWindow::unminimize() {
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The mirror of minimize(): restoring a window that is not minimised is logged but posts no
    // event.
    changed = minimized_;
    minimized_ = false;
    (void)record("unminimize");
  }
  if (changed) report_state_change();
  return {};
}
// Sets the flag only: inner_size() and outer_position() keep their values, so unmaximize() has
// nothing to restore, and no window event is posted.
base::Status HeadlessWindow::maximize() {
  std::lock_guard<std::mutex> lock(mutex_);
  maximized_ = true;
  return record("maximize");
}
base::Status HeadlessWindow::unmaximize() {
  std::lock_guard<std::mutex> lock(mutex_);
  maximized_ = false;
  return record("unmaximize");
}
base::Status HeadlessWindow::toggle_maximize() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Logged as a toggle, not as the resulting state; a test that needs the outcome reads
  // is_maximized().
  maximized_ = !maximized_;
  return record("toggle_maximize");
}
base::Status HeadlessWindow::center() {
  std::lock_guard<std::mutex> lock(mutex_);
  return record("center");
}
base::Status HeadlessWindow::set_title(const std::string& title) {
  std::lock_guard<std::mutex> lock(mutex_);
  title_ = title;
  return record("set_title " + title);
}
base::Status HeadlessWindow::set_resizable(bool resizable) {
  std::lock_guard<std::mutex> lock(mutex_);
  resizable_ = resizable;
  return record(fmt::format("set_resizable {}", resizable));
}
// Takes the size as given: limits from set_size_constraints() are not applied to it.
base::Status HeadlessWindow::set_size(LogicalSize size) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_ = size;
  return record(fmt::format("set_size {}x{}", size.width, size.height));
}
base::Status HeadlessWindow::set_position(LogicalPosition position) {
  std::lock_guard<std::mutex> lock(mutex_);
  position_ = position;
  return record(fmt::format("set_position {},{}", position.x, position.y));
}
// The limits are logged but not stored. A minimum of 400x300 without a maximum is logged as
// "set_size_constraints 400x300 none".
base::Status HeadlessWindow::set_size_constraints(std::optional<LogicalSize> min, std::optional<LogicalSize> max) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto text = [](const std::optional<LogicalSize>& s) {
    return s ? fmt::format("{}x{}", s->width, s->height) : std::string("none");
  };
  return record(fmt::format("set_size_constraints {} {}", text(min), text(max)));
}
base::Status HeadlessWindow::request_user_attention() {
  std::lock_guard<std::mutex> lock(mutex_);
  return record("request_user_attention");
}
base::Status HeadlessWindow::start_dragging() {
  std::lock_guard<std::mutex> lock(mutex_);
  return record("start_dragging");
}
bool HeadlessWindow::is_visible() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return visible_;
}
bool HeadlessWindow::is_minimized() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return minimized_;
}
bool HeadlessWindow::is_maximized() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return maximized_;
}
bool HeadlessWindow::is_focused() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return focused_;
}
bool HeadlessWindow::is_resizable() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return resizable_;
}
std::string HeadlessWindow::title() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return title_;
}
LogicalSize HeadlessWindow::inner_size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return size_;
}
LogicalPosition HeadlessWindow::outer_position() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return position_;
}
std::vector<std::string> HeadlessWindow::operations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return operations_;
}
bool HeadlessWindow::destroyed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return destroyed_;
}

}  // namespace rorer_edazuri::host::headless
