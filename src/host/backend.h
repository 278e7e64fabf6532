#pragma once
// How a back end plugs into the host.
//
// The portable core (host::App, app.h) holds everything that does not depend on a toolkit: the
// plugins and their setup hooks, the managed states, the permission check and the command routing,
// the event listeners, the asynchronous runtime, the window and webview registry. A back end
// implements this interface and nothing else:
//   - the event loop on the main thread (run, post, quit);
//   - creating windows and webviews (webviews get the init scripts the core hands them, in order,
//     at document start in the main frame, plus the page-side bridge of its own);
//   - the desktop services (dialogs, clipboard, notifications, opener, tray).
// It reports what happens on its side through the BackendSink the core attaches before the loop
// runs: page calls (with the caller identity the back end itself established, never one the page
// claims), window events, drag and drop, and requests for pages of the app origin.
//
// The GTK back end lives in host/gtk/, the headless one in host/headless/; application code never
// names either (main() picks one and hands it to Builder::build).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "host/asset_protocol.h"
#include "host/download.h"
#include "host/ipc.h"
#include "host/permissions.h"
#include "host/services.h"
#include "host/window.h"

namespace rorer_edazuri::host {

class BackendSink {
 public:
  virtual ~BackendSink() = default;
  // Any thread. The call is answered through its responder, exactly once.
  virtual void on_ipc_call(IpcCall call) = 0;
  // Main thread.
  virtual void on_window_event(WindowEvent& event) = 0;
  virtual void on_drag_drop(const DragDropEvent& event) = 0;
  // Any thread. The view has ended (closed, or destroyed by the toolkit); its label is free.
  virtual void on_webview_closed(const Webview& view) = 0;
  // Main thread. A download waits for its destination.
  virtual void on_download(std::shared_ptr<Download> download) = 0;
  // Any thread (WebKit asks from the main thread; tests from theirs).
  virtual AssetResponse on_asset_request(const AssetRequest& request) = 0;
  // Main thread. The main webview's page asks for capture devices, or about a permission's state.
  // False: nobody decides here, the engine's own handling applies. `answer` may be called later,
  // from any thread; the back end acts on the first answer only.
  virtual bool on_media_access(const MediaAccessRequest& request, MediaAccessAnswer answer) = 0;
  virtual bool on_permission_query(const PermissionQuery& query, PermissionStateAnswer answer) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  virtual void attach(BackendSink& sink) = 0;

  // Runs the event loop on the calling thread, which becomes the main thread; `on_ready` runs on it
  // once the loop turns. Returns when quit() was called.
  virtual void run(std::function<void()> on_ready) = 0;
  // Queues `task` for the main thread; from any thread, also before run() (it then runs first).
  virtual void post(std::function<void()> task) = 0;
  virtual void quit() = 0;
  virtual bool on_main_thread() const = 0;

  virtual base::Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) = 0;
  virtual base::Result<std::shared_ptr<Webview>> create_webview(const std::string& window_label,
                                                                const WebviewConfig& config) = 0;
  virtual base::Result<std::shared_ptr<Tray>> create_tray(TrayConfig config) = 0;
  // See AppHandle::clear_profile_data.
  virtual void clear_profile_data(const std::string& data_dir, std::function<void(base::Status)> done) = 0;

  virtual DialogService& dialogs() = 0;
  virtual ClipboardService& clipboard() = 0;
  virtual NotificationService& notifications() = 0;
  virtual SystemOpener& opener() = 0;

  // Shows `items` as a context menu over the window, at `at` (the pointer when unset); `on_choice`
  // runs on the main thread with the chosen item's id. A back end without menus refuses.
  virtual base::Status popup_menu(const std::string& /*window_label*/, std::vector<TrayMenuItem> /*items*/,
                                  std::optional<LogicalPosition> /*at*/,
                                  std::function<void(const std::string&)> /*on_choice*/) {
    return base::err("Context menus are not available in this build.");
  }
};

}  // namespace rorer_edazuri::host
