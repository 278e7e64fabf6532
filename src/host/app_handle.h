#pragma once
// The application handle: what every subsystem holds to reach the running application. Both back
// ends (GTK and headless) implement it. Handles are passed by reference and live as long as the
// application.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "host/download.h"
#include "host/paths.h"
#include "host/permissions.h"
#include "host/services.h"
#include "host/state_registry.h"
#include "host/window.h"

namespace rorer_edazuri::host {

// One event of a run handed over at once.
struct EmittedEvent {
  std::string name;
  base::Json payload;
  bool operator==(const EmittedEvent&) const = default;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Events to the front end: to every webview, or to the webview with the given label.
  virtual void emit(std::string_view event, const base::Json& payload) = 0;
  // A record whose keys must reach pages in the order they were written.
  virtual void emit_ordered(std::string_view event, const base::OrderedJson& payload) = 0;
  virtual void emit_to(std::string_view webview_label, std::string_view event, const base::Json& payload) = 0;
  // A record whose keys must reach the one webview in the order they were written.
  virtual void emit_to_ordered(std::string_view webview_label, std::string_view event,
                               const base::OrderedJson& payload) = 0;
  // A run of events to every webview, each its own event, in this order: a reader that has many
  // lines at once hands them to the loop in one turn instead of one wake-up per line.
  virtual void emit_all(std::vector<EmittedEvent> events) = 0;

  // Managed state registered when the application was built.
  virtual StateRegistry& states() = 0;
  template <class T>
  std::shared_ptr<T> try_state() {
    return states().try_get<T>();
  }
  template <class T>
  T& state() {
    return states().get<T>();
  }

  // Runs `task` on the main thread (the event loop's), from any thread.
  virtual void run_on_main_thread(std::function<void()> task) = 0;
  // Runs `task` on the asynchronous runtime / on its blocking pool. Panics in tasks are reported.
  virtual void spawn_task(std::function<void()> task) = 0;
  virtual void spawn_blocking(std::function<void()> task) = 0;

  // Ends the event loop and the process with `code`.
  virtual void exit(int code) = 0;
  // Ends the event loop as an exit with code 0 does, and marks the run for a restart: the owner of
  // the application starts the executable again with its arguments once the application is gone.
  virtual void restart() = 0;

  virtual const PathResolver& paths() const = 0;

  // The application's identity as configured ("BRIX Bot", "dev.pelmo.vozev", the version text).
  virtual const std::string& name() const = 0;
  virtual const std::string& identifier() const = 0;
  virtual const std::string& version() const = 0;

  // Windows and webviews by label; null when there is none of that label.
  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
  virtual std::shared_ptr<Webview> get_webview(std::string_view label) = 0;
  virtual std::vector<std::string> webview_labels() = 0;
  virtual std::vector<std::string> window_labels() = 0;
  // A child webview inside the window `window_label`, at `config.bounds`. Labels are unique.
  virtual base::Result<std::shared_ptr<Webview>> create_webview(std::string_view window_label,
                                                                WebviewConfig config) = 0;
  // Closes the webview and forgets its label. A view that ends any other way (its own close(), or
  // the toolkit destroying it) frees its label too, before close() returns.
  virtual base::Status close_webview(std::string_view label) = 0;

  // The one handler of downloads that pages start in any webview; a later call replaces it.
  virtual void set_download_handler(DownloadHandler handler) = 0;
  // The one handler of the main webview's permission requests and questions; a later call
  // replaces it. Without one, the engine's own handling applies (requests are denied).
  virtual void set_permission_handler(PermissionHandler handler) = 0;

  // Clears all website data (cookies, storage, caches) and the favicons of the profile kept in
  // `data_dir` (empty: the application's shared one), whether or not a view of it is open. `done`
  // runs once, on the main thread.
  virtual void clear_profile_data(const std::string& data_dir, std::function<void(base::Status)> done) = 0;

  // Native listeners of events that pages emit (and of the application's own emits).
  using EventListener = std::function<void(const std::string& event, const base::Json& payload)>;
  virtual void listen(std::string event, EventListener listener) = 0;

  // Desktop services of the back end.
  virtual DialogService& dialogs() = 0;
  virtual ClipboardService& clipboard() = 0;
  virtual NotificationService& notifications() = 0;
  virtual SystemOpener& opener() = 0;
  virtual base::Result<std::shared_ptr<Tray>> create_tray(TrayConfig config) = 0;
  // A context menu over a window; `on_choice` runs on the main thread with the chosen item's id.
  virtual base::Status popup_menu(const std::string& window_label, std::vector<TrayMenuItem> items,
                                  std::optional<LogicalPosition> at, std::function<void(const std::string&)> on_choice) = 0;
};

}  // namespace rorer_edazuri::host
