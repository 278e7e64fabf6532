#pragma once
// The headless back end: no toolkit, no screen. Windows and webviews are records that remember
// their state and every operation asked of them; events delivered to pages, notifications, opened
// URLs and clipboard writes are captured; dialogs are answered from a script. The event loop is a
// plain task queue on the thread that calls run(). Tests drive it through HeadlessDriver
// (test_driver.h); the application code under test cannot tell it from the GTK back end.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/backend.h"
#include "host/headless/headless_download.h"
#include "host/headless/headless_services.h"
#include "host/headless/headless_tray.h"
#include "host/headless/headless_webview.h"
#include "host/headless/headless_window.h"

namespace rorer_edazuri::host::headless {

// One event as a page received it.
struct DeliveredEvent {
  std::string webview_label;
  std::string event;
  base::Json payload;
  std::string text;  // the payload's JSON text, as a page receives it
};

// A context menu the application asked for; a test chooses an item with choose().
struct HeadlessPopup {
  std::string window_label;
  std::vector<TrayMenuItem> items;
  std::optional<LogicalPosition> at;
  std::function<void(const std::string&)> on_choice;
};

class HeadlessBackend final : public Backend {
 public:
  HeadlessBackend() = default;
  ~HeadlessBackend() override;

  void attach(BackendSink& sink) override { sink_ = &sink; }
  void run(std::function<void()> on_ready) override;
  void post(std::function<void()> task) override;
  void quit() override;
  bool on_main_thread() const override;
  base::Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override;
  base::Result<std::shared_ptr<Webview>> create_webview(const std::string& window_label, const WebviewConfig& config) override;
  base::Result<std::shared_ptr<Tray>> create_tray(TrayConfig config) override;
  DialogService& dialogs() override { return dialogs_; }
  ClipboardService& clipboard() override { return clipboard_; }
  NotificationService& notifications() override { return notifications_; }
  SystemOpener& opener() override { return opener_; }
  base::Status popup_menu(const std::string& window_label, std::vector<TrayMenuItem> items,
                          std::optional<LogicalPosition> at, std::function<void(const std::string&)> on_choice) override;
  void clear_profile_data(const std::string& data_dir, std::function<void(base::Status)> done) override;

  // Profiles: every folder cleared so far, in order; a test scripts the engine's answer (nothing:
  // it never answers). Unscripted, clearing succeeds.
  using ClearScript = std::function<std::optional<base::Status>(const std::string& data_dir)>;
  void script_profile_clearing(ClearScript script);
  std::vector<std::string> cleared_profiles() const;
  // The print dialog as a test double sees it: called on the loop with the view's label once the
  // dialog runs (after its opening was reported).
  void replace_print_dialog(std::function<void(const std::string& webview_label)> dialog);
  void run_print_dialog(const std::string& webview_label);
  // A page of the webview asks for capture devices or about a permission's state, on the loop as
  // the engine asks. The request's answer (a question nobody takes is denied); the query's state,
  // or nothing when the engine's own handling applies.
  std::future<bool> request_media_access(MediaAccessRequest request);
  std::future<std::optional<PermissionState>> query_permission(PermissionQuery query);

  // What tests read and inject.
  std::vector<std::shared_ptr<HeadlessTray>> trays() const;
  std::vector<HeadlessPopup> popups() const;
  // A page of `webview_label` starts a download of a file the server announced as `size` bytes
  // long (or not); the application's handler hears of it on the loop.
  std::shared_ptr<HeadlessDownload> start_download(const std::string& webview_label, const std::string& url,
                                                   const std::string& suggested_name,
                                                   std::optional<std::uint64_t> size = std::nullopt);
  // Chooses `item_id` in the latest context menu, on the loop as a click would.
  void choose_popup_item(const std::string& item_id);
  BackendSink& sink() { return *sink_; }
  ScriptedDialogs& scripted_dialogs() { return dialogs_; }
  MemoryClipboard& memory_clipboard() { return clipboard_; }
  RecordingNotifications& recorded_notifications() { return notifications_; }
  RecordingOpener& recorded_opener() { return opener_; }
  std::shared_ptr<HeadlessWindow> window(const std::string& label) const;
  std::shared_ptr<HeadlessWebview> webview(const std::string& label) const;
  std::shared_ptr<HeadlessTray> tray() const;
  std::vector<DeliveredEvent> delivered_events() const;
  // Waits until `predicate` holds for the events delivered so far, or `limit` passes.
  bool wait_for_events(const std::function<bool(const std::vector<DeliveredEvent>&)>& predicate,
                       std::chrono::milliseconds limit) const;

  // Called by the records.
  void record_event(DeliveredEvent event);
  void window_closing(const std::string& label);
  void webview_closed(const Webview& view);
  // A window event delivered on the loop, as the toolkit reports changes of a window's state.
  void window_event_later(const std::string& label, WindowEvent::Kind kind);

 private:
  BackendSink* sink_ = nullptr;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  std::optional<std::thread::id> main_thread_;
  std::map<std::string, std::shared_ptr<HeadlessWindow>> windows_;
  std::map<std::string, std::shared_ptr<HeadlessWebview>> webviews_;
  std::shared_ptr<HeadlessTray> tray_;
  std::vector<std::shared_ptr<HeadlessTray>> trays_;
  std::vector<HeadlessPopup> popups_;
  std::vector<DeliveredEvent> events_;
  ClearScript clear_script_;
  std::vector<std::string> cleared_profiles_;
  std::function<void(const std::string&)> print_dialog_;
  ScriptedDialogs dialogs_;
  MemoryClipboard clipboard_;
  RecordingNotifications notifications_;
  RecordingOpener opener_;
};

}  // namespace rorer_edazuri::host::headless
