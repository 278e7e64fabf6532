#pragma once
// The GTK 3 / WebKitGTK 4.1 back end of the host: real windows, webviews, tray, dialogs, clipboard,
// notifications and the system opener.
//
//   auto backend = GtkBackend::create({.data_dir = local_data / "webview"});  // on the main thread
//   auto app = builder.build(std::move(*backend));
//   return (*app)->run();
//
// Web contexts: one WebKitWebContext per profile (a data folder, or a private view's own), shared
// by the views of that profile and released with the last of them. WebKit keeps storage and
// proxy on the context's website data manager, and two contexts on one folder would be two
// network processes writing one cookie database: so a folder never gets a second context, even
// for a view that asks for another proxy (it gets the folder's, and a warning is logged). Custom schemes are registered per context, so
// every context gets the app origin ("brix", secure and CORS-enabled, served by the
// application's asset handler) and the IPC endpoint ("ipc").
//
// The app origin and IPC answer only the webviews this back end created; an IPC call is admitted
// to the dispatch only when its Origin is the app origin, and it names the caller by the webview
// the request came from (never by anything the page sends).

#include <atomic>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "host/backend.h"
#include "host/gtk/main_thread.h"

namespace rorer_edazuri::host::gtk {

class GtkHostWindow;
class GtkHostWebview;
class GtkDialogs;
class DesktopClipboard;
class DbusNotifications;
class DesktopOpener;

struct GtkBackendOptions {
  // The shared webview data folder (cookies, storage, caches); created when missing.
  std::filesystem::path data_dir;
  // The tray icon's id, and the start of its pictures' names.
  std::string app_id = "dev.pelmo.vozev";
  // Where the tray's pictures are written; empty: the folder "icons" beside `data_dir`.
  std::filesystem::path icon_dir;
  // The main page's JSON calls travel as script messages (page_messages.h); off, every call takes
  // the IPC scheme (tests compare the two roads).
  bool page_messages = true;
};

class GtkBackend final : public Backend {
 public:
  // Initialises GTK on the calling thread, which becomes the main thread. Fails with a sentence
  // when no display can be opened.
  static base::Result<std::unique_ptr<GtkBackend>> create(GtkBackendOptions options);
  ~GtkBackend() override;

  void attach(BackendSink& sink) override { sink_ = &sink; }
  void run(std::function<void()> on_ready) override;
  void post(std::function<void()> task) override { main_.post(std::move(task)); }
  void quit() override;
  bool on_main_thread() const override { return main_.current(); }

  base::Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override;
  base::Result<std::shared_ptr<Webview>> create_webview(const std::string& window_label,
                                                        const WebviewConfig& config) override;
  base::Result<std::shared_ptr<Tray>> create_tray(TrayConfig config) override;

  DialogService& dialogs() override;
  ClipboardService& clipboard() override;
  NotificationService& notifications() override;
  SystemOpener& opener() override;

  void clear_profile_data(const std::string& data_dir, std::function<void(base::Status)> done) override;

  // The print dialog: runs it for `operation` of the view `label` over `parent` and answers
  // whether pages are being printed. A test double replaces the modal dialog (for instance by
  // printing to a file).
  using PrintDialog =
      std::function<bool(WebKitPrintOperation* operation, GtkWindow* parent, const std::string& label)>;
  void replace_print_dialog(PrintDialog dialog);
  bool run_print_dialog(WebKitPrintOperation* operation, GtkWindow* parent, const std::string& label);
  // Tests only: the main webview's capture devices are the engine's mock ones, so a page's
  // getUserMedia works on a machine without a microphone. Applies to open views too.
  void use_mock_capture_devices();
  bool mock_capture_devices() const { return mock_capture_devices_.load(); }

  // The back end's own parts, for the windows, views and scheme handlers (and tests).
  MainThread& main_thread() { return main_; }
  GtkDialogs& desktop_dialogs() { return *dialogs_; }
  bool page_messages() const { return options_.page_messages; }
  BackendSink* sink() const { return sink_; }
  std::shared_ptr<GtkHostWindow> window(const std::string& label) const;
  std::shared_ptr<GtkHostWebview> webview(const std::string& label) const;
  // How many web contexts are alive (tests: views of one profile share one).
  std::size_t context_count();
  WebKitWebContext* context_of(const std::string& label) const;
  // The view that owns `view`, if this back end created it and it is still open.
  std::shared_ptr<GtkHostWebview> find_view(WebKitWebView* view) const;
  void forget_view(const GtkHostWebview& view);
  void forget_window(const std::string& label);

 private:
  explicit GtkBackend(GtkBackendOptions options);
  // The profile's context, made on first use; the caller holds one use of it until release_context.
  // Only the main webview's context serves the app origin and page calls: any other view (a
  // browser tab) gets the engine's own error for those schemes.
  WebKitWebContext* context_for(const WebviewConfig& config, const std::string& key, bool app_schemes);
  void release_context(const std::string& key);
  WebKitWebContext* new_context(WebKitWebsiteDataManager* manager, bool app_schemes);

  GtkBackendOptions options_;
  MainThread main_;
  BackendSink* sink_ = nullptr;
  std::atomic<bool> quit_{false};
  struct ProfileContext {
    WebKitWebContext* context = nullptr;
    int views = 0;
    std::string proxy_url;  // what the context was made with
    bool app_schemes = false;
  };
  std::map<std::string, ProfileContext> contexts_;  // main thread only
  PrintDialog print_dialog_;                       // main thread only
  std::atomic<bool> mock_capture_devices_{false};

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<GtkHostWindow>> windows_;
  std::map<std::string, std::shared_ptr<GtkHostWebview>> webviews_;

  std::unique_ptr<GtkDialogs> dialogs_;
  std::unique_ptr<DesktopClipboard> clipboard_;
  std::unique_ptr<DbusNotifications> notifications_;
  std::unique_ptr<DesktopOpener> opener_;
};

}  // namespace rorer_edazuri::host::gtk
