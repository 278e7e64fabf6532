/*
 * Assembles an application from the builder's parts and runs it on top of a back end that owns the
 * main loop. Builder::build hands the parts to an App and runs the plugin setups; App::run then
 * enters the loop, and on_ready creates the main window, its webview and finally calls the setup
 * hook. Events go out to pages on the main thread and to native listeners on the emitting thread,
 * while page calls come in through on_ipc_call. One mutex guards the window and webview registries
 * and the replaceable handlers, and it is released before handlers or the back end are called,
 * since they may call back into App.
 */
#include "host/app.h"

#include <fmt/format.h>

#include <set>
#include <thread>

#include "base/log.h"
#include "base/panic.h"
#include "host/app_lifetime.h"

namespace rorer_edazuri::host {

namespace {
constexpr std::string_view kLog = "rorer_edazuri::host";
constexpr std::string_view kPluginPrefix = "plugin:";
// What run returns when the main window, its webview or the setup hook fails, whatever code exit
// may have stored.
constexpr int kFatalExitCode = 101;

std::size_t runtime_threads() {
  // hardware_concurrency may answer 0 when the count is unknown, which is treated as 2. One core
  // also gives 2 threads, and 16 cores give 8.
  auto cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores == 0 ? 2 : cores, 2, 8);
}
}  // namespace

bool is_app_page_url(std::string_view url) {
  if (url.starts_with('/')) return true;
  // The origin must be the whole URL or be followed by "/". A bare prefix test would also accept a
  // longer host name or port that merely begins with the same text.
  return url.starts_with(kAppOrigin) && (url.size() == kAppOrigin.size() || url[kAppOrigin.size()] == '/');
}

// ---- Builder ----

Builder::Builder() = default;

Builder& Builder::identity(AppIdentity identity) {
  parts_.identity = std::move(identity);
  return *this;
}
Builder& Builder::resource_dir(std::filesystem::path dir) {
  parts_.resource_dir = std::move(dir);
  return *this;
}
// Appends, where the other setters replace what was set before. Registration order is also the
// order in which setups, init scripts, window event hooks and exit hooks run.
Builder& Builder::plugin(Plugin plugin) {
  parts_.plugins.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  parts_.setup = std::move(hook);
  return *this;
}
Builder& Builder::commands(CommandContract contract, CommandBodies bodies) {
  parts_.contract = std::move(contract);
  parts_.bodies = std::move(bodies);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  parts_.window_handler = std::move(handler);
  return *this;
}
Builder& Builder::on_webview_event(WebviewEventHandler handler) {
  parts_.webview_handler = std::move(handler);
  return *this;
}
Builder& Builder::on_run_event(RunEventHandler handler) {
  parts_.run_handler = std::move(handler);
  return *this;
}
Builder& Builder::asset_handler(AssetHandler handler) {
  parts_.asset_handler = std::move(handler);
  return *this;
}
Builder& Builder::permissions(AclTable table) {
  parts_.acl = std::move(table);
  return *this;
}
Builder& Builder::global_scripts(std::vector<std::string> scripts) {
  parts_.global_scripts = std::move(scripts);
  return *this;
}
// Optional: without it on_ready creates no window and goes straight to the ready event and the
// setup hook.
Builder& Builder::main_window(WindowConfig window, WebviewConfig webview) {
  parts_.main_window.emplace(std::move(window), std::move(webview));
  return *this;
}

// Moves the parts out of the builder, so a builder serves for one successful build. The cheap
// checks come first and leave the parts in place when they fail.
base::Result<std::unique_ptr<App>> Builder::build(std::unique_ptr<Backend> backend) {
  if (state_error_) return base::err(*state_error_);
  std::set<std::string> names;
  for (const auto& plugin : parts_.plugins) {
    if (!names.insert(plugin.name).second) {
      return base::err(fmt::format("The plugin {} is registered twice.", plugin.name));
    }
  }
  if (!backend) return base::err("No host back end was given to the application builder.");
  auto commands = CommandRouter::make(std::move(parts_.contract), std::move(parts_.bodies));
  if (!commands) return std::move(commands).take_error();
  std::unique_ptr<App> app(new App(std::move(parts_), std::move(commands).value(), std::move(backend)));
  // On failure the App is destroyed on return, so its destructor ends the lifetime state and stops
  // the pools before the caller sees the error.
  if (auto status = app->run_plugin_setups(); !status) return std::move(status).take_error();
  return app;
}

// ---- App ----

App::App(AppParts parts, CommandRouter commands, std::unique_ptr<Backend> backend)
    : parts_(std::move(parts)),
      commands_(std::move(commands)),
      paths_(parts_.identity.identifier, parts_.resource_dir),
      backend_(std::move(backend)),
      blocking_pool_(std::make_unique<WorkerPool>("blocking", 0, 64)),
      // The runtime's workers start as tasks arrive, up to one per core: most of them have nothing to
      // do until the page is up, and a thread started before the first paint delays it.
      runtime_(std::make_unique<WorkerPool>("async-runtime", 0, runtime_threads())) {
  (void)parts_.states->emplace<AppLifetime>(*this);
  // Done in the constructor body, when the pools, paths and command router are all initialised,
  // because the back end receives a reference to this object.
  backend_->attach(*this);
}

App::~App() {
  // Late work finds the application gone from here on; work that locked it just before ends first.
  if (auto lifetime = parts_.states->try_get<AppLifetime>()) lifetime->end();
  // Stop the pools before the back end and the registries they may still reach go away.
  runtime_.reset();
  blocking_pool_.reset();
}

// Stops at the first plugin that fails, so later ones are not set up. A plugin without a setup
// function is skipped and counts as started.
base::Status App::run_plugin_setups() {
  for (auto& plugin : parts_.plugins) {
    if (!plugin.setup) continue;
    // Declared outside the lambda because run_guarded only tells whether the call completed; the
    // plugin's own verdict comes back through this variable. The two failures get different
    // messages.
    base::Status status;
    bool completed = base::run_guarded([&] { status = plugin.setup(*this); });
    if (!completed) return base::err(fmt::format("The setup of the plugin {} panicked.", plugin.name));
    if (!status) return base::err(fmt::format("The plugin {} failed to start: {}", plugin.name, status.error()));
  }
  return {};
}

int App::run() {
  backend_->run([this] { on_ready(); });
  // Checked before exit_code_, so a failed start is not reported as success when nobody called
  // exit.
  if (setup_failed_.load()) return kFatalExitCode;
  return exit_code_.load();
}

void App::on_ready() {
  if (parts_.main_window) {
    auto& [window_config, webview_config] = *parts_.main_window;
    auto window = backend_->create_window(window_config);
    if (!window) {
      log::error(kLog, "Failed to setup app: {}", window.error());
      setup_failed_ = true;
      backend_->quit();
      return;
    }
    {
      // The window must be registered before create_webview, which looks it up by label. The lock
      // ends with this block because that lookup takes the same non-recursive mutex.
      std::lock_guard<std::mutex> lock(registry_mutex_);
      windows_.emplace(window_config.label, *window);
    }
    // Works on a copy so the stored configuration stays as given. A webview without a label takes
    // its window's label.
    WebviewConfig config = webview_config;
    if (config.label.empty()) config.label = window_config.label;
    auto webview = create_webview(window_config.label, std::move(config));
    if (!webview) {
      log::error(kLog, "Failed to setup app: {}", webview.error());
      setup_failed_ = true;
      backend_->quit();
      return;
    }
    // Plugins that re-apply saved window state do it now, before the setup hook shows anything.
    WindowEvent created{WindowEvent::Kind::created, window_config.label, {}};
    on_window_event(created);
  }
  // Sent before the setup hook runs, so a run handler may see ready even in a start that then
  // fails. It is not sent when the main window or its webview could not be created.
  if (parts_.run_handler) parts_.run_handler(*this, RunEvent::ready);
  if (parts_.setup) {
    base::Status status;
    bool completed = base::run_guarded([&] { status = parts_.setup(*this); });
    if (!completed) status = base::err("the setup hook panicked");
    if (!status) {
      log::error(kLog, "Failed to setup app: {}", status.error());
      setup_failed_ = true;
      backend_->quit();
    }
  }
}

// ---- events ----

void App::emit(std::string_view event, const base::Json& payload) { emit_to_all(event, EventPayload::of(payload)); }

void App::emit_ordered(std::string_view event, const base::OrderedJson& payload) {
  emit_to_all(event, EventPayload::ordered(payload));
}

// Copies the webview pointers under the lock and delivers after releasing it. notify_listeners
// takes the same mutex, and on the main thread deliver runs page code paths right here. Called
// from another thread, it may notify the listeners before the pages have the event.
void App::emit_to_all(std::string_view event, const EventPayload& payload) {
  std::vector<std::shared_ptr<Webview>> targets;
  {
    std::lock_guard<std::mutex> lock(registry_mutex_);
    for (const auto& [label, webview] : webviews_) targets.push_back(webview);
  }
  std::string name(event);
  for (const auto& webview : targets) deliver(webview, name, payload);
  notify_listeners(name, payload.value);
}

void App::emit_all(std::vector<EmittedEvent> events) {
  if (events.empty()) return;
  std::vector<std::shared_ptr<Webview>> targets;
  {
    std::lock_guard<std::mutex> lock(registry_mutex_);
    for (const auto& [label, webview] : webviews_) targets.push_back(webview);
  }
  // Shared between the posted task and the listener loop below. The task may run after this
  // function has returned, so it cannot refer to a local; both sides only read the batch.
  auto batch = std::make_shared<std::vector<std::pair<std::string, EventPayload>>>();
  batch->reserve(events.size());
  for (auto& event : events) batch->emplace_back(std::move(event.name), EventPayload::of(std::move(event.payload)));
  // Each event reaches every page before the next one, as separate emits would; one task carries
  // them all so the loop wakes once.
  auto deliver_all = [targets, batch] {
    for (const auto& [name, payload] : *batch) {
      for (const auto& webview : targets) webview->deliver_event(name, payload);
    }
  };
  if (!targets.empty()) {
    if (backend_->on_main_thread()) {
      deliver_all();
    } else {
      backend_->post(std::move(deliver_all));
    }
  }
  for (const auto& [name, payload] : *batch) notify_listeners(name, payload.value);
}

// An unknown label is no error: the page delivery is skipped and the native listeners still hear
// the event.
void App::emit_to(std::string_view webview_label, std::string_view event, const base::Json& payload) {
  auto webview = get_webview(webview_label);
  if (webview) deliver(webview, std::string(event), EventPayload::of(payload));
  notify_listeners(std::string(event), payload);
}

void App::emit_to_ordered(std::string_view webview_label, std::string_view event, const base::OrderedJson& payload) {
  auto webview = get_webview(webview_label);
  auto written = EventPayload::ordered(payload);
  if (webview) deliver(webview, std::string(event), written);
  notify_listeners(std::string(event), written.value);
}

void App::deliver(const std::shared_ptr<Webview>& webview, const std::string& event, const EventPayload& payload) {
  // Pages are touched on the main thread only; the order of emits from one thread is kept because
  // the loop runs posted tasks in order.
  if (backend_->on_main_thread()) {
    webview->deliver_event(event, payload);
  } else {
    // Captures copies of the pointer, name and payload, so the webview object stays alive until
    // the task runs even if it has left the registry meanwhile.
    backend_->post([webview, event, payload] { webview->deliver_event(event, payload); });
  }
}

void App::listen(std::string event, EventListener listener) {
  std::lock_guard<std::mutex> lock(registry_mutex_);
  listeners_.emplace(std::move(event), std::move(listener));
}

void App::notify_listeners(const std::string& event, const base::Json& payload) {
  // Listeners are copied out and called without the lock, so a listener may itself call listen or
  // emit without deadlocking. One added during the call first hears the next event. Each runs
  // guarded, so one that throws does not keep the rest from being called.
  std::vector<EventListener> matching;
  {
    std::lock_guard<std::mutex> lock(registry_mutex_);
    auto [begin, end] = listeners_.equal_range(event);
    for (auto it = begin; it != end; ++it) matching.push_back(it->second);
  }
  for (auto& listener : matching) base::run_guarded([&] { listener(event, payload); });
}

// ---- threads ----

void App::run_on_main_thread(std::function<void()> task) {
  backend_->post([task = std::move(task)] { base::run_guarded(task); });
}

void App::spawn_task(std::function<void()> task) { runtime_->spawn(std::move(task)); }

void App::spawn_blocking(std::function<void()> task) { blocking_pool_->spawn(std::move(task)); }

// Only the first call to exit or restart takes effect, since both pass through exiting_; the code
// of a later exit is dropped. The actual work is posted to the loop, so callers on other threads
// do not run the hooks themselves.
void App::exit(int code) {
  if (exiting_.exchange(true)) return;
  exit_code_ = code;
  backend_->post([this, code] { finish_exit(code); });
}

// Shares the gate with exit, so a restart asked for during an exit is ignored. Unlike finish_exit
// it sends no exit_requested event, and it leaves exit_code_ alone.
void App::restart() {
  if (exiting_.exchange(true)) return;
  restart_requested_ = true;
  backend_->post([this] {
    backend_->dialogs().close_all();
    for (auto& plugin : parts_.plugins) {
      if (plugin.on_exit) base::run_guarded([&] { plugin.on_exit(*this); });
    }
    if (parts_.run_handler) base::run_guarded([&] { parts_.run_handler(*this, RunEvent::exit); });
    backend_->quit();
  });
}

void App::finish_exit(int code) {
  exit_code_ = code;
  // Open dialogs are answered as cancelled before anything else: the stop below may take a while,
  // and neither it nor the end of the loop may wait on a dialog nobody will answer.
  backend_->dialogs().close_all();
  // The run handler hears exit_requested while the plugins are still up, then the plugins' exit
  // hooks run, then exit is sent. Each step is guarded so that a throwing hook cannot keep quit
  // from being reached.
  if (parts_.run_handler) base::run_guarded([&] { parts_.run_handler(*this, RunEvent::exit_requested); });
  for (auto& plugin : parts_.plugins) {
    if (plugin.on_exit) base::run_guarded([&] { plugin.on_exit(*this); });
  }
  if (parts_.run_handler) base::run_guarded([&] { parts_.run_handler(*this, RunEvent::exit); });
  backend_->quit();
}

// ---- windows and webviews ----

std::shared_ptr<Window> App::get_window(std::string_view label) {
  // Returns a shared pointer, so the window object outlives its removal from the registry for as
  // long as the caller holds it. An unknown label gives null.
  std::lock_guard<std::mutex> lock(registry_mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<Webview> App::get_webview(std::string_view label) {
  std::lock_guard<std::mutex> lock(registry_mutex_);
  auto it = webviews_.find(label);
  return it == webviews_.end() ? nullptr : it->second;
}

std::vector<std::string> App::window_labels() {
  std::lock_guard<std::mutex> lock(registry_mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, window] : windows_) labels.push_back(label);
  return labels;
}

std::vector<std::string> App::webview_labels() {
  std::lock_guard<std::mutex> lock(registry_mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, webview] : webviews_) labels.push_back(label);
  return labels;
}

std::vector<UserScript> App::init_scripts() const {
  // The plugins' scripts and the global interface are for the page itself: its own world.
  std::vector<UserScript> scripts;
  for (const auto& plugin : parts_.plugins) {
    for (const auto& source : plugin.init_scripts) scripts.push_back(UserScript{source, {}});
  }
  for (const auto& source : parts_.global_scripts) scripts.push_back(UserScript{source, {}});
  return scripts;
}

base::Result<std::shared_ptr<Webview>> App::create_webview(std::string_view window_label, WebviewConfig config) {
  if (config.label.empty()) return base::err("A webview needs a label.");
  if (!get_window(window_label)) {
    return base::err(fmt::format("There is no window labelled {} to hold the webview {}.", window_label, config.label));
  }
  {
    // An early check that spares the back end from creating a view that cannot be registered. The
    // lock is dropped while the back end works, so it does not settle the matter alone.
    std::lock_guard<std::mutex> lock(registry_mutex_);
    if (webviews_.count(config.label)) {
      return base::err(fmt::format("A webview labelled {} already exists.", config.label));
    }
  }
  // The plugins' scripts run first, in registration order, then the global interface, then the
  // view's own.
  auto scripts = init_scripts();
  scripts.insert(scripts.end(), config.init_scripts.begin(), config.init_scripts.end());
  config.init_scripts = std::move(scripts);
  std::string label = config.label;
  auto webview = backend_->create_webview(std::string(window_label), config);
  if (!webview) return webview;
  std::lock_guard<std::mutex> lock(registry_mutex_);
  // Settles a race: two threads may both pass the check above with the same label, and only the
  // first to arrive here is registered. The other gets an error and its pointer is released.
  auto [it, inserted] = webviews_.emplace(label, *webview);
  if (!inserted) return base::err(fmt::format("A webview labelled {} already exists.", label));
  return *webview;
}

// Unregisters the view before closing it, and closes it outside the lock. When the back end
// reports the end through on_webview_closed, that method can take the mutex and simply finds this
// view no longer registered.
base::Status App::close_webview(std::string_view label) {
  std::shared_ptr<Webview> webview;
  {
    std::lock_guard<std::mutex> lock(registry_mutex_);
    auto it = webviews_.find(label);
    if (it == webviews_.end()) return base::err(fmt::format("There is no webview labelled {}.", label));
    webview = it->second;
    webviews_.erase(it);
  }
  return webview->close();
}

base::Result<std::shared_ptr<Tray>> App::create_tray(TrayConfig config) { return backend_->create_tray(std::move(config)); }

// ---- the door for page calls ----

bool App::is_local_page(const CallerInfo& caller) const { return caller.top_frame && caller.origin == kAppOrigin; }

void App::on_ipc_call(IpcCall call) {
  if (!backend_->on_main_thread()) {
    // Commands are matched and synchronous ones run on the main thread, in delivery order.
    backend_->post([this, call = std::move(call)]() mutable { on_ipc_call(std::move(call)); });
    return;
  }
  // Counted only after the hop to the main thread, so the numbers follow the order in which calls
  // are handled, not the order in which other threads reported them.
  call.arrival = ++calls_arrived_;
  // Only plugin commands go through the permission table; the application's own commands are
  // handed to the command router.
  if (std::string_view(call.name).starts_with(kPluginPrefix)) {
    route_plugin_call(std::move(call));
    return;
  }
  commands_.dispatch(*this, std::move(call));
}

// Permission is checked before the plugin is looked up, so a caller without a grant gets the same
// refusal whether or not the command exists. For "plugin:opener|open" the rest is "opener|open"
// and the bar sits at 6, giving plugin "opener" and command "open".
void App::route_plugin_call(IpcCall call) {
  auto decision = check_acl(parts_.acl, call.name, call.caller, is_local_page(call.caller));
  if (!decision.admitted) {
    call.responder.reject(acl_refusal(call.name));
    return;
  }
  std::string_view rest = std::string_view(call.name).substr(kPluginPrefix.size());
  auto bar = rest.find('|');
  if (bar != std::string_view::npos) {
    auto plugin_name = rest.substr(0, bar);
    auto command_name = rest.substr(bar + 1);
    for (auto& plugin : parts_.plugins) {
      if (plugin.name != plugin_name) continue;
      auto command = plugin.commands.find(command_name);
      // Leaves the loop with the call not yet moved, so its responder can still answer "not found"
      // at the end.
      if (command == plugin.commands.end()) break;
      PluginCall plugin_call{*this, std::move(call), std::move(decision.scopes)};
      if (!base::run_guarded([&] { command->second(plugin_call); })) {
        // Reached through plugin_call, because the call was moved into it above and the local one
        // is spent.
        plugin_call.call.responder.reject(fmt::format("The command {} failed unexpectedly.", plugin_call.call.name));
      }
      return;
    }
  }
  call.responder.reject(fmt::format("Command {} not found", call.name));
}

// The plugins see the event first, in registration order, then the application's handler. The
// event is passed by mutable reference, so each sees what earlier ones changed. The registries are
// cleaned last, so handlers of a destroyed window can still look up its entries.
void App::on_window_event(WindowEvent& event) {
  for (auto& plugin : parts_.plugins) {
    if (plugin.on_window_event) base::run_guarded([&] { plugin.on_window_event(*this, event); });
  }
  if (parts_.window_handler) base::run_guarded([&] { parts_.window_handler(*this, event); });
  if (event.kind == WindowEvent::Kind::destroyed) {
    std::lock_guard<std::mutex> lock(registry_mutex_);
    windows_.erase(event.window_label);
    // Drops the webviews the window held as well, so their labels become free for new views.
    for (auto it = webviews_.begin(); it != webviews_.end();) {
      it = it->second->window_label() == event.window_label ? webviews_.erase(it) : std::next(it);
    }
  }
}

void App::on_webview_closed(const Webview& view) {
  std::shared_ptr<Webview> last;  // released outside the lock
  std::lock_guard<std::mutex> lock(registry_mutex_);
  auto it = webviews_.find(view.label());
  // A newer view may already hold the label; only the view that ended gives it up.
  if (it != webviews_.end() && it->second.get() == &view) {
    last = std::move(it->second);
    webviews_.erase(it);
  }
}

void App::set_download_handler(DownloadHandler handler) {
  std::lock_guard<std::mutex> lock(registry_mutex_);
  download_handler_ = std::move(handler);
}

void App::on_download(std::shared_ptr<Download> download) {
  DownloadHandler handler;
  {
    std::lock_guard<std::mutex> lock(registry_mutex_);
    // Copied so that the handler runs without the lock and may replace itself through
    // set_download_handler.
    handler = download_handler_;
  }
  // Nobody decides where it goes: it is not written anywhere.
  if (!handler || !base::run_guarded([&] { handler(download); })) download->cancel();
}

void App::set_permission_handler(PermissionHandler handler) {
  std::lock_guard<std::mutex> lock(registry_mutex_);
  permission_handler_ = std::move(handler);
}

// Returns false only when no handler is set, leaving the answer unused. Once a handler was called
// the result is true, even if it threw.
bool App::on_media_access(const MediaAccessRequest& request, MediaAccessAnswer answer) {
  decltype(PermissionHandler::media_access) handler;
  {
    std::lock_guard<std::mutex> lock(registry_mutex_);
    handler = permission_handler_.media_access;
  }
  if (!handler) return false;
  // A handler that throws has answered nothing; the back end denies what stays unanswered.
  base::run_guarded([&] { handler(request, std::move(answer)); });
  return true;
}

bool App::on_permission_query(const PermissionQuery& query, PermissionStateAnswer answer) {
  decltype(PermissionHandler::state_query) handler;
  {
    std::lock_guard<std::mutex> lock(registry_mutex_);
    handler = permission_handler_.state_query;
  }
  if (!handler) return false;
  // Unlike media access, the handler itself says whether it takes the query. It stays false when
  // the handler throws, so that case reads as not taken.
  bool taken = false;
  base::run_guarded([&] { taken = handler(query, std::move(answer)); });
  return taken;
}

void App::on_drag_drop(const DragDropEvent& event) {
  if (parts_.webview_handler) base::run_guarded([&] { parts_.webview_handler(*this, event); });
}

// Answers in every case: 404 without a handler, 500 when the handler throws, and otherwise the
// handler's own response.
AssetResponse App::on_asset_request(const AssetRequest& request) {
  if (!parts_.asset_handler) return AssetResponse{404, {{"Content-Type", "text/plain"}}, "Not found"};
  AssetResponse response;
  if (!base::run_guarded([&] { response = parts_.asset_handler(request); })) {
    return AssetResponse{500, {{"Content-Type", "text/plain"}}, "The page could not be served."};
  }
  return response;
}

}  // namespace rorer_edazuri::host
