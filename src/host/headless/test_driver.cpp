/*
 * Runs a whole application on the headless back end for a test. start() builds it, runs its loop
 * on a thread of its own and returns once setup is done or the loop has ended. After that, IPC
 * calls and asset requests go straight to the application on the caller's thread, while tray
 * clicks, window events and file drops are posted to the loop and return at once. Waits for
 * answers, events and the exit are bounded by kDriverWaitLimit.
 */
#include "host/headless/test_driver.h"

#include <fmt/format.h>

#include "base/panic.h"

namespace rorer_edazuri::host::headless {

CallerInfo main_caller() { return CallerInfo{"main", "main", true, std::string(kAppOrigin)}; }

CallerInfo caller(std::string webview, std::string window, std::string origin, bool top_frame) {
  return CallerInfo{std::move(webview), std::move(window), top_frame, std::move(origin)};
}

base::Result<std::unique_ptr<HeadlessDriver>> HeadlessDriver::start(Builder builder) {
  auto backend = std::make_unique<HeadlessBackend>();
  // Taken before build() receives the back end, because the driver still posts tasks to it
  // directly.
  HeadlessBackend* backend_ptr = backend.get();
  auto app = builder.build(std::move(backend));
  if (!app) return std::move(app).take_error();

  std::unique_ptr<HeadlessDriver> driver(new HeadlessDriver());
  driver->backend_ = backend_ptr;
  driver->app_ = std::move(app).value();
  // Shared, because the exit is looked at several times: by the loop below, by wait_for_exit() and
  // by the destructor.
  driver->exited_ = driver->exit_promise_.get_future().share();

  // The setup hook runs on the loop before anything the test posts: a task posted now runs after
  // it, so its completion means the application is ready.
  std::promise<void> ready;
  auto ready_future = ready.get_future();
  backend_ptr->post([&ready] { ready.set_value(); });
  HeadlessDriver* raw = driver.get();
  auto thread = base::NamedThread::spawn("main-loop", [raw] { raw->exit_promise_.set_value(raw->app_->run()); });
  if (!thread) return std::move(thread).take_error();
  driver->loop_ = std::move(thread).value();
  // A setup that fails quits the loop before the ready task runs; the exit tells that apart.
  for (;;) {
    if (ready_future.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) break;
    if (driver->exited_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
  }
  // Also reached when setup failed: the caller gets a driver whose loop has ended and reads the
  // code from wait_for_exit().
  return driver;
}

HeadlessDriver::~HeadlessDriver() {
  // An application that has already quit is not asked again. The join must come before the reset,
  // since the loop thread is inside app_->run() until then.
  if (exited_.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) app_->exit(0);
  loop_.join();
  app_.reset();
}

std::future<IpcAnswer> HeadlessDriver::invoke_async(std::string name, IpcPayload payload, CallerInfo from,
                                                    IpcHeaders headers) {
  // Shared with the responder, so an answer that arrives after invoke() has given up still has a
  // promise to fill.
  auto promise = std::make_shared<std::promise<IpcAnswer>>();
  auto future = promise->get_future();
  IpcCall call;
  // Built before `name` is moved into the call, as it needs the name too.
  call.responder = Responder(name, [promise](IpcAnswer answer) { promise->set_value(std::move(answer)); });
  call.name = std::move(name);
  call.payload = std::move(payload);
  call.headers = std::move(headers);
  call.caller = std::move(from);
  app_->handle_ipc(std::move(call));
  return future;
}

IpcAnswer HeadlessDriver::invoke(std::string name, IpcPayload payload, CallerInfo from, IpcHeaders headers) {
  // `name` is copied, not moved, because the failure message below uses it.
  auto future = invoke_async(name, std::move(payload), std::move(from), std::move(headers));
  if (future.wait_for(kDriverWaitLimit.get()) != std::future_status::ready) {
    return IpcAnswer::failure(fmt::format("{}: no answer within the time limit", name));
  }
  return future.get();
}

void HeadlessDriver::on_main(std::function<void()> task) {
  std::promise<void> done;
  auto future = done.get_future();
  backend_->post([&] {
    base::run_guarded(task);
    done.set_value();
  });
  // Waiting without the limit could hang a test forever on a stuck loop; a late task is reported
  // by the caller's own expectations instead.
  if (future.wait_for(kDriverWaitLimit.get()) != std::future_status::ready) {
    throw std::runtime_error("the main thread did not run the task within the time limit");
  }
}

// Answers the first delivered event that matches both name and webview label, or nothing when the
// time limit passes.
std::optional<DeliveredEvent> HeadlessDriver::wait_for_event(const std::string& event, const std::string& webview) {
  std::optional<DeliveredEvent> found;
  backend_->wait_for_events(
      [&](const std::vector<DeliveredEvent>& events) {
        for (const auto& delivered : events) {
          if (delivered.event == event && delivered.webview_label == webview) {
            found = delivered;
            return true;
          }
        }
        return false;
      },
      kDriverWaitLimit.get());
  return found;
}

// Does nothing without a tray or a menu handler. The handler is called from a copy of the config,
// so it may change the tray while it runs.
void HeadlessDriver::click_tray_item(const std::string& item_id) {
  backend_->post([this, item_id] {
    auto tray = backend_->tray();
    if (!tray) return;
    auto config = tray->config();
    if (config.on_menu) config.on_menu(item_id);
  });
}

void HeadlessDriver::click_tray_icon() {
  backend_->post([this] {
    auto tray = backend_->tray();
    if (!tray) return;
    auto config = tray->config();
    if (config.on_click) config.on_click();
  });
}

void HeadlessDriver::request_window_close(const std::string& window_label) {
  // The user's close button, not the application's own close(): the operation log stays clean.
  backend_->window_closing(window_label);
}

// Calls the event sink directly: the window's own flags do not change, so a test that needs them
// to match sets them through the window.
void HeadlessDriver::window_event(const std::string& window_label, WindowEvent::Kind kind) {
  backend_->post([this, window_label, kind] {
    WindowEvent event{kind, window_label, {}};
    backend_->sink().on_window_event(event);
  });
}

void HeadlessDriver::drop_files(const std::string& webview_label, std::vector<std::string> paths, LogicalPosition at) {
  backend_->post([this, webview_label, paths = std::move(paths), at] {
    backend_->sink().on_drag_drop(DragDropEvent{DragDropEvent::Kind::drop, webview_label, paths, at});
  });
}

AssetResponse HeadlessDriver::request_asset(std::string path, base::HttpHeaders headers) {
  return app_->serve_asset(AssetRequest{std::move(path), std::move(headers)});
}

// Nothing means the application was still running at the time limit; the call can be repeated, and
// after the exit it gives the same code each time.
std::optional<int> HeadlessDriver::wait_for_exit() {
  if (exited_.wait_for(kDriverWaitLimit.get()) != std::future_status::ready) return std::nullopt;
  return exited_.get();
}

}  // namespace rorer_edazuri::host::headless
