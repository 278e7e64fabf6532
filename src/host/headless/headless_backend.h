#pragma once
// The headless back end: no toolkit, no screen. Windows and webviews are records that remember
// their state and every operation asked of them; events delivered to pages, notifications, opened
// URLs and clipboard writes are captured; dialogs are answered from a script. The event loop is a
// plain task queue on the thread that calls run(). Tests drive it through HeadlessDriver
// (test_driver.h); the application code under test cannot tell it from the GTK back end.

#include <condition_variable>
#include <deque>
#include <future>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/backend.h"
#include "host/headless/script_realm.h"

namespace rorer_edazuri::host::headless {

// One event as a page received it.
struct DeliveredEvent {
  std::string webview_label;
  std::string event;
  base::Json payload;
  std::string text;  // the payload's JSON text, as a page receives it
};

class HeadlessBackend;

class HeadlessWindow final : public Window {
 public:
  HeadlessWindow(HeadlessBackend& backend, const WindowConfig& config);
  std::string label() const override { return label_; }
  base::Status show() override;
  base::Status hide() override;
  base::Status close() override;
  base::Status destroy() override;
  base::Status set_focus() override;
  base::Status minimize() override;
  base::Status unminimize() override;
  base::Status maximize() override;
  base::Status unmaximize() override;
  base::Status toggle_maximize() override;
  base::Status center() override;
  base::Status set_title(const std::string& title) override;
  base::Status set_resizable(bool resizable) override;
  base::Status set_size(LogicalSize size) override;
  base::Status set_position(LogicalPosition position) override;
  base::Status set_size_constraints(std::optional<LogicalSize> min, std::optional<LogicalSize> max) override;
  base::Status request_user_attention() override;
  base::Status start_dragging() override;
  bool is_visible() const override;
  bool is_minimized() const override;
  bool is_maximized() const override;
  bool is_focused() const override;
  bool is_resizable() const override;
  std::string title() const override;
  LogicalSize inner_size() const override;
  LogicalPosition outer_position() const override;
  double scale_factor() const override { return 1.0; }
  base::Status set_decorations(bool decorated) override;
  bool is_decorated() const override;
  base::Status set_fullscreen(bool fullscreen) override;
  bool is_fullscreen() const override;
  std::optional<MonitorInfo> current_monitor() const override;
  std::vector<MonitorInfo> available_monitors() const override;
  base::Status set_theme(std::optional<std::string> theme) override;
  std::string theme() const override;
  base::Status start_resize_dragging(const std::string& direction) override;

  // Every operation asked of the window, in order ("show", "set_size 800x600", ...).
  std::vector<std::string> operations() const;
  bool destroyed() const;
  // The icon it was created with.
  const std::optional<RgbaImage>& icon() const { return icon_; }

 private:
  base::Status record(std::string operation);
  // Minimising and restoring reach the window-event handler as a resize, as on the desktop.
  void report_state_change();
  HeadlessBackend& backend_;
  std::string label_;
  mutable std::mutex mutex_;
  std::vector<std::string> operations_;
  bool visible_, minimized_ = false, maximized_ = false, focused_ = false, resizable_, destroyed_ = false;
  bool decorated_, fullscreen_ = false;
  std::optional<std::string> theme_;
  std::string title_;
  LogicalSize size_;
  LogicalPosition position_;
  const std::optional<RgbaImage> icon_;
};

class HeadlessWebview final : public Webview, public std::enable_shared_from_this<HeadlessWebview> {
 public:
  HeadlessWebview(HeadlessBackend& backend, std::string window_label, const WebviewConfig& config);
  std::string label() const override { return config_.label; }
  std::string window_label() const override { return window_label_; }
  base::Status navigate(const std::string& url) override;
  std::string url() const override;
  base::Status reload() override;
  base::Status go_back() override;
  base::Status go_forward() override;
  HistoryFlags history() const override;
  void eval(const std::string& script, std::function<void(base::Result<base::Json>)> done) override;
  void eval_in_world(const std::string& script, const std::string& world,
                     std::function<void(base::Result<base::Json>)> done) override;
  base::Status set_bounds(const LogicalRect& bounds) override;
  LogicalRect bounds() const override;
  base::Status show() override;
  base::Status hide() override;
  bool is_visible() const override;
  base::Status set_focus() override;
  base::Status set_zoom(double factor) override;
  double zoom() const override;
  base::Status set_muted(bool muted) override;
  base::Status revoke_microphone() override;
  base::Status close() override;
  base::Status toggle_devtools() override;
  void deliver_event(const std::string& event, const EventPayload& payload) override;
  void snapshot(std::optional<LogicalRect> clip, std::function<void(base::Result<std::string>)> done) override;
  void print(std::function<void(base::Status)> opened) override;

  const WebviewConfig& config() const { return config_; }
  std::vector<std::string> operations() const;
  bool muted() const;
  bool closed() const;

  // The page's side of scripts run in a world, scripted by a test: the answer for a script, or
  // nothing for a page that never answers (the callback is kept and never called). Without a
  // script page, each world runs in a script realm of its own: a document's realm is made when a
  // script first runs there, and the view's init scripts of that world run in it first. A new
  // document (a navigation that went on) starts with fresh realms.
  using ScriptPage = std::function<std::optional<base::Result<base::Json>>(const std::string& script,
                                                                           const std::string& world)>;
  void script_page(ScriptPage page);
  // The engine's side of snapshots and the print dialog, scripted by a test: the answer, or
  // nothing for an engine that never answers (the callback is held until answer_held_* or the
  // view closes). Unscripted, a snapshot is a white PNG of the clip's size (the view's size
  // without one) and the print dialog opens. Answers reach the callbacks on the loop.
  using SnapshotScript = std::function<std::optional<base::Result<std::string>>(const std::optional<LogicalRect>& clip)>;
  using PrintScript = std::function<std::optional<base::Status>()>;
  void script_snapshot(SnapshotScript script);
  void script_print(PrintScript script);
  void answer_held_snapshots(const base::Result<std::string>& answer);
  void answer_held_prints(const base::Status& answer);

  // Scripts run in worlds so far, as "<world>: <script>".
  std::vector<std::string> world_scripts() const;
  // The page as a test drives it, each on the caller's thread (tests call them on the loop): a
  // navigation that the view's hook may refuse (true: it went on, and the view now shows `url`),
  // a whole visit (that navigation, then the load's start and finish), an address change without
  // a load (history.pushState), a new-window request, a load step and a title change. navigate()
  // and a new view's first address visit on the loop, as a real view loads.
  bool page_navigates(const std::string& url);
  void page_visits(const std::string& url);
  void page_changes_address(const std::string& url);
  void page_opens_window(const std::string& url);
  void page_loads(const std::string& url, LoadEvent event);
  void page_titles(const std::string& title);

  // Visits `url` on the loop (navigate() and a view's first address).
  void visit_later(const std::string& url);

 private:
  base::Status record(std::string operation);
  // Adds `url` after the current history entry (the caller holds mutex_).
  void add_entry(const std::string& url);
  // Moves `by` entries through the history, as Back and Forward do, and tells the history hook
  // (a visit's own load tells the view's owner of its new entry).
  base::Status move_in_history(int by, const char* operation);
  // The current document's realm of `world` ("" for the page's own); the caller holds mutex_.
  ScriptRealm& realm_of(const std::string& world);
  HeadlessBackend& backend_;
  std::string window_label_;
  WebviewConfig config_;
  mutable std::mutex mutex_;
  std::vector<std::string> operations_;
  std::string url_;
  // The view's history as an engine keeps it: every document visited and every pushed address,
  // the current one at `current_entry_`; a new one drops those after the current.
  std::vector<std::string> entries_;
  std::size_t current_entry_ = 0;
  LogicalRect bounds_;
  bool visible_;
  double zoom_ = 1.0;
  bool muted_ = false;
  bool closed_ = false;
  std::map<std::string, std::unique_ptr<ScriptRealm>> realms_;  // by world; "" is the page's own
  ScriptPage script_page_;
  std::vector<std::string> world_scripts_;
  std::vector<std::function<void(base::Result<base::Json>)>> unanswered_;
  SnapshotScript snapshot_script_;
  PrintScript print_script_;
  std::vector<std::function<void(base::Result<std::string>)>> held_snapshots_;
  std::vector<std::function<void(base::Status)>> held_prints_;
};

// A download as a test drives it: it records where the application put it or whether it was
// cancelled, and the test ends it.
class HeadlessDownload final : public Download {
 public:
  HeadlessDownload(std::string label, std::string url, std::string suggested, std::optional<std::uint64_t> size)
      : label_(std::move(label)), url_(std::move(url)), suggested_(std::move(suggested)), size_(size) {}
  std::string url() const override { return url_; }
  std::string webview_label() const override { return label_; }
  std::string suggested_name() const override { return suggested_; }
  std::optional<std::uint64_t> expected_size() const override { return size_; }
  base::Status set_destination(const std::filesystem::path& path) override;
  void cancel() override;
  void on_finished(std::function<void(const std::filesystem::path&)> done) override;
  void on_failed(std::function<void(const std::string&)> failed) override;

  std::optional<std::filesystem::path> destination() const;
  bool cancelled() const;
  // The test ends it (call on the loop, as the toolkit reports it there): complete at its
  // destination, complete with no path reported, or failed.
  void finish();
  void finish_without_path();
  void fail(const std::string& error);

 private:
  std::string label_, url_, suggested_;
  std::optional<std::uint64_t> size_;
  mutable std::mutex mutex_;
  void finish_at(std::optional<std::filesystem::path> reported);

  std::optional<std::filesystem::path> destination_;
  bool cancelled_ = false;
  DownloadEnd end_;
};

class HeadlessTray final : public Tray {
 public:
  explicit HeadlessTray(TrayConfig config) : config_(std::move(config)), icon_(config_.icon) {}
  base::Status set_item_text(const std::string& id, const std::string& text) override;
  base::Status set_item_enabled(const std::string& id, bool enabled) override;
  base::Status set_tooltip(const std::string& tooltip) override;
  base::Status set_visible(bool visible) override;
  base::Status set_icon(const std::optional<RgbaImage>& icon) override;
  base::Status set_title(const std::optional<std::string>& title) override;
  base::Status set_menu(std::vector<TrayMenuItem> items) override;
  TrayConfig config() const;
  bool visible() const;
  std::optional<RgbaImage> icon() const;
  std::optional<std::string> title() const;

 private:
  mutable std::mutex mutex_;
  TrayConfig config_;
  bool visible_ = true;
  std::optional<RgbaImage> icon_;
  std::optional<std::string> title_;
};

// A context menu the application asked for; a test chooses an item with choose().
struct HeadlessPopup {
  std::string window_label;
  std::vector<TrayMenuItem> items;
  std::optional<LogicalPosition> at;
  std::function<void(const std::string&)> on_choice;
};

// Dialogs answered from a script: each dialog takes the next scripted answer of its kind; with none
// left, it is cancelled. Every dialog shown is recorded.
class ScriptedDialogs final : public DialogService {
 public:
  void answer_message(bool ok);
  // Chosen paths; none is a cancel.
  void answer_pick(std::vector<std::filesystem::path> paths);
  void answer_pick_outcome(PickOutcome outcome);
  bool message(const MessageDialog& dialog) override;
  PickOutcome pick(const FileDialog& dialog) override;
  std::vector<MessageDialog> messages_shown() const;
  std::vector<FileDialog> pickers_shown() const;

 private:
  mutable std::mutex mutex_;
  std::deque<bool> message_answers_;
  std::deque<PickOutcome> pick_answers_;
  std::vector<MessageDialog> messages_;
  std::vector<FileDialog> pickers_;
};

class MemoryClipboard final : public ClipboardService {
 public:
  base::Status write_text(const std::string& text) override;
  base::Result<std::optional<std::string>> read_text() override;
  base::Result<std::optional<std::string>> read_png() override;
  base::Result<std::vector<std::filesystem::path>> read_files() override;
  void put_png(std::string png);
  void put_files(std::vector<std::filesystem::path> files);

 private:
  std::mutex mutex_;
  std::optional<std::string> text_, png_;
  std::vector<std::filesystem::path> files_;
};

class RecordingNotifications final : public NotificationService {
 public:
  base::Status notify(const std::string& title, const std::string& body) override;
  std::vector<std::pair<std::string, std::string>> shown() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> shown_;
};

class RecordingOpener final : public SystemOpener {
 public:
  base::Status open_url(const std::string& url) override;
  base::Status open_path(const std::filesystem::path& path, const std::optional<std::string>& with) override;
  base::Status reveal(const std::filesystem::path& path) override;
  // "url <u>", "path <p>" or "path <p> with <program>", "reveal <p>", in order.
  std::vector<std::string> requests() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

// The one display of the headless desktop: 1920 x 1080 with a 40-pixel panel at the bottom.
MonitorInfo headless_monitor();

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
