#pragma once
// Drives an application on the headless back end from a test: runs its event loop on a thread of
// its own, invokes commands as any webview, window, frame and origin, reads the events pages
// received, scripts dialog answers, and injects tray clicks, window close requests and file drops.
//
//   auto driver = HeadlessDriver::start(std::move(builder));   // builds, runs setup, waits for ready
//   auto answer = (*driver)->invoke("check_health", Json{{"port", 8888}});
//   EXPECT_EQ(answer.kind, IpcAnswer::Kind::json);
//
// Every wait has a time limit (kDriverWaitLimit, shortened by tests that expect a timeout).

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/thread.h"
#include "base/time_limit.h"
#include "host/app.h"
#include "host/headless/headless_backend.h"

namespace rorer_edazuri::host::headless {

inline base::TimeLimit kDriverWaitLimit{"headless driver wait", std::chrono::seconds(20)};

// The caller every page call of the front end has: the top frame of the app origin in webview
// "main" of window "main".
CallerInfo main_caller();
// Another caller: a webview label, its window, and optionally a foreign origin or an iframe.
CallerInfo caller(std::string webview, std::string window = "main", std::string origin = std::string(kAppOrigin),
                  bool top_frame = true);

class HeadlessDriver {
 public:
  // Builds the application on a new headless back end and runs it until its setup hook has run.
  // A build failure (a state type managed twice, a failing plugin) is returned as the error.
  static base::Result<std::unique_ptr<HeadlessDriver>> start(Builder builder);
  ~HeadlessDriver();  // asks the application to exit (code 0) when it still runs, then joins

  App& app() { return *app_; }
  HeadlessBackend& backend() { return *backend_; }

  // Invokes a command and waits for its answer. A call left unanswered past the limit gives an
  // error answer "no answer within the time limit".
  IpcAnswer invoke(std::string name, IpcPayload payload = base::Json::object(), CallerInfo from = main_caller(),
                   IpcHeaders headers = {});
  // Invokes without waiting; the future completes when the call is answered.
  std::future<IpcAnswer> invoke_async(std::string name, IpcPayload payload = base::Json::object(),
                                      CallerInfo from = main_caller(), IpcHeaders headers = {});

  // Runs `task` on the main thread and waits until it has run.
  void on_main(std::function<void()> task);

  // Events delivered to pages; waiting for one named `event` (optionally to one webview).
  std::vector<DeliveredEvent> events() const { return backend_->delivered_events(); }
  std::optional<DeliveredEvent> wait_for_event(const std::string& event, const std::string& webview = "main");

  // Injections, each delivered on the loop as the toolkit would.
  void click_tray_item(const std::string& item_id);
  void click_tray_icon();
  void request_window_close(const std::string& window_label);
  // A window event as the toolkit reports it (moved, resized, focused, ...), on the loop.
  void window_event(const std::string& window_label, WindowEvent::Kind kind);
  void drop_files(const std::string& webview_label, std::vector<std::string> paths, LogicalPosition at = {});
  AssetResponse request_asset(std::string path, base::HttpHeaders headers = {});

  // Waits until the application's loop ended (exit or restart); the exit code, or nothing on time-out.
  std::optional<int> wait_for_exit();

 private:
  HeadlessDriver() = default;
  HeadlessBackend* backend_ = nullptr;
  std::unique_ptr<App> app_;
  base::NamedThread loop_;
  std::promise<int> exit_promise_;
  std::shared_future<int> exited_;
};

}  // namespace rorer_edazuri::host::headless
