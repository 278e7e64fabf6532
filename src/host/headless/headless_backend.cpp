/*
 * Runs a desktop back end as one task queue: post() appends work from whichever thread calls it,
 * and run() takes it off in order on the thread that called it. Window events, close requests,
 * downloads and menu choices are turned into queued tasks, which reach the application through
 * sink_, so attach() has to come before the loop delivers them. One non-recursive mutex guards the
 * queue and the records, so it is released before a task, handler or sink is called. The condition
 * variable serves both the loop and the waiters in wait_for_events().
 */
#include "host/headless/headless_backend.h"

#include <fmt/format.h>

#include <utility>

#include "base/panic.h"

namespace rorer_edazuri::host::headless {

HeadlessBackend::~HeadlessBackend() = default;

void HeadlessBackend::run(std::function<void()> on_ready) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    main_thread_ = std::this_thread::get_id();
    // Cleared before on_ready runs, so a quit() made inside on_ready still ends the loop, while
    // one made before run() does not count.
    quit_ = false;
  }
  if (on_ready) base::run_guarded(on_ready);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return quit_ || !queue_.empty(); });
    // Quitting wins over waiting work: if three tasks are queued and the first calls quit(), the
    // other two never run.
    if (quit_) break;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    // The task runs unlocked because it may call post(), quit() or window(), which lock the same
    // mutex and would otherwise deadlock.
    lock.unlock();
    base::run_guarded(task);
    lock.lock();
  }
  // From here on_main_thread() answers false even on this thread, as it does before run() starts.
  main_thread_.reset();
  // Tasks posted after quit are dropped with the loop, as a closed window drops its messages.
  queue_.clear();
}

void HeadlessBackend::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(task));
  }
  // Wakes everyone, since the loop and wait_for_events() sleep on the same condition; waking just
  // one could pick a waiter that has no use for the task.
  changed_.notify_all();
}

void HeadlessBackend::quit() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
}

bool HeadlessBackend::on_main_thread() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return main_thread_ && *main_thread_ == std::this_thread::get_id();
}

base::Result<std::shared_ptr<Window>> HeadlessBackend::create_window(const WindowConfig& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A destroyed window stays in the map, where tests can still read it, until a new window takes
  // its label; only a live one blocks the label.
  if (windows_.count(config.label) && !windows_[config.label]->destroyed()) {
    return base::err(fmt::format("A window labelled {} already exists.", config.label));
  }
  auto window = std::make_shared<HeadlessWindow>(*this, config);
  windows_[config.label] = window;
  return std::shared_ptr<Window>(window);
}

base::Result<std::shared_ptr<Webview>> HeadlessBackend::create_webview(const std::string& window_label,
                                                                       const WebviewConfig& config) {
  auto webview = std::make_shared<HeadlessWebview>(*this, window_label, config);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto window = windows_.find(window_label);
    if (window == windows_.end() || window->second->destroyed()) {
      return base::err(fmt::format("There is no window labelled {}.", window_label));
    }
    webviews_[config.label] = webview;
  }
  // A view whose owner follows its pages loads its first one as a real view does.
  if (!config.url.empty() && (config.hooks.navigation || config.hooks.load)) webview->visit_later(config.url);
  return std::shared_ptr<Webview>(webview);
}

base::Result<std::shared_ptr<Tray>> HeadlessBackend::create_tray(TrayConfig config) {
  std::lock_guard<std::mutex> lock(mutex_);
  // tray_ is the latest tray and trays_ holds them all in order of creation, both sharing the same
  // object.
  tray_ = std::make_shared<HeadlessTray>(std::move(config));
  trays_.push_back(tray_);
  return std::shared_ptr<Tray>(tray_);
}

std::vector<std::shared_ptr<HeadlessTray>> HeadlessBackend::trays() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return trays_;
}

base::Status HeadlessBackend::popup_menu(const std::string& window_label, std::vector<TrayMenuItem> items,
                                         std::optional<LogicalPosition> at,
                                         std::function<void(const std::string&)> on_choice) {
  std::lock_guard<std::mutex> lock(mutex_);
  popups_.push_back(HeadlessPopup{window_label, std::move(items), at, std::move(on_choice)});
  return {};
}

std::vector<HeadlessPopup> HeadlessBackend::popups() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return popups_;
}

void HeadlessBackend::choose_popup_item(const std::string& item_id) {
  std::function<void(const std::string&)> on_choice;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (popups_.empty()) return;
    on_choice = popups_.back().on_choice;
  }
  // Posted after the lock is released, because post() takes it again. The popup stays recorded, so
  // choosing twice calls the same handler twice.
  if (on_choice) post([on_choice, item_id] { on_choice(item_id); });
}

std::shared_ptr<HeadlessWindow> HeadlessBackend::window(const std::string& label) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<HeadlessWebview> HeadlessBackend::webview(const std::string& label) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = webviews_.find(label);
  return it == webviews_.end() ? nullptr : it->second;
}

std::shared_ptr<HeadlessTray> HeadlessBackend::tray() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tray_;
}

std::vector<DeliveredEvent> HeadlessBackend::delivered_events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

bool HeadlessBackend::wait_for_events(const std::function<bool(const std::vector<DeliveredEvent>&)>& predicate,
                                      std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate runs with the mutex held, so it must look only at the events it is given;
  // calling back into a locking method here would deadlock. At the time limit the result is
  // whatever the predicate says then.
  return changed_.wait_for(lock, limit, [&] { return predicate(events_); });
}

void HeadlessBackend::record_event(DeliveredEvent event) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }
  changed_.notify_all();
}

void HeadlessBackend::window_event_later(const std::string& label, WindowEvent::Kind kind) {
  post([this, label, kind] {
    WindowEvent event{kind, label, {}};
    if (sink_) sink_->on_window_event(event);
  });
}

void HeadlessBackend::webview_closed(const Webview& view) {
  // The record stays readable by tests; the core forgets the label.
  if (sink_) sink_->on_webview_closed(view);
}

void HeadlessBackend::window_closing(const std::string& label) {
  // As a real toolkit does, the close request arrives as an event on the loop; the handlers may
  // keep the window open.
  post([this, label] {
    // Shared with the event's callback, which a handler may keep beyond this task. The flag is
    // read as soon as the sink returns, so preventing the close later has no effect.
    auto prevented = std::make_shared<bool>(false);
    WindowEvent request{WindowEvent::Kind::close_requested, label, [prevented] { *prevented = true; }};
    if (sink_) sink_->on_window_event(request);
    if (*prevented) return;
    auto target = window(label);
    // Two close requests may be queued for one window; the second still asks the handlers but
    // stops here, so the destroyed event is not sent twice.
    if (!target || target->destroyed()) return;
    (void)target->destroy();
    WindowEvent destroyed{WindowEvent::Kind::destroyed, label, {}};
    if (sink_) sink_->on_window_event(destroyed);
  });
}

std::shared_ptr<HeadlessDownload> HeadlessBackend::start_download(const std::string& webview_label,
                                                                  const std::string& url,
                                                                  const std::string& suggested_name,
                                                                  std::optional<std::uint64_t> size) {
  auto download = std::make_shared<HeadlessDownload>(webview_label, url, suggested_name, size);
  // The caller gets the handle at once, while the sink hears of the same object on a later turn of
  // the loop.
  post([this, download] {
    if (sink_) sink_->on_download(download);
  });
  return download;
}

}  // namespace rorer_edazuri::host::headless
