/*
 * Runs the GTK main loop and keeps the registry of windows, webviews and shared WebKit contexts
 * behind it. Creation requests go to the main thread through main_.call, check labels there, build
 * the object and store it under its label; forget_view and forget_window take the entries out
 * again. mutex_ guards the two label maps, while contexts_ and print_dialog_ have no lock and
 * belong to the main thread. A created view counts one use of its context in context_for, and
 * forget_view gives it back through release_context.
 */
#include "host/gtk/gtk_backend.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/panic.h"
#include "host/gtk/glib_log.h"
#include "host/gtk/gtk_download.h"
#include "host/gtk/gtk_services.h"
#include "host/gtk/gtk_tray.h"
#include "host/gtk/gtk_webview.h"
#include "host/gtk/gtk_window.h"
#include "host/gtk/uri_schemes.h"

namespace rorer_edazuri::host::gtk {

namespace {

// The caller owns the returned reference. For a folder p the storage goes to p/data, the caches to
// p/cache and the cookies to p/data/cookies.sqlite. A failure to create the folder is not reported
// here; the manager is made all the same.
WebKitWebsiteDataManager* data_manager_in(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  auto data = (folder / "data").string();
  auto cache = (folder / "cache").string();
  auto* manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                           data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
  // WebKit keeps cookies in memory unless told where to store them; a signed-in page must stay
  // signed in across runs, as in any browser.
  auto cookies = (folder / "data" / "cookies.sqlite").string();
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                               cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  return manager;
}

}  // namespace

base::Result<std::unique_ptr<GtkBackend>> GtkBackend::create(GtkBackendOptions options) {
  // Comes before GTK starts, so that messages from its initialisation are routed too.
  route_glib_messages_to_log();
  if (!gtk_init_check(nullptr, nullptr)) {
    return base::err("The window system could not be reached: no display is available (is DISPLAY set?).");
  }
  return std::unique_ptr<GtkBackend>(new GtkBackend(std::move(options)));
}

GtkBackend::GtkBackend(GtkBackendOptions options) : options_(std::move(options)) {
  // The parent is looked up each time a dialog asks for it, since the main window does not exist
  // yet here and may be hidden later. A missing or hidden window gives null, and the dialog then
  // has no parent.
  dialogs_ = std::make_unique<GtkDialogs>(main_, [this]() -> GtkWindow* {
    auto main_window = window("main");
    GtkWindow* gtk_window = main_window ? main_window->gtk_window() : nullptr;
    return gtk_window && gtk_widget_get_visible(GTK_WIDGET(gtk_window)) ? gtk_window : nullptr;
  });
  clipboard_ = std::make_unique<DesktopClipboard>(main_);
  notifications_ = std::make_unique<DbusNotifications>(options_.app_id);
  opener_ = std::make_unique<DesktopOpener>();
}

GtkBackend::~GtkBackend() {
  std::map<std::string, std::shared_ptr<GtkHostWebview>> webviews;
  std::map<std::string, std::shared_ptr<GtkHostWindow>> windows;
  {
    // The maps are emptied under the lock but their contents destroyed after it: a destructor that
    // came back through forget_view or a lookup would otherwise block on mutex_, which is not
    // recursive.
    std::lock_guard<std::mutex> lock(mutex_);
    webviews.swap(webviews_);
    windows.swap(windows_);
  }
  // Views go before the windows they were built on, and the contexts last. forget_view finds no
  // entry by now and so releases no context, which leaves the references to the loop below.
  webviews.clear();
  windows.clear();
  for (auto& [key, profile] : contexts_) g_object_unref(profile.context);
}

void GtkBackend::run(std::function<void()> on_ready) {
  main_.adopt_current_thread();
  main_.reopen();
  // Reset before on_ready runs, so a quit() from inside on_ready still counts and the loop is not
  // entered; a quit() made before run() is forgotten.
  quit_ = false;
  if (on_ready) base::run_guarded(on_ready);
  while (!quit_.load()) g_main_context_iteration(nullptr, TRUE);
  // Nothing may wait on the loop from here on: a dialog still open is answered as cancelled, and
  // work still queued for the loop is dropped, so the threads the application joins on its way
  // out all come back.
  dialogs_->close_all();
  main_.close();
}

void GtkBackend::quit() {
  // The flag must be set before the wake-up. The other way round, the loop could wake, still read
  // false and block again with nothing left to wake it.
  quit_ = true;
  g_main_context_wakeup(nullptr);
}

// The caller owns the returned context. The download handler holds a plain pointer to this back
// end, so the back end has to outlive the context's signals.
WebKitWebContext* GtkBackend::new_context(WebKitWebsiteDataManager* manager, bool app_schemes) {
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager, nullptr));
  if (app_schemes) register_uri_schemes(context, *this);
  g_signal_connect(context, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer self) {
                     GtkDownload::follow(*static_cast<GtkBackend*>(self), download);
                   }),
                   this);
  return context;
}

WebKitWebContext* GtkBackend::context_for(const WebviewConfig& config, const std::string& key, bool app_schemes) {
  // Creates an empty entry on first use: null context, zero views. The first view of a key thus
  // settles the proxy and page kind, and later views are only compared with it.
  auto& profile = contexts_[key];
  if (profile.context && (profile.proxy_url != config.proxy_url || profile.app_schemes != app_schemes)) {
    // A caller's fault: views of one folder are meant to share one proxy and one kind of page.
    // The folder's context serves this view too, as it is.
    log::warn("rorer_edazuri::host::gtk",
              "The webview {} asked for another proxy or page kind than the open views of its profile folder {}; it "
              "shares their web context as it is.",
              config.label, config.data_dir);
  }
  if (!profile.context) {
    profile.proxy_url = config.proxy_url;
    profile.app_schemes = app_schemes;
    WebKitWebsiteDataManager* manager = nullptr;
    if (config.private_mode) {
      manager = webkit_website_data_manager_new_ephemeral();
    } else {
      manager = data_manager_in(config.data_dir.empty() ? options_.data_dir : std::filesystem::path(config.data_dir));
    }
    if (!config.proxy_url.empty()) {
      // Every request goes to the proxy, loopback included: no ignore hosts.
      WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(config.proxy_url.c_str(), nullptr);
      webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
      webkit_network_proxy_settings_free(proxy);
    }
    profile.context = new_context(manager, app_schemes);
    // The context holds its own reference to the manager, so the one from its creation is given
    // back.
    g_object_unref(manager);
  }
  // Counted for new and reused contexts alike. Two views of one folder make 2; the first
  // release_context leaves 1 and keeps the context, the second reaches 0 and drops it.
  ++profile.views;
  return profile.context;
}

void GtkBackend::release_context(const std::string& key) {
  auto it = contexts_.find(key);
  if (it == contexts_.end() || --it->second.views > 0) return;
  g_object_unref(it->second.context);
  contexts_.erase(it);
}

// Asks the main thread because contexts_ has no lock. The answer is 0 also when that thread does
// not reply.
std::size_t GtkBackend::context_count() {
  return main_.call([this] { return contexts_.size(); }).value_or(0);
}

WebKitWebContext* GtkBackend::context_of(const std::string& label) const {
  auto view = webview(label);
  return view && view->view() ? webkit_web_view_get_context(view->view()) : nullptr;
}

base::Result<std::shared_ptr<Window>> GtkBackend::create_window(const WindowConfig& config) {
  auto result = main_.call([&]() -> base::Result<std::shared_ptr<Window>> {
    // Held from the label check to the insertion, so two requests cannot both claim a label. The
    // window's constructor runs under it and must not call window(), webview() or anything else
    // that takes mutex_.
    std::lock_guard<std::mutex> lock(mutex_);
    if (windows_.count(config.label)) return base::err(fmt::format("A window labelled {} already exists.", config.label));
    auto window = std::make_shared<GtkHostWindow>(*this, config);
    windows_[config.label] = window;
    return std::shared_ptr<Window>(window);
  });
  // Two layers of failure: an empty outer result means the main thread gave no answer, while a
  // refused label travels inside it as an error of its own.
  if (!result) return base::err("The window could not be created: the main thread did not answer in time.");
  return std::move(*result);
}

base::Result<std::shared_ptr<Webview>> GtkBackend::create_webview(const std::string& window_label,
                                                                  const WebviewConfig& config) {
  auto result = main_.call([&]() -> base::Result<std::shared_ptr<Webview>> {
    auto window = this->window(window_label);
    // A window can still be in the map after its destruction, so being found is not enough.
    if (!window || window->destroyed()) return base::err(fmt::format("There is no window labelled {}.", window_label));
    if (webview(config.label)) return base::err(fmt::format("A webview labelled {} already exists.", config.label));
    // Private profiles are never shared: each private view forgets on its own. A folder has one
    // context whatever else its views ask for: a second would be a second network process
    // writing the same databases, which splits the session and loses writes.
    const std::string key = config.private_mode ? "private " + config.label : "folder " + config.data_dir;
    const bool app_schemes = config.label == kMainWebviewLabel;
    WebKitWebContext* context = context_for(config, key, app_schemes);
    // True only for the window's namesake while the overlay is still empty: view "main" in window
    // "main" fills it, a view "tab" added there does not.
    bool fills_window = config.label == window_label && gtk_bin_get_child(GTK_BIN(window->overlay())) == nullptr;
    auto view = std::make_shared<GtkHostWebview>(*this, *window, context, key, config, fills_window);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      webviews_[config.label] = view;
    }
    // Started only once registered, so that find_view can already name this view for whatever the
    // load sets off, such as a download.
    view->start(config.url);
    return std::shared_ptr<Webview>(view);
  });
  if (!result) return base::err("The webview could not be created: the main thread did not answer in time.");
  return std::move(*result);
}

base::Result<std::shared_ptr<Tray>> GtkBackend::create_tray(TrayConfig config) {
  auto result = main_.call([&]() -> std::shared_ptr<Tray> {
    // Without a folder of its own, a data_dir of local_data/webview puts the pictures in
    // local_data/icons.
    auto icon_dir = options_.icon_dir.empty() ? options_.data_dir.parent_path() / "icons" : options_.icon_dir;
    return std::make_shared<GtkTray>(main_, options_.app_id, std::move(icon_dir), std::move(config));
  });
  if (!result) return base::err("The tray icon could not be created: the main thread did not answer in time.");
  return std::move(*result);
}

DialogService& GtkBackend::dialogs() { return *dialogs_; }
ClipboardService& GtkBackend::clipboard() { return *clipboard_; }
NotificationService& GtkBackend::notifications() { return *notifications_; }
SystemOpener& GtkBackend::opener() { return *opener_; }

void GtkBackend::clear_profile_data(const std::string& data_dir, std::function<void(base::Status)> done) {
  post([this, data_dir, done = std::move(done)]() mutable {
    struct Clearing {
      int left = 0;
      base::Status outcome;
      std::function<void(base::Status)> done;
    };
    // Lives on the heap because the clearing ends long after this task returns. The callbacks
    // share it, and the last one deletes it.
    auto* clearing = new Clearing{0, {}, std::move(done)};
    // The profile's open context, if a view of it is open.
    std::vector<WebKitWebsiteDataManager*> managers;
    const std::string profile_key = "folder " + data_dir;
    for (auto& [key, profile] : contexts_) {
      if (profile.context == nullptr || key != profile_key) continue;
      // A null directory means that no favicon database was set up for this context, so there is
      // nothing to clear.
      if (webkit_web_context_get_favicon_database_directory(profile.context)) {
        webkit_favicon_database_clear(webkit_web_context_get_favicon_database(profile.context));
      }
      // The getter lends its manager, so a reference is taken. Both this path and data_manager_in
      // then hand the callback one reference to drop.
      managers.push_back(WEBKIT_WEBSITE_DATA_MANAGER(g_object_ref(webkit_web_context_get_website_data_manager(profile.context))));
    }
    // No view of the profile is open: its folder is cleared through a manager of its own.
    if (managers.empty()) managers.push_back(data_manager_in(data_dir.empty() ? options_.data_dir : std::filesystem::path(data_dir)));
    clearing->left = static_cast<int>(managers.size());
    for (auto* manager : managers) {
      webkit_website_data_manager_clear(
          manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* clearing = static_cast<Clearing*>(data);
            GError* error = nullptr;
            // The finish call comes first in the condition, so it runs for each manager; the
            // outcome is replaced only while it is still a success, which keeps the first error.
            if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error) &&
                clearing->outcome) {
              clearing->outcome = base::err(fmt::format("The browsing data could not be cleared: {}.",
                                                        error ? error->message : "the engine gave no reason"));
            }
            if (error) g_error_free(error);
            g_object_unref(source);
            if (--clearing->left > 0) return;
            std::unique_ptr<Clearing> finished(clearing);
            if (finished->done) base::run_guarded([&] { finished->done(std::move(finished->outcome)); });
          },
          clearing);
    }
  });
}

void GtkBackend::replace_print_dialog(PrintDialog dialog) {
  main_.call([this, &dialog] {
    print_dialog_ = std::move(dialog);
    return true;
  });
}

bool GtkBackend::run_print_dialog(WebKitPrintOperation* operation, GtkWindow* parent, const std::string& label) {
  if (print_dialog_) return print_dialog_(operation, parent, label);
  return webkit_print_operation_run_dialog(operation, parent) == WEBKIT_PRINT_OPERATION_RESPONSE_PRINT;
}

// The flag is set first, for views that are created later; the task then switches the main view if
// it is open already.
void GtkBackend::use_mock_capture_devices() {
  mock_capture_devices_ = true;
  main_.call([this] {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [label, view] : webviews_) {
      if (view->view() && label == kMainWebviewLabel) {
        webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(view->view()), TRUE);
      }
    }
    return true;
  });
}

std::shared_ptr<GtkHostWindow> GtkBackend::window(const std::string& label) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<GtkHostWebview> GtkBackend::webview(const std::string& label) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = webviews_.find(label);
  return it == webviews_.end() ? nullptr : it->second;
}

// Null is turned away first, since it would otherwise match a registered view whose own widget is
// null.
std::shared_ptr<GtkHostWebview> GtkBackend::find_view(WebKitWebView* view) const {
  if (!view) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [label, candidate] : webviews_) {
    if (candidate->view() == view) return candidate;
  }
  return nullptr;
}

void GtkBackend::forget_view(const GtkHostWebview& view) {
  std::shared_ptr<GtkHostWebview> last;  // released outside the lock
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = webviews_.find(view.label());
    // Compares the object as well as the label, so a late call for an old view cannot remove a
    // newer one of the same name.
    if (it != webviews_.end() && it->second.get() == &view) {
      last = std::move(it->second);
      webviews_.erase(it);
    }
  }
  // Not registered any more: a repeated call ends here, so the context's use is given back and the
  // sink told once per view.
  if (!last) return;
  release_context(view.profile_key());
  // The core frees the label now, whoever ended the view.
  if (sink_) sink_->on_webview_closed(view);
}

void GtkBackend::forget_window(const std::string& label) {
  // Declared before the lock and so destroyed after it: the window's destructor may run with
  // mutex_ free.
  std::shared_ptr<GtkHostWindow> last;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = windows_.find(label);
  if (it != windows_.end()) {
    last = std::move(it->second);
    windows_.erase(it);
  }
}

}  // namespace rorer_edazuri::host::gtk
