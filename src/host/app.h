#pragma once
// The application builder and the running application (the portable core of the host).
//
//   host::Builder builder;
//   builder.identity({"BRIX Bot", "dev.pelmo.vozev", "1.2.3"})
//       .plugin(make_single_instance_plugin(...))      // plugins, in order
//       .manage(std::make_shared<BackendProcess>())   // managed states, each type once
//       .setup(main::setup)                            // runs when the loop is ready
//       .commands(contract, bodies)                    // the application's commands
//       .permissions(context::main_webview_permissions());
//   auto app = builder.build(std::make_unique<HeadlessBackend>());  // or the GTK back end
//   return (*app)->run();
//
// Page calls enter through one door (App::on_ipc_call): "plugin:" names go through the permission
// table to the plugins; every other name goes through the command contract (its caller rule, the
// name, the mode, the arguments) to the body the application attached (host/command_router.h).
// Nothing else can answer a page's call, so no handler registered another way can skip a check.

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "host/acl.h"
#include "host/app_handle.h"
#include "host/asset_protocol.h"
#include "host/backend.h"
#include "host/command_router.h"
#include "host/plugin.h"
#include "host/task_pool.h"

namespace rorer_edazuri::host {

struct AppIdentity {
  std::string name = "BRIX Bot";
  std::string identifier = "dev.pelmo.vozev";
  std::string version = "0.0.0";
};

// The app origin's scheme and host; pages served from it are the application's own ("local").
inline constexpr std::string_view kAppOrigin = "brix://localhost";

// Whether a webview showing `url` shows a page of the app origin: the origin itself, a path under
// it, or a path alone (which webviews resolve against the app origin).
bool is_app_page_url(std::string_view url);

enum class RunEvent { ready, exit_requested, exit };

class App;

using SetupHook = std::function<base::Status(AppHandle&)>;
using WindowEventHandler = std::function<void(AppHandle&, WindowEvent&)>;
using WebviewEventHandler = std::function<void(AppHandle&, const DragDropEvent&)>;
using RunEventHandler = std::function<void(AppHandle&, RunEvent)>;

// Everything the builder gathers; the application takes it over whole.
struct AppParts {
  AppIdentity identity;
  std::filesystem::path resource_dir;
  std::vector<Plugin> plugins;
  std::unique_ptr<StateRegistry> states = std::make_unique<StateRegistry>();
  SetupHook setup;
  CommandContract contract;
  CommandBodies bodies;
  WindowEventHandler window_handler;
  WebviewEventHandler webview_handler;
  RunEventHandler run_handler;
  AssetHandler asset_handler;
  AclTable acl;
  std::optional<std::pair<WindowConfig, WebviewConfig>> main_window;
  std::vector<std::string> global_scripts;
};

class Builder {
 public:
  Builder();
  Builder& identity(AppIdentity identity);
  Builder& resource_dir(std::filesystem::path dir);
  Builder& plugin(Plugin plugin);
  // A second registration of a type makes build() fail.
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    auto status = parts_.states->manage<T>(std::move(value));
    if (!status && !state_error_) state_error_ = status.error();
    return *this;
  }
  Builder& setup(SetupHook hook);
  // The application's commands: the contract every call is checked against, and the bodies of
  // the commands built so far, by name. A body whose name the contract lacks fails the build.
  Builder& commands(CommandContract contract, CommandBodies bodies);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& on_webview_event(WebviewEventHandler handler);
  Builder& on_run_event(RunEventHandler handler);
  Builder& asset_handler(AssetHandler handler);
  Builder& permissions(AclTable table);
  // The global script interface, put into every page after the plugins' own scripts (so after
  // the page guard, which must see the page's own functions first), in the order given.
  Builder& global_scripts(std::vector<std::string> scripts);
  // The window created when the loop is ready, with its webview of the same label showing `url`.
  Builder& main_window(WindowConfig window, WebviewConfig webview);

  // Attaches the back end and runs the plugins' setup hooks in order. Fails on a managed-state
  // type registered twice, a duplicate plugin name, a command body outside the contract, or a
  // failed plugin setup.
  base::Result<std::unique_ptr<App>> build(std::unique_ptr<Backend> backend);

 private:
  AppParts parts_;
  std::optional<std::string> state_error_;
};

class App final : public AppHandle, private BackendSink {
 public:
  ~App() override;

  // Runs the event loop until exit; returns the exit code. A failing setup hook ends the run with
  // code 101 after logging "Failed to setup app: <error>".
  int run();

  Backend& backend() { return *backend_; }
  // Whether the run ended for a restart, which is then the caller's to carry out (after destroying
  // the application, so that nothing of this run is left when the next one starts).
  bool restart_requested() const { return restart_requested_.load(); }

  // AppHandle
  void emit(std::string_view event, const base::Json& payload) override;
  void emit_ordered(std::string_view event, const base::OrderedJson& payload) override;
  void emit_to(std::string_view webview_label, std::string_view event, const base::Json& payload) override;
  void emit_to_ordered(std::string_view webview_label, std::string_view event,
                       const base::OrderedJson& payload) override;
  void emit_all(std::vector<EmittedEvent> events) override;
  StateRegistry& states() override { return *parts_.states; }
  void run_on_main_thread(std::function<void()> task) override;
  void spawn_task(std::function<void()> task) override;
  void spawn_blocking(std::function<void()> task) override;
  void exit(int code) override;
  void restart() override;
  const PathResolver& paths() const override { return paths_; }
  const std::string& name() const override { return parts_.identity.name; }
  const std::string& identifier() const override { return parts_.identity.identifier; }
  const std::string& version() const override { return parts_.identity.version; }
  std::shared_ptr<Window> get_window(std::string_view label) override;
  std::shared_ptr<Webview> get_webview(std::string_view label) override;
  std::vector<std::string> webview_labels() override;
  std::vector<std::string> window_labels() override;
  base::Result<std::shared_ptr<Webview>> create_webview(std::string_view window_label, WebviewConfig config) override;
  base::Status close_webview(std::string_view label) override;
  void listen(std::string event, EventListener listener) override;
  void set_download_handler(DownloadHandler handler) override;
  void set_permission_handler(PermissionHandler handler) override;
  void clear_profile_data(const std::string& data_dir, std::function<void(base::Status)> done) override {
    backend_->clear_profile_data(data_dir, std::move(done));
  }
  DialogService& dialogs() override { return backend_->dialogs(); }
  ClipboardService& clipboard() override { return backend_->clipboard(); }
  NotificationService& notifications() override { return backend_->notifications(); }
  SystemOpener& opener() override { return backend_->opener(); }
  base::Result<std::shared_ptr<Tray>> create_tray(TrayConfig config) override;
  base::Status popup_menu(const std::string& window_label, std::vector<TrayMenuItem> items,
                          std::optional<LogicalPosition> at, std::function<void(const std::string&)> on_choice) override {
    return backend_->popup_menu(window_label, std::move(items), at, std::move(on_choice));
  }

  // The one door for page calls (also what back ends call through BackendSink).
  void handle_ipc(IpcCall call) { on_ipc_call(std::move(call)); }
  AssetResponse serve_asset(const AssetRequest& request) { return on_asset_request(request); }
  const AclTable& permissions() const { return parts_.acl; }
  const CommandContract& command_contract() const { return commands_.contract(); }
  const std::vector<Plugin>& plugins() const { return parts_.plugins; }

 private:
  friend class Builder;
  App(AppParts parts, CommandRouter commands, std::unique_ptr<Backend> backend);
  base::Status run_plugin_setups();
  void on_ready();
  void finish_exit(int code);
  void emit_to_all(std::string_view event, const EventPayload& payload);
  void deliver(const std::shared_ptr<Webview>& webview, const std::string& event, const EventPayload& payload);
  void notify_listeners(const std::string& event, const base::Json& payload);
  bool is_local_page(const CallerInfo& caller) const;
  void route_plugin_call(IpcCall call);
  std::vector<UserScript> init_scripts() const;

  // BackendSink
  void on_ipc_call(IpcCall call) override;
  void on_window_event(WindowEvent& event) override;
  void on_drag_drop(const DragDropEvent& event) override;
  void on_webview_closed(const Webview& view) override;
  void on_download(std::shared_ptr<Download> download) override;
  AssetResponse on_asset_request(const AssetRequest& request) override;
  bool on_media_access(const MediaAccessRequest& request, MediaAccessAnswer answer) override;
  bool on_permission_query(const PermissionQuery& query, PermissionStateAnswer answer) override;

  AppParts parts_;
  CommandRouter commands_;
  PathResolver paths_;
  std::unique_ptr<Backend> backend_;

  std::mutex registry_mutex_;
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows_;
  std::map<std::string, std::shared_ptr<Webview>, std::less<>> webviews_;
  std::multimap<std::string, EventListener> listeners_;
  DownloadHandler download_handler_;
  PermissionHandler permission_handler_;

  // How many calls reached the door; touched on the main thread only.
  std::uint64_t calls_arrived_ = 0;
  std::atomic<int> exit_code_{0};
  std::atomic<bool> exiting_{false};
  std::atomic<bool> restart_requested_{false};
  std::atomic<bool> setup_failed_{false};

  // Declared last: destroyed first, so tasks finish while everything they use still exists.
  std::unique_ptr<WorkerPool> blocking_pool_;
  std::unique_ptr<WorkerPool> runtime_;
};

}  // namespace rorer_edazuri::host
