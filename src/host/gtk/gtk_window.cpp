/*
 * Drives one toplevel GTK window for the host: public calls may come from elsewhere and are
 * carried to the toolkit's thread, while GTK signals travel the other way and leave as window
 * events through the backend's sink. Commands go through on_main, which turns a closed window or
 * an unanswered call into an error status; queries use the same main-thread call but fall back to
 * a plain default. window_ is the shared sign of life: on_destroyed nulls it, and code that runs
 * later tests it first. Size and place are requests to the window manager, so asked_size_ and
 * hidden_at_ remember what the toolkit cannot yet, or can no longer, report.
 */
#include "host/gtk/gtk_window.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "host/gtk/gtk_backend.h"
#include "host/gtk/gtk_images.h"
#include "host/gtk/x11_window_id.h"

namespace rorer_edazuri::host::gtk {

namespace {
// Negative lengths become 0 and halves round up, so 799.5 gives 800 and -3 gives 0. Positions must
// not go through here, because a negative coordinate is valid.
int px(double logical) { return static_cast<int>(std::lround(std::max(0.0, logical))); }

LogicalRect logical(const GdkRectangle& rect) {
  return LogicalRect{double(rect.x), double(rect.y), double(rect.width), double(rect.height)};
}

// Where the pointer is on the screen: a drag the page asks for starts there, with the button the
// user still holds.
std::optional<GdkPoint> pointer_on_screen(GtkWidget* widget) {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  // A display can lack a seat or a pointer, and callers then get no point instead of a made-up
  // 0,0.
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::nullopt;
  GdkPoint at{};
  gdk_device_get_position(pointer, nullptr, &at.x, &at.y);
  return at;
}

MonitorInfo describe(GdkMonitor* monitor) {
  MonitorInfo info;
  const char* model = gdk_monitor_get_model(monitor);
  // The toolkit may have no model name, and a std::string must not be built from null.
  info.name = model ? model : "";
  GdkRectangle rect;
  gdk_monitor_get_geometry(monitor, &rect);
  info.area = logical(rect);
  gdk_monitor_get_workarea(monitor, &rect);
  info.work_area = logical(rect);
  info.scale_factor = gdk_monitor_get_scale_factor(monitor);
  return info;
}
}  // namespace

// Builds the widget tree and connects the signals before the window may be shown, so the first
// configure and state events already reach the handlers. The last_* fields start at 0, so a first
// configure of 800x600 at 0,0 counts as a resize but not as a move.
GtkHostWindow::GtkHostWindow(GtkBackend& backend, const WindowConfig& config)
    : backend_(backend), label_(config.label) {
  gpu_disabled_ = std::find(config.browser_args.begin(), config.browser_args.end(), "--disable-gpu") !=
                  config.browser_args.end();
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  // GTK holds its own reference to a toplevel; this one is ours and keeps the pointer valid
  // through gtk_widget_destroy until on_destroyed or the destructor releases it.
  g_object_ref_sink(window_);
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_default_size(window_, px(config.size.width), px(config.size.height));
  gtk_window_set_decorated(window_, config.decorations);
  gtk_window_set_resizable(window_, config.resizable);
  // GTK sizes a fixed-size window by its size request and not by its default size, so the
  // configured size has to be given a second time.
  if (!config.resizable) gtk_widget_set_size_request(GTK_WIDGET(window_), px(config.size.width), px(config.size.height));
  if (config.min_size) {
    GdkGeometry hints{};
    hints.min_width = px(config.min_size->width);
    hints.min_height = px(config.min_size->height);
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (config.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  if (config.icon) {
    if (GdkPixbuf* icon = pixbuf_from_rgba(*config.icon)) {
      gtk_window_set_icon(window_, icon);
      // The window took its own reference to the icon, so the one from pixbuf_from_rgba is
      // released here.
      g_object_unref(icon);
    }
  }
  overlay_ = GTK_OVERLAY(gtk_overlay_new());
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(overlay_));
  // Showing the window does not show its children, so the overlay is made visible on its own.
  gtk_widget_show(GTK_WIDGET(overlay_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroyed), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale), this);
  // Seeded before the window is shown, so a scale notification that repeats the starting value
  // emits nothing.
  last_scale_ = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  if (config.visible) gtk_widget_show(GTK_WIDGET(window_));
}

// Does nothing when on_destroyed has already released the window. Otherwise the signals are
// disconnected before the destroy, so on_destroyed cannot run on a half-destroyed object: this
// path emits no destroyed event and does not call forget_window.
GtkHostWindow::~GtkHostWindow() {
  if (!window_) return;
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(window_);
  window_ = nullptr;
}

// Runs work on the main thread and waits for its status. window_ is tested inside the call, just
// before work runs, so the lambdas passed here may use it unchecked. There are two layers of
// result: the outer one is empty when the call brought no answer, the inner one carries the
// closed-window error or success.
template <class F>
base::Status GtkHostWindow::on_main(F&& work) {
  auto result = backend_.main_thread().call([this, &work]() -> base::Status {
    if (!window_) return base::err(fmt::format("The window {} is closed.", label_));
    work();
    return {};
  });
  if (!result) return base::err(fmt::format("The window {} did not answer in time.", label_));
  return *result;
}

void GtkHostWindow::emit(WindowEvent::Kind kind) {
  // Without a sink the event is dropped. The empty third field means there is nothing to prevent;
  // request_close is where a callback is supplied.
  if (auto* sink = backend_.sink()) {
    WindowEvent event{kind, label_, {}};
    sink->on_window_event(event);
  }
}

// Asks the handlers first and destroys the window unless one of them called the prevent callback.
// That callback writes to a local of this function, so it must be called before on_window_event
// returns. With no sink, nobody can refuse and the window closes.
void GtkHostWindow::request_close() {
  bool prevented = false;
  WindowEvent event{WindowEvent::Kind::close_requested, label_, [&prevented] { prevented = true; }};
  if (auto* sink = backend_.sink()) sink->on_window_event(event);
  // window_ is tested again because a handler may have destroyed the window while the event was
  // delivered. The destroy runs on_destroyed, which may drop the last reference to this object, so
  // no member may be touched after it.
  if (!prevented && window_) gtk_widget_destroy(GTK_WIDGET(window_));
}

gboolean GtkHostWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  // The handlers decide (close to tray keeps the window); destroying is ours, not GTK's.
  static_cast<GtkHostWindow*>(self)->request_close();
  // TRUE stops GTK's default handling, which would destroy the window even after a handler
  // refused.
  return TRUE;
}

// Releases the toolkit objects, then announces the end. window_ and overlay_ are nulled before the
// event goes out, so a handler sees destroyed() as true and a command it issues gets the closed
// error instead of a dying widget. forget_window comes last, so the backend still knows the label
// while the handlers run.
void GtkHostWindow::on_destroyed(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkHostWindow*>(data);
  if (!self->window_) return;
  // The registries below may hold the last references to this record.
  auto keep_alive = self->backend_.window(self->label_);
  g_signal_handlers_disconnect_by_data(self->window_, self);
  GtkWindow* window = self->window_;
  self->window_ = nullptr;
  self->overlay_ = nullptr;
  g_object_unref(window);
  self->emit(WindowEvent::Kind::destroyed);
  self->backend_.forget_window(self->label_);
}

gboolean GtkHostWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkHostWindow*>(self)->emit(WindowEvent::Kind::focused);
  // FALSE lets the event travel on, so GTK's own focus handling still runs.
  return FALSE;
}

gboolean GtkHostWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkHostWindow*>(self)->emit(WindowEvent::Kind::unfocused);
  return FALSE;
}

// Compares the new geometry with the last one seen and emits what changed: going from 800x600 to
// 1024x768 at the same place gives resized alone. The fields and asked_size_ are updated before
// the events, so a handler that calls back into the window, to centre it for instance, works from
// current values.
gboolean GtkHostWindow::on_configure(GtkWidget*, GdkEvent* event, gpointer data) {
  auto* self = static_cast<GtkHostWindow*>(data);
  const auto& configure = event->configure;
  bool moved = configure.x != self->last_x_ || configure.y != self->last_y_;
  bool resized = configure.width != self->last_width_ || configure.height != self->last_height_;
  self->last_x_ = configure.x;
  self->last_y_ = configure.y;
  self->last_width_ = configure.width;
  self->last_height_ = configure.height;
  // The manager granted the size asked for. (Its answers may come after a later request: an answer
  // of another size says nothing about the latest one.)
  if (self->asked_size_ && configure.width == self->asked_size_->x && configure.height == self->asked_size_->y) {
    self->asked_size_.reset();
  }
  if (moved) self->emit(WindowEvent::Kind::moved);
  if (resized) self->emit(WindowEvent::Kind::resized);
  return FALSE;
}

// Stores the new state before emitting, so a handler that reads is_minimized or is_maximized gets
// the new value. The three flags are atomic because their getters read them directly, without a
// main-thread call.
gboolean GtkHostWindow::on_state(GtkWidget*, GdkEvent* event, gpointer data) {
  auto* self = static_cast<GtkHostWindow*>(data);
  auto state = event->window_state.new_window_state;
  bool was_minimized = self->minimized_;
  bool was_maximized = self->maximized_;
  self->minimized_ = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  self->maximized_ = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  // A change of fullscreen alone emits nothing here; handlers hear of it through the configure
  // event if the size changes.
  self->fullscreen_ = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  // Minimising and restoring change no size, so no configure event tells of them; they reach the
  // handlers as a resize, as on other desktops, and whoever follows the window's visibility
  // re-reads it. The size of a maximised window may come before its new state: a resize follows
  // the state too, so a page that asks is_maximized on a resize learns the state it shows.
  // A window maximised or restored has the size the manager gives it, whatever was asked before.
  if (self->maximized_ != was_maximized) self->asked_size_.reset();
  if (self->minimized_ != was_minimized || self->maximized_ != was_maximized) self->emit(WindowEvent::Kind::resized);
  return FALSE;
}

void GtkHostWindow::on_scale(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkHostWindow*>(data);
  if (!self->window_) return;
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(self->window_));
  // A notification may repeat the known factor, and only a real change is worth an event.
  if (scale == self->last_scale_) return;
  self->last_scale_ = scale;
  self->emit(WindowEvent::Kind::scale_changed);
}

// The move comes before the show, so the window is mapped at the saved place instead of jumping
// there afterwards. The place is used once: if set_position or a centring came while the window
// was hidden, hidden_at_ is already empty and the newer place stands.
void GtkHostWindow::map_where_left() {
  if (gtk_widget_get_visible(GTK_WIDGET(window_))) return;
  if (hidden_at_) gtk_window_move(window_, hidden_at_->x, hidden_at_->y);
  hidden_at_.reset();
  gtk_widget_show(GTK_WIDGET(window_));
}

base::Status GtkHostWindow::show() {
  return on_main([this] { map_where_left(); });
}
base::Status GtkHostWindow::hide() {
  return on_main([this] {
    // A second hide must not overwrite the saved place with whatever the toolkit reports for a
    // window that is already hidden.
    if (gtk_widget_get_visible(GTK_WIDGET(window_))) {
      // The toolkit forgets a hidden window's place and puts it back by its initial rule (centred)
      // when it shows again; the user left it here.
      GdkPoint at{};
      gtk_window_get_position(window_, &at.x, &at.y);
      hidden_at_ = at;
    }
    // A hidden window's size is the one last asked for; no answer of the manager is awaited.
    asked_size_.reset();
    gtk_widget_hide(GTK_WIDGET(window_));
  });
}
base::Status GtkHostWindow::close() {
  // As the window manager's close button does: an event on the loop, which the handlers may refuse.
  auto status = on_main([] {});
  if (!status) return status;
  // The record may be gone by the time the posted work runs. The weak pointer is locked before
  // window_ is read through the raw this, and alive then holds the record until request_close
  // returns.
  backend_.post([this, weak = std::weak_ptr<GtkHostWindow>(backend_.window(label_))] {
    if (auto alive = weak.lock(); alive && window_) request_close();
  });
  return {};
}
base::Status GtkHostWindow::destroy() {
  // Skips the close request, so handlers cannot refuse. The destroy signal still leads to
  // on_destroyed, which emits the destroyed event.
  return on_main([this] { gtk_widget_destroy(GTK_WIDGET(window_)); });
}
base::Status GtkHostWindow::set_focus() {
  return on_main([this] {
    // Presenting a hidden window would map it by the toolkit's placement rule, so it is first put
    // back where it was left.
    map_where_left();
    gtk_window_present(window_);
  });
}
base::Status GtkHostWindow::minimize() {
  // This is a request to the window manager; minimized_ changes when on_state hears the result.
  // Maximising and fullscreen work the same way.
  return on_main([this] { gtk_window_iconify(window_); });
}
base::Status GtkHostWindow::unminimize() {
  return on_main([this] { gtk_window_deiconify(window_); });
}
base::Status GtkHostWindow::maximize() {
  return on_main([this] { gtk_window_maximize(window_); });
}
base::Status GtkHostWindow::unmaximize() {
  return on_main([this] { gtk_window_unmaximize(window_); });
}
base::Status GtkHostWindow::toggle_maximize() {
  return on_main([this] {
    // The state is read and acted on within one main-thread call, so no other main-thread work can
    // slip in between.
    if (gtk_window_is_maximized(window_)) {
      gtk_window_unmaximize(window_);
    } else {
      gtk_window_maximize(window_);
    }
  });
}
void GtkHostWindow::move_to_centre(int width, int height) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  // A window not yet realised has no GdkWindow and so no monitor of its own; the primary monitor
  // stands in. A desktop may name no primary, and then the first monitor is taken.
  GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window)
                                   : gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  hidden_at_.reset();  // a newer place than the one the window was hidden from
  // In a work area of 1920x1050 at 0,30, an 800x600 window goes to 560,255. A window larger than
  // the area gets an offset of 0, which keeps its top left corner, and with it the title bar,
  // within reach.
  gtk_window_move(window_, area.x + std::max(0, (area.width - width) / 2), area.y + std::max(0, (area.height - height) / 2));
}

base::Status GtkHostWindow::center() {
  return on_main([this] {
    int width = 0, height = 0;
    if (asked_size_) {
      // Centred for the size it is about to have, not the one the manager has not replaced yet.
      width = asked_size_->x;
      height = asked_size_->y;
    } else {
      gtk_window_get_size(window_, &width, &height);
    }
    move_to_centre(width, height);
  });
}
base::Status GtkHostWindow::set_title(const std::string& title) {
  return on_main([this, &title] { gtk_window_set_title(window_, title.c_str()); });
}
base::Status GtkHostWindow::set_resizable(bool resizable) {
  return on_main([this, resizable] {
    gtk_window_set_resizable(window_, resizable);
    // A fixed-size window is held at its size by its size request; a resizable one must not be
    // kept from shrinking by it.
    if (resizable) {
      // -1 removes the request in that direction, leaving the natural minimum.
      gtk_widget_set_size_request(GTK_WIDGET(window_), -1, -1);
    } else {
      int width = 0, height = 0;
      gtk_window_get_size(window_, &width, &height);
      gtk_widget_set_size_request(GTK_WIDGET(window_), width, height);
    }
  });
}
base::Status GtkHostWindow::set_decorations(bool decorated) {
  return on_main([this, decorated] { gtk_window_set_decorated(window_, decorated); });
}
base::Status GtkHostWindow::set_size(LogicalSize size) {
  return on_main([this, size] {
    // A fixed-size window follows its size request, so a resize alone would not change it.
    if (!gtk_window_get_resizable(window_)) gtk_widget_set_size_request(GTK_WIDGET(window_), px(size.width), px(size.height));
    // gtk_window_resize accepts only positive sizes, so 0x600 is asked for as 1x600.
    const GdkPoint asked{std::max(1, px(size.width)), std::max(1, px(size.height))};
    gtk_window_resize(window_, asked.x, asked.y);
    // A hidden window takes the size at once; a shown one waits for the manager's answer, which
    // comes only when the size changes.
    int width = 0, height = 0;
    gtk_window_get_size(window_, &width, &height);
    // With a mapped window at 800x600, asking for 1024x768 leaves that size pending, and center()
    // uses it. Asking for 800x600 again would bring no answer, so nothing is kept that might never
    // be cleared.
    if (gtk_widget_get_mapped(GTK_WIDGET(window_)) && (width != asked.x || height != asked.y)) {
      asked_size_ = asked;
    } else {
      asked_size_.reset();
    }
  });
}
base::Status GtkHostWindow::set_position(LogicalPosition position) {
  return on_main([this, position] {
    // Otherwise the next show would move the window back to where it was hidden.
    hidden_at_.reset();
    // Rounded without px, since a monitor left of or above the origin has negative coordinates.
    gtk_window_move(window_, static_cast<int>(std::lround(position.x)), static_cast<int>(std::lround(position.y)));
  });
}
// The hints replace the earlier ones as a whole, including the minimum set by the constructor:
// passing only a maximum drops the old minimum. With neither, a null geometry and an empty mask
// lift all limits.
base::Status GtkHostWindow::set_size_constraints(std::optional<LogicalSize> min, std::optional<LogicalSize> max) {
  return on_main([this, min, max] {
    GdkGeometry hints{};
    int mask = 0;
    if (min) {
      hints.min_width = px(min->width);
      hints.min_height = px(min->height);
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (max) {
      hints.max_width = px(max->width);
      hints.max_height = px(max->height);
      mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(window_, nullptr, mask ? &hints : nullptr, static_cast<GdkWindowHints>(mask));
  });
}
base::Status GtkHostWindow::request_user_attention() {
  return on_main([this] { gtk_window_set_urgency_hint(window_, TRUE); });
}
base::Status GtkHostWindow::start_dragging() {
  return on_main([this] {
    // Button 1 is the primary button. With no pointer device no drag starts, and the call still
    // reports success.
    if (auto at = pointer_on_screen(GTK_WIDGET(window_))) gtk_window_begin_move_drag(window_, 1, at->x, at->y, GDK_CURRENT_TIME);
  });
}

base::Status GtkHostWindow::start_resize_dragging(const std::string& direction) {
  static const std::pair<std::string_view, GdkWindowEdge> kEdges[] = {
      {"North", GDK_WINDOW_EDGE_NORTH},          {"South", GDK_WINDOW_EDGE_SOUTH},
      {"East", GDK_WINDOW_EDGE_EAST},            {"West", GDK_WINDOW_EDGE_WEST},
      {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST}, {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST},
      {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST}, {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST},
  };
  // The match is exact and case-sensitive: "NorthEast" is found, "north" is not. An unknown name
  // is refused here, before the main thread is troubled.
  auto edge = std::find_if(std::begin(kEdges), std::end(kEdges), [&](const auto& e) { return e.first == direction; });
  if (edge == std::end(kEdges)) return base::err(fmt::format("{} is not an edge or corner of a window.", direction));
  return on_main([this, edge = edge->second] {
    if (auto at = pointer_on_screen(GTK_WIDGET(window_))) {
      gtk_window_begin_resize_drag(window_, edge, 1, at->x, at->y, GDK_CURRENT_TIME);
    }
  });
}

// Any one sign of dark is enough: the preference flag, the theme name in the settings, or
// GTK_THEME, where a value such as "Adwaita:dark" matches by its ending. No sign, or no answer
// from the main thread, gives "light".
std::string GtkHostWindow::theme() const {
  auto dark = backend_.main_thread().call([] {
    auto dark_name = [](const char* name) {
      std::string_view text(name ? name : "");
      return text.ends_with("-dark") || text.ends_with("-Dark") || text.ends_with(":dark");
    };
    if (GtkSettings* settings = gtk_settings_get_default()) {
      gboolean prefer_dark = FALSE;
      gchar* name = nullptr;
      g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
      bool dark = prefer_dark || dark_name(name);
      // g_object_get returned a copy of the name, which is ours to free, and only after dark_name
      // has looked at it.
      g_free(name);
      if (dark) return true;
    }
    return dark_name(g_getenv("GTK_THEME"));
  });
  return dark.value_or(false) ? "dark" : "light";
}

base::Status GtkHostWindow::set_fullscreen(bool fullscreen) {
  return on_main([this, fullscreen] {
    if (fullscreen) {
      gtk_window_fullscreen(window_);
    } else {
      gtk_window_unfullscreen(window_);
    }
  });
}

// Still answers after the window is destroyed, by way of the default display and its primary or
// first monitor. The closing value_or folds an unanswered call and a missing monitor into the same
// empty result.
std::optional<MonitorInfo> GtkHostWindow::current_monitor() const {
  return backend_.main_thread()
      .call([this]() -> std::optional<MonitorInfo> {
        GdkDisplay* display = window_ ? gtk_widget_get_display(GTK_WIDGET(window_)) : gdk_display_get_default();
        if (!display) return std::nullopt;
        GdkWindow* gdk_window = window_ ? gtk_widget_get_window(GTK_WIDGET(window_)) : nullptr;
        GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window) : nullptr;
        if (!monitor) monitor = gdk_display_get_primary_monitor(display);
        if (!monitor) monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) return std::nullopt;
        return describe(monitor);
      })
      .value_or(std::nullopt);
}

std::vector<MonitorInfo> GtkHostWindow::available_monitors() const {
  return backend_.main_thread()
      .call([] {
        std::vector<MonitorInfo> monitors;
        GdkDisplay* display = gdk_display_get_default();
        // With no display the count is 0 and the list stays empty. A monitor that has gone since
        // the count was read comes back null and is skipped.
        for (int i = 0, n = display ? gdk_display_get_n_monitors(display) : 0; i < n; ++i) {
          if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) monitors.push_back(describe(monitor));
        }
        return monitors;
      })
      .value_or(std::vector<MonitorInfo>{});
}

bool GtkHostWindow::is_visible() const {
  // This is the toolkit's shown flag, so a minimised window still counts as visible. A closed
  // window or an unanswered call gives false, as in the queries below.
  return backend_.main_thread().call([this] { return window_ && gtk_widget_get_visible(GTK_WIDGET(window_)); }).value_or(false);
}
bool GtkHostWindow::is_focused() const {
  return backend_.main_thread().call([this] { return window_ && gtk_window_is_active(window_); }).value_or(false);
}
bool GtkHostWindow::is_resizable() const {
  return backend_.main_thread().call([this] { return window_ && gtk_window_get_resizable(window_); }).value_or(false);
}
bool GtkHostWindow::is_decorated() const {
  return backend_.main_thread().call([this] { return window_ && gtk_window_get_decorated(window_); }).value_or(false);
}
std::string GtkHostWindow::title() const {
  return backend_.main_thread()
      .call([this] {
        const char* text = window_ ? gtk_window_get_title(window_) : nullptr;
        // Copied on the main thread, because the text belongs to the window and may change once
        // the call is over.
        return std::string(text ? text : "");
      })
      .value_or(std::string());
}
// Just after set_size on a shown window this can still be the old size. A closed window gives 0x0.
LogicalSize GtkHostWindow::inner_size() const {
  return backend_.main_thread()
      .call([this] {
        int width = 0, height = 0;
        if (window_) gtk_window_get_size(window_, &width, &height);
        return LogicalSize{double(width), double(height)};
      })
      .value_or(LogicalSize{});
}
LogicalPosition GtkHostWindow::outer_position() const {
  return backend_.main_thread()
      .call([this] {
        int x = 0, y = 0;
        if (window_) gtk_window_get_position(window_, &x, &y);
        return LogicalPosition{double(x), double(y)};
      })
      .value_or(LogicalPosition{});
}
double GtkHostWindow::scale_factor() const {
  // 1.0 is the neutral factor, so callers that multiply or divide by it need no special case for a
  // closed window.
  return backend_.main_thread()
      .call([this] { return window_ ? double(gtk_widget_get_scale_factor(GTK_WIDGET(window_))) : 1.0; })
      .value_or(1.0);
}

unsigned long GtkHostWindow::x11_id() const {
  // Reads window_ directly instead of through a main-thread call, so it must be called on the main
  // thread.
  return window_ ? x11_window_id(GTK_WIDGET(window_)) : 0;
}

}  // namespace rorer_edazuri::host::gtk
