#include "host/gtk/gtk_webview.h"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <utility>

#include "base/crypto.h"
#include "base/log.h"
#include "base/panic.h"
#include "host/app.h"
#include "host/gtk/gtk_backend.h"
#include "host/gtk/gtk_window.h"
#include "host/gtk/page_messages.h"
#include "host/gtk/page_scripts.h"
#include "host/gtk/view_media.h"

namespace rorer_edazuri::host::gtk {

namespace {

constexpr std::string_view kLog = "rorer_edazuri::host::gtk";

int px(double logical) { return static_cast<int>(std::lround(logical)); }

// App-origin paths ("/index.html") become URLs of the app origin; absolute URLs stay as they are.
std::string absolute_url(const std::string& url) {
  if (url.starts_with('/')) return std::string(kAppOrigin) + url;
  return url;
}

bool is_app_page(const char* uri) { return uri && !std::string_view(uri).starts_with('/') && is_app_page_url(uri); }

void add_script(WebKitUserContentManager* manager, const UserScript& source) {
  WebKitUserScript* script =
      source.world.empty()
          ? webkit_user_script_new(source.source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)
          : webkit_user_script_new_for_world(source.source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, source.world.c_str(),
                                             nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

const char* kind_name(DragDropEvent::Kind kind) {
  switch (kind) {
    case DragDropEvent::Kind::enter: return "enter";
    case DragDropEvent::Kind::over: return "over";
    case DragDropEvent::Kind::drop: return "drop";
    case DragDropEvent::Kind::leave: return "leave";
  }
  return "drop";
}

std::string request_uri(WebKitNavigationAction* action) {
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

// Pop-ups: no view ever opens another window. The main webview's links meant for the system
// browser go through the opener; a view with a new-window hook only tells its owner the request.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  static_cast<GtkHostWebview*>(data)->request_window(action);
  return nullptr;
}

// The engine asks here before every navigation. It cannot tell a subframe's navigation from the
// top document's, so a navigation hook judges every frame's.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* self = static_cast<GtkHostWebview*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // A document the view cannot show is downloaded, as a browser does; the application's
    // download handler decides where it goes, or cancels it.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (webkit_response_policy_decision_is_main_frame_main_resource(response) &&
        !webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    self->request_window(webkit_navigation_policy_decision_get_navigation_action(navigation));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    auto uri = request_uri(webkit_navigation_policy_decision_get_navigation_action(navigation));
    if (self->hooks().navigation) {
      bool allowed = false;  // a hook that fails refuses
      base::run_guarded([&] { allowed = self->hooks().navigation(uri); });
      if (!allowed) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    self->navigation_allowed(std::move(uri));
  }
  return FALSE;
}

}  // namespace

namespace {
// Control held, without Alt or Shift.
bool control_alone(GdkModifierType state) {
  return (state & GDK_CONTROL_MASK) != 0 && (state & GDK_MOD1_MASK) == 0 && (state & GDK_SHIFT_MASK) == 0;
}
}  // namespace

bool is_reload_key(guint keyval, GdkModifierType state) {
  if (keyval == GDK_KEY_F5) return true;
  return (keyval == GDK_KEY_r || keyval == GDK_KEY_R) && control_alone(state);
}

bool is_print_key(guint keyval, GdkModifierType state) {
  return (keyval == GDK_KEY_p || keyval == GDK_KEY_P) && control_alone(state);
}

bool suppresses_context_menu(guint hit_test_context) {
  constexpr guint kMenuWorthy = WEBKIT_HIT_TEST_RESULT_CONTEXT_LINK | WEBKIT_HIT_TEST_RESULT_CONTEXT_IMAGE |
                                WEBKIT_HIT_TEST_RESULT_CONTEXT_MEDIA | WEBKIT_HIT_TEST_RESULT_CONTEXT_EDITABLE |
                                WEBKIT_HIT_TEST_RESULT_CONTEXT_SELECTION;
  return (hit_test_context & kMenuWorthy) == 0;
}

std::vector<std::string> local_paths_from_uri_list(const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const auto& uri : uris) {
    if (uri.empty() || uri.front() == '#') continue;
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
    // file://otherhost/etc/passwd names a file of another machine, not this machine's /etc/passwd.
    const bool this_machine = host == nullptr || *host == '\0' || g_ascii_strcasecmp(host, "localhost") == 0 ||
                              g_ascii_strcasecmp(host, g_get_host_name()) == 0;
    if (path && this_machine) paths.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  return paths;
}

GtkHostWebview::GtkHostWebview(GtkBackend& backend, GtkHostWindow& window, WebKitWebContext* context,
                               std::string profile_key, const WebviewConfig& config, bool fills_window)
    : backend_(backend), hooks_(config.hooks), profile_key_(std::move(profile_key)), label_(config.label), window_label_(window.label()), overlay_(window.overlay()),
      fills_window_(fills_window), bounds_(config.bounds), visible_(config.visible) {
  auto token = base::random_bytes(16);
  frame_token_ = base::to_hex(token);

  WebKitUserContentManager* scripts = webkit_user_content_manager_new();
  // The identity and the bridge are the page's to read and call: its own world.
  add_script(scripts, UserScript{webview_identity_script(label_), {}});
  if (label_ == kMainWebviewLabel) {
    if (backend.page_messages()) open_page_messages(scripts, *this);
    add_script(scripts, UserScript{bridge_script(frame_token_, kAppOrigin, backend.page_messages()), {}});
  }
  for (const auto& script : config.init_scripts) add_script(scripts, script);

  WebKitSettings* settings = webkit_settings_new();
  if (window.gpu_disabled()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  if (label_ == kMainWebviewLabel) {
    // The front end records voice; its permission is the application's to decide (view_media.h).
    webkit_settings_set_enable_media_stream(settings, TRUE);
    if (backend.mock_capture_devices()) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  }
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", scripts,
                                       "settings", settings, nullptr));
  g_object_ref_sink(view_);
  g_object_unref(scripts);
  g_object_unref(settings);

  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "notify::uri", G_CALLBACK(on_uri_changed), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "destroy", G_CALLBACK(on_view_destroyed), this);
  g_signal_connect(view_, "print", G_CALLBACK(on_page_print), &backend_);
  g_signal_connect(view_, "run-file-chooser", G_CALLBACK(on_run_file_chooser), &backend_);
  if (hooks_.title) g_signal_connect(view_, "notify::title", G_CALLBACK(on_title_changed), this);
  history_ = webkit_web_view_get_back_forward_list(view_);
  if (hooks_.history) g_signal_connect(history_, "changed", G_CALLBACK(on_history_changed), this);
  if (!fills_window_ && overlay_) g_signal_connect(overlay_, "get-child-position", G_CALLBACK(on_child_position), this);
  if (hooks_.new_window) {
    g_signal_connect(view_, "button-press-event", G_CALLBACK(on_user_action), this);
    g_signal_connect(view_, "key-press-event", G_CALLBACK(on_user_action), this);
  }
  // After the engine's own handler: it takes every key for the page and hands back, to run here,
  // only the keys the page left alone (a page that handles Ctrl+P itself keeps it).
  if (hooks_.print) g_signal_connect_after(view_, "key-press-event", G_CALLBACK(on_key_not_taken), this);
  if (label_ == kMainWebviewLabel) {
    g_signal_connect(view_, "key-press-event", G_CALLBACK(on_key), this);
    g_signal_connect(view_, "key-release-event", G_CALLBACK(on_key), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
    g_signal_connect(view_, "drag-motion", G_CALLBACK(on_drag_motion), this);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(on_drag_leave), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), &backend_);
    g_signal_connect(view_, "query-permission-state", G_CALLBACK(on_permission_query), &backend_);
  }
}

void GtkHostWebview::disconnect_signals() {
  if (overlay_) g_signal_handlers_disconnect_by_data(overlay_, this);
  if (history_) g_signal_handlers_disconnect_by_data(history_, this);
  history_ = nullptr;
  if (view_) g_signal_handlers_disconnect_by_data(view_, this);
}

GtkHostWebview::~GtkHostWebview() {
  disconnect_signals();
  if (!view_) return;
  close_page_messages(webkit_web_view_get_user_content_manager(view_), *this);
  gtk_widget_destroy(GTK_WIDGET(view_));
  g_object_unref(view_);
  view_ = nullptr;
}

void GtkHostWebview::start(const std::string& url) {
  if (!view_ || !overlay_) return;
  if (fills_window_) {
    gtk_container_add(GTK_CONTAINER(overlay_), GTK_WIDGET(view_));
  } else {
    gtk_overlay_add_overlay(overlay_, GTK_WIDGET(view_));
    place();
  }
  if (visible_) gtk_widget_show(GTK_WIDGET(view_));
  if (!url.empty()) webkit_web_view_load_uri(view_, absolute_url(url).c_str());
}

void GtkHostWebview::place() {
  if (fills_window_ || !view_ || !overlay_) return;
  // The overlay asks each child where it goes (on_child_position); a new rectangle needs a new
  // layout round.
  gtk_widget_queue_resize(GTK_WIDGET(overlay_));
}

gboolean GtkHostWebview::on_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer data) {
  auto* self = static_cast<GtkHostWebview*>(data);
  if (!self->view_ || widget != GTK_WIDGET(self->view_)) return FALSE;  // another view's question
  allocation->x = px(self->bounds_.x);
  allocation->y = px(self->bounds_.y);
  allocation->width = std::max(1, px(self->bounds_.width));
  allocation->height = std::max(1, px(self->bounds_.height));
  return TRUE;
}

void GtkHostWebview::on_title_changed(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkHostWebview*>(data);
  if (!self->view_ || !self->hooks_.title) return;
  const char* title = webkit_web_view_get_title(self->view_);
  std::string text = title ? title : "";
  base::run_guarded([&] { self->hooks_.title(*self, text); });
}

template <class F>
base::Status GtkHostWebview::on_main(F&& work) {
  auto result = backend_.main_thread().call([this, &work]() -> base::Status {
    if (!view_) return base::err(fmt::format("The webview {} is closed.", label_));
    work();
    return {};
  });
  if (!result) return base::err(fmt::format("The webview {} did not answer in time.", label_));
  return *result;
}

base::Status GtkHostWebview::navigate(const std::string& url) {
  return on_main([this, &url] {
    // The engine names the requested address at once, before the load starts.
    provisional_ = true;
    webkit_web_view_load_uri(view_, absolute_url(url).c_str());
  });
}

std::string GtkHostWebview::url() const {
  std::lock_guard<std::mutex> lock(address_mutex_);
  return address_;
}

void GtkHostWebview::publish_address() {
  std::string address = page_uri_;
  // No page committed yet: the address the view is on its way to.
  if (address.empty() && view_) {
    const char* uri = webkit_web_view_get_uri(view_);
    address = uri ? uri : "";
  }
  std::lock_guard<std::mutex> lock(address_mutex_);
  address_ = std::move(address);
}

void GtkHostWebview::on_uri_changed(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkHostWebview*>(data);
  if (self->view_ && !self->provisional_) {
    const char* uri = webkit_web_view_get_uri(self->view_);
    self->page_uri_ = uri ? uri : "";
  }
  self->publish_address();
}

base::Status GtkHostWebview::reload() {
  return on_main([this] { webkit_web_view_reload(view_); });
}
HistoryFlags GtkHostWebview::history() const {
  return backend_.main_thread()
      .call([this] {
        if (!view_) return HistoryFlags{};
        WebKitBackForwardList* list = webkit_web_view_get_back_forward_list(view_);
        GList* back = webkit_back_forward_list_get_back_list(list);
        GList* forward = webkit_back_forward_list_get_forward_list(list);
        const guint back_count = g_list_length(back);
        const guint forward_count = g_list_length(forward);
        g_list_free(back);
        g_list_free(forward);
        std::string oldest;
        if (back_count > 0) {
          WebKitBackForwardListItem* item = webkit_back_forward_list_get_nth_item(list, -static_cast<gint>(back_count));
          const char* uri = item ? webkit_back_forward_list_item_get_uri(item) : nullptr;
          oldest = uri ? uri : "";
        }
        return history_flags(back_count, oldest, forward_count);
      })
      .value_or(HistoryFlags{});
}

void GtkHostWebview::on_history_changed(WebKitBackForwardList*, WebKitBackForwardListItem*, gpointer, gpointer data) {
  auto* self = static_cast<GtkHostWebview*>(data);
  if (!self->view_ || !self->hooks_.history) return;
  base::run_guarded([&] { self->hooks_.history(*self); });
}

base::Status GtkHostWebview::go_back() {
  return on_main([this] {
    provisional_ = provisional_ || webkit_web_view_can_go_back(view_);
    webkit_web_view_go_back(view_);
  });
}
base::Status GtkHostWebview::go_forward() {
  return on_main([this] {
    provisional_ = provisional_ || webkit_web_view_can_go_forward(view_);
    webkit_web_view_go_forward(view_);
  });
}

void GtkHostWebview::eval(const std::string& script, std::function<void(base::Result<base::Json>)> done) {
  run_script(script, nullptr, std::move(done));
}

void GtkHostWebview::eval_in_world(const std::string& script, const std::string& world,
                                   std::function<void(base::Result<base::Json>)> done) {
  run_script(script, world.c_str(), std::move(done));
}

void GtkHostWebview::run_script(const std::string& script, const char* world_name,
                                std::function<void(base::Result<base::Json>)> done) {
  struct Pending {
    std::function<void(base::Result<base::Json>)> done;
    bool in_world;
  };
  std::optional<std::string> world;
  if (world_name) world = world_name;
  auto run = [self = shared_from_this(), script, world, done = std::move(done)]() mutable {
    if (!self->view_) {
      if (done) done(base::err(fmt::format("The webview {} is closed.", self->label_)));
      return;
    }
    auto* pending = new Pending{std::move(done), world.has_value()};
    webkit_web_view_evaluate_javascript(
        self->view_, script.c_str(), static_cast<gssize>(script.size()), world ? world->c_str() : nullptr, nullptr,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            std::string message = error ? error->message : "the script failed";
            if (error) g_error_free(error);
            // A script of the shell's own world that throws answers as one that returned nothing.
            base::Result<base::Json> answer = base::Json(nullptr);
            if (!pending->in_world) answer = base::err(fmt::format("The page's script failed: {}", message));
            // What the page answered must not unwind into WebKit: a throwing receiver is reported.
            if (pending->done) base::run_guarded([&] { pending->done(std::move(answer)); });
            return;
          }
          base::Result<base::Json> answer = base::Json(nullptr);
          if (!jsc_value_is_undefined(value)) {
            gchar* json = jsc_value_to_json(value, 0);
            if (json) {
              answer = base::parse_json(json);
              g_free(json);
            }
          }
          g_object_unref(value);
          if (pending->done) base::run_guarded([&] { pending->done(std::move(answer)); });
        },
        pending);
  };
  if (backend_.on_main_thread()) {
    run();
  } else {
    backend_.post(std::move(run));
  }
}

base::Status GtkHostWebview::set_bounds(const LogicalRect& bounds) {
  return on_main([this, bounds] {
    bounds_ = bounds;
    place();
  });
}

LogicalRect GtkHostWebview::bounds() const {
  // Where the view really is once laid out, in the coordinates of the window's content (the
  // overlay); the asked-for rectangle until then.
  return backend_.main_thread()
      .call([this] {
        if (!view_ || !overlay_ || !gtk_widget_get_realized(GTK_WIDGET(view_))) return bounds_;
        GtkAllocation allocation;
        gtk_widget_get_allocation(GTK_WIDGET(view_), &allocation);
        int x = 0, y = 0;
        if (!gtk_widget_translate_coordinates(GTK_WIDGET(view_), GTK_WIDGET(overlay_), 0, 0, &x, &y)) return bounds_;
        return LogicalRect{double(x), double(y), double(allocation.width), double(allocation.height)};
      })
      .value_or(LogicalRect{});
}

base::Status GtkHostWebview::show() {
  return on_main([this] {
    visible_ = true;
    gtk_widget_show(GTK_WIDGET(view_));
  });
}
base::Status GtkHostWebview::hide() {
  return on_main([this] {
    visible_ = false;
    gtk_widget_hide(GTK_WIDGET(view_));
  });
}
bool GtkHostWebview::is_visible() const {
  return backend_.main_thread().call([this] { return view_ != nullptr && visible_; }).value_or(false);
}
base::Status GtkHostWebview::set_focus() {
  return on_main([this] { gtk_widget_grab_focus(GTK_WIDGET(view_)); });
}
base::Status GtkHostWebview::set_zoom(double factor) {
  if (!(factor > 0) || !std::isfinite(factor)) return base::err("The zoom factor must be a positive number.");
  return on_main([this, factor] { webkit_web_view_set_zoom_level(view_, factor); });
}
double GtkHostWebview::zoom() const {
  return backend_.main_thread().call([this] { return view_ ? webkit_web_view_get_zoom_level(view_) : 1.0; }).value_or(1.0);
}
base::Status GtkHostWebview::set_muted(bool muted) {
  return on_main([this, muted] { webkit_web_view_set_is_muted(view_, muted); });
}

base::Status GtkHostWebview::revoke_microphone() {
  bool recording = false;
  auto status = on_main([this, &recording] {
    // Stopping the capture also makes the engine forget what the page's documents were given;
    // with nothing recording the call does nothing at all, and no other call reaches that memory.
    recording = webkit_web_view_get_microphone_capture_state(view_) != WEBKIT_MEDIA_CAPTURE_STATE_NONE;
    if (recording) webkit_web_view_set_microphone_capture_state(view_, WEBKIT_MEDIA_CAPTURE_STATE_NONE);
  });
  if (!status) return status;
  if (!recording) return base::err("the engine keeps the access it gave the open page until the page reloads");
  return {};
}

base::Status GtkHostWebview::close() {
  return on_main([this] { gtk_widget_destroy(GTK_WIDGET(view_)); });
}

void GtkHostWebview::deliver_event(const std::string& event, const EventPayload& payload) {
  auto run = [self = shared_from_this(), script = deliver_event_script(event, payload.text)] {
    // Only the app's own pages hear the shell's events; a foreign page that ended up in a view
    // (a browser tab, or a link followed in the main view) must not.
    if (!self->view_ || !is_app_page(webkit_web_view_get_uri(self->view_))) return;
    webkit_web_view_evaluate_javascript(self->view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  };
  if (backend_.on_main_thread()) {
    run();
  } else {
    backend_.post(std::move(run));
  }
}

void GtkHostWebview::with_view(std::function<void(WebKitWebView*)> work, std::function<void(std::string)> failed) {
  auto run = [self = shared_from_this(), work = std::move(work), failed = std::move(failed)] {
    if (!self->view_) return failed(fmt::format("The webview {} is closed.", self->label_));
    work(self->view_);
  };
  if (backend_.on_main_thread()) {
    run();
  } else {
    backend_.post(std::move(run));
  }
}

void GtkHostWebview::snapshot(std::optional<LogicalRect> clip, std::function<void(base::Result<std::string>)> done) {
  auto shared = std::make_shared<decltype(done)>(std::move(done));
  with_view([clip, shared](WebKitWebView* view) { take_snapshot(view, clip, std::move(*shared)); },
            [shared](std::string error) {
              if (*shared) (*shared)(base::err(std::move(error)));
            });
}

void GtkHostWebview::print(std::function<void(base::Status)> opened) {
  auto shared = std::make_shared<decltype(opened)>(std::move(opened));
  with_view([this, shared](WebKitWebView* view) { open_print_dialog(backend_, view, std::move(*shared)); },
            [shared](std::string error) {
              if (*shared) (*shared)(base::err(std::move(error)));
            });
}

void GtkHostWebview::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkHostWebview*>(data);
  // A page's load starts for its owner when it commits: the address is then the page's own (after
  // its redirects). Before that the owner hears only that a page was asked for, and of which
  // address: the site has not answered yet. A load that turns into a download, or whose answer has
  // no content, never becomes a page: its start is not reported, but its end is, with the page the
  // view is back on, so that an owner waiting for the load learns that it is over. One that another
  // load replaced (the engine is still loading) is not: the new one reports for itself.
  std::optional<LoadEvent> kind;
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      self->provisional_ = true;
      self->committed_load_ = false;
      [[fallthrough]];
    case WEBKIT_LOAD_REDIRECTED: {
      // The engine names the address a load asks for only once it commits: until then its own is
      // the page before. The navigation the view just let go on names it, a redirect's too.
      std::string asked = std::exchange(self->navigation_uri_, "");
      if (asked.empty()) {
        const char* uri = webkit_web_view_get_uri(view);
        asked = uri ? uri : "";
      }
      if (self->hooks_.load) base::run_guarded([&] { self->hooks_.load(*self, asked, LoadEvent::requested); });
      return;
    }
    case WEBKIT_LOAD_COMMITTED: {
      self->provisional_ = false;
      self->committed_load_ = true;
      const char* uri = webkit_web_view_get_uri(view);
      self->page_uri_ = uri ? uri : "";
      self->publish_address();
      kind = LoadEvent::started;
      break;
    }
    case WEBKIT_LOAD_FINISHED: {
      ++self->loads_finished_;
      self->provisional_ = false;
      // After a load that never committed the engine is back at the page it showed.
      const char* uri = webkit_web_view_get_uri(view);
      self->page_uri_ = uri ? uri : "";
      self->publish_address();
      if (std::exchange(self->committed_load_, false)) {
        kind = LoadEvent::finished;
      } else if (!webkit_web_view_is_loading(view)) {
        kind = LoadEvent::ended_without_page;
      }
      break;
    }
    default:
      break;
  }
  if (!kind || !self->hooks_.load) return;
  std::string url = self->page_uri_;
  base::run_guarded([&] { self->hooks_.load(*self, url, *kind); });
}

gboolean GtkHostWebview::on_key(GtkWidget*, GdkEventKey* event, gpointer) {
  // Swallowed before WebKit sees them: the front end is an application, not a document to reload.
  return is_reload_key(event->keyval, static_cast<GdkModifierType>(event->state)) ? TRUE : FALSE;
}

gboolean GtkHostWebview::on_user_action(GtkWidget*, GdkEvent* event, gpointer data) {
  // A key the page left alone comes here a second time, after the page's handlers ran: counted
  // twice, it still gives every request of that key press one number.
  if (event->type == GDK_BUTTON_PRESS || event->type == GDK_KEY_PRESS) ++static_cast<GtkHostWebview*>(data)->user_actions_;
  return FALSE;
}

gboolean GtkHostWebview::on_key_not_taken(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<GtkHostWebview*>(data);
  if (!self->view_ || !is_print_key(event->keyval, static_cast<GdkModifierType>(event->state))) return FALSE;
  base::run_guarded([&] { self->hooks_.print(*self); });
  return TRUE;
}

void GtkHostWebview::request_window(WebKitNavigationAction* action) {
  if (!hooks_.new_window) return;
  NewWindowRequest request{request_uri(action), 0};
  if (action && webkit_navigation_action_is_user_gesture(action)) request.user_action = user_actions_;
  base::run_guarded([&] { hooks_.new_window(request); });
}

gboolean GtkHostWebview::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit,
                                         gpointer) {
  return suppresses_context_menu(webkit_hit_test_result_get_context(hit)) ? TRUE : FALSE;
}

void GtkHostWebview::forward_drop(DragDropEvent::Kind kind, std::vector<std::string> paths, double x, double y) {
  base::Json payload{{"type", kind_name(kind)}, {"paths", paths}, {"position", {{"x", x}, {"y", y}}}};
  DragDropEvent event{kind, label_, std::move(paths), LogicalPosition{x, y}};
  // Dropped paths come from outside; whatever the handler makes of them stays inside this callback.
  if (auto* sink = backend_.sink()) base::run_guarded([&] { sink->on_drag_drop(event); });
  deliver_event(std::string(kDragDropEvent), EventPayload::of(std::move(payload)));
}

gboolean GtkHostWebview::on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer data) {
  auto* self = static_cast<GtkHostWebview*>(data);
  auto kind = self->drag_inside_ ? DragDropEvent::Kind::over : DragDropEvent::Kind::enter;
  self->drag_inside_ = true;
  self->forward_drop(kind, kind == DragDropEvent::Kind::enter ? self->drag_paths_ : std::vector<std::string>{}, x, y);
  return FALSE;  // WebKit goes on with the page's own drag events
}

void GtkHostWebview::on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto* self = static_cast<GtkHostWebview*>(data);
  self->drag_inside_ = false;
  // GTK sends a leave right before every drop; only a leave that no drop follows is one.
  self->backend_.post([weak = self->weak_from_this(), drops = self->drops_] {
    auto alive = weak.lock();
    if (!alive || alive->drops_ != drops || alive->drag_inside_) return;
    alive->drag_paths_.clear();
    alive->forward_drop(DragDropEvent::Kind::leave, {}, 0, 0);
  });
}

gboolean GtkHostWebview::on_drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer data) {
  auto* self = static_cast<GtkHostWebview*>(data);
  ++self->drops_;
  self->drop_x_ = x;
  self->drop_y_ = y;
  if (self->drag_paths_.empty()) {
    self->drop_pending_ = true;  // the files arrive with the data WebKit now asks for
  } else {
    self->forward_drop(DragDropEvent::Kind::drop, std::exchange(self->drag_paths_, {}), x, y);
  }
  return FALSE;  // WebKit asks for the data and hands the drop to the page
}

void GtkHostWebview::on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                                  gpointer user) {
  auto* self = static_cast<GtkHostWebview*>(user);
  std::vector<std::string> uris;
  if (gchar** list = gtk_selection_data_get_uris(data)) {
    for (gchar** uri = list; *uri; ++uri) uris.emplace_back(*uri);
    g_strfreev(list);
  }
  if (!uris.empty()) self->drag_paths_ = local_paths_from_uri_list(uris);
  if (!self->drop_pending_) return;
  self->drop_pending_ = false;
  auto paths = std::move(self->drag_paths_);
  self->drag_paths_.clear();
  if (!paths.empty()) self->forward_drop(DragDropEvent::Kind::drop, std::move(paths), self->drop_x_, self->drop_y_);
}

void GtkHostWebview::on_view_destroyed(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkHostWebview*>(data);
  if (!self->view_) return;
  auto keep_alive = self->weak_from_this().lock();
  self->disconnect_signals();
  self->overlay_ = nullptr;
  WebKitWebView* view = self->view_;
  self->view_ = nullptr;
  self->publish_address();
  g_object_unref(view);
  self->backend_.forget_view(*self);
}

}  // namespace rorer_edazuri::host::gtk
