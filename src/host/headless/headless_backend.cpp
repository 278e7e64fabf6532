#include "host/headless/headless_backend.h"

#include <fmt/format.h>

#include <cstddef>
#include <utility>

#include "base/panic.h"
#include "host/app.h"

namespace rorer_edazuri::host::headless {

// ---- windows ----

HeadlessWindow::HeadlessWindow(HeadlessBackend& backend, const WindowConfig& config)
    : backend_(backend), label_(config.label), visible_(config.visible), resizable_(config.resizable),
      decorated_(config.decorations), title_(config.title), size_(config.size), icon_(config.icon) {}

void HeadlessWindow::report_state_change() { backend_.window_event_later(label_, WindowEvent::Kind::resized); }

MonitorInfo headless_monitor() { return MonitorInfo{"headless-0", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0}; }

base::Status HeadlessWindow::set_decorations(bool decorated) {
  std::lock_guard<std::mutex> lock(mutex_);
  decorated_ = decorated;
  return record(fmt::format("set_decorations {}", decorated));
}
bool HeadlessWindow::is_decorated() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return decorated_;
}
base::Status HeadlessWindow::set_fullscreen(bool fullscreen) {
  std::lock_guard<std::mutex> lock(mutex_);
  fullscreen_ = fullscreen;
  return record(fmt::format("set_fullscreen {}", fullscreen));
}
bool HeadlessWindow::is_fullscreen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fullscreen_;
}
std::optional<MonitorInfo> HeadlessWindow::current_monitor() const { return headless_monitor(); }
std::vector<MonitorInfo> HeadlessWindow::available_monitors() const { return {headless_monitor()}; }
base::Status HeadlessWindow::set_theme(std::optional<std::string> theme) {
  std::lock_guard<std::mutex> lock(mutex_);
  theme_ = theme;
  return record("set_theme " + theme.value_or("system"));
}
std::string HeadlessWindow::theme() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return theme_.value_or("light");
}
base::Status HeadlessWindow::start_resize_dragging(const std::string& direction) {
  std::lock_guard<std::mutex> lock(mutex_);
  return record("start_resize_dragging " + direction);
}

base::Status HeadlessWindow::record(std::string operation) {
  operations_.push_back(std::move(operation));
  return {};
}

base::Status HeadlessWindow::show() {
  std::lock_guard<std::mutex> lock(mutex_);
  visible_ = true;
  return record("show");
}
base::Status HeadlessWindow::hide() {
  std::lock_guard<std::mutex> lock(mutex_);
  visible_ = false;
  focused_ = false;
  return record("hide");
}
base::Status HeadlessWindow::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    operations_.push_back("close");
  }
  backend_.window_closing(label_);
  return {};
}
base::Status HeadlessWindow::destroy() {
  std::lock_guard<std::mutex> lock(mutex_);
  destroyed_ = true;
  visible_ = false;
  return record("destroy");
}
base::Status HeadlessWindow::set_focus() {
  std::lock_guard<std::mutex> lock(mutex_);
  focused_ = true;
  return record("set_focus");
}
base::Status HeadlessWindow::minimize() {
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    changed = !minimized_;
    minimized_ = true;
    (void)record("minimize");
  }
  if (changed) report_state_change();
  return {};
}
base::Status HeadlessWindow::unminimize() {
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    changed = minimized_;
    minimized_ = false;
    (void)record("unminimize");
  }
  if (changed) report_state_change();
  return {};
}
base::Status HeadlessWindow::maximize() {
  std::lock_guard<std::mutex> lock(mutex_);
  maximized_ = true;
  return record("maximize");
}
base::Status HeadlessWindow::unmaximize() {
  std::lock_guard<std::mutex> lock(mutex_);
  maximized_ = false;
  return record("unmaximize");
}
base::Status HeadlessWindow::toggle_maximize() {
  std::lock_guard<std::mutex> lock(mutex_);
  maximized_ = !maximized_;
  return record("toggle_maximize");
}
base::Status HeadlessWindow::center() {
  std::lock_guard<std::mutex> lock(mutex_);
  return record("center");
}
base::Status HeadlessWindow::set_title(const std::string& title) {
  std::lock_guard<std::mutex> lock(mutex_);
  title_ = title;
  return record("set_title " + title);
}
base::Status HeadlessWindow::set_resizable(bool resizable) {
  std::lock_guard<std::mutex> lock(mutex_);
  resizable_ = resizable;
  return record(fmt::format("set_resizable {}", resizable));
}
base::Status HeadlessWindow::set_size(LogicalSize size) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_ = size;
  return record(fmt::format("set_size {}x{}", size.width, size.height));
}
base::Status HeadlessWindow::set_position(LogicalPosition position) {
  std::lock_guard<std::mutex> lock(mutex_);
  position_ = position;
  return record(fmt::format("set_position {},{}", position.x, position.y));
}
base::Status HeadlessWindow::set_size_constraints(std::optional<LogicalSize> min, std::optional<LogicalSize> max) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto text = [](const std::optional<LogicalSize>& s) {
    return s ? fmt::format("{}x{}", s->width, s->height) : std::string("none");
  };
  return record(fmt::format("set_size_constraints {} {}", text(min), text(max)));
}
base::Status HeadlessWindow::request_user_attention() {
  std::lock_guard<std::mutex> lock(mutex_);
  return record("request_user_attention");
}
base::Status HeadlessWindow::start_dragging() {
  std::lock_guard<std::mutex> lock(mutex_);
  return record("start_dragging");
}
bool HeadlessWindow::is_visible() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return visible_;
}
bool HeadlessWindow::is_minimized() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return minimized_;
}
bool HeadlessWindow::is_maximized() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return maximized_;
}
bool HeadlessWindow::is_focused() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return focused_;
}
bool HeadlessWindow::is_resizable() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return resizable_;
}
std::string HeadlessWindow::title() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return title_;
}
LogicalSize HeadlessWindow::inner_size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return size_;
}
LogicalPosition HeadlessWindow::outer_position() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return position_;
}
std::vector<std::string> HeadlessWindow::operations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return operations_;
}
bool HeadlessWindow::destroyed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return destroyed_;
}

// ---- webviews ----

HeadlessWebview::HeadlessWebview(HeadlessBackend& backend, std::string window_label, const WebviewConfig& config)
    : backend_(backend), window_label_(std::move(window_label)), config_(config), url_(config.url),
      bounds_(config.bounds), visible_(config.visible) {}

base::Status HeadlessWebview::record(std::string operation) {
  if (closed_) return base::err(fmt::format("The webview {} is closed.", config_.label));
  operations_.push_back(std::move(operation));
  return {};
}

base::Status HeadlessWebview::navigate(const std::string& url) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto status = record("navigate " + url); !status) return status;
  }
  visit_later(url);
  return {};
}

void HeadlessWebview::visit_later(const std::string& url) {
  backend_.post([weak = weak_from_this(), url] {
    if (auto self = weak.lock(); self && !self->closed()) self->page_visits(url);
  });
}
std::string HeadlessWebview::url() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return url_;
}
base::Status HeadlessWebview::reload() {
  std::lock_guard<std::mutex> lock(mutex_);
  return record("reload");
}
base::Status HeadlessWebview::go_back() { return move_in_history(-1, "go_back"); }
base::Status HeadlessWebview::go_forward() { return move_in_history(1, "go_forward"); }

base::Status HeadlessWebview::move_in_history(int by, const char* operation) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto status = record(operation); !status) return status;
    const auto target = static_cast<std::ptrdiff_t>(current_entry_) + by;
    if (target < 0 || target >= static_cast<std::ptrdiff_t>(entries_.size())) return {};
    current_entry_ = static_cast<std::size_t>(target);
    url_ = entries_[current_entry_];
  }
  if (config_.hooks.history) config_.hooks.history(*this);
  return {};
}

void HeadlessWebview::add_entry(const std::string& url) {
  if (!entries_.empty()) entries_.resize(current_entry_ + 1);
  entries_.push_back(url);
  current_entry_ = entries_.size() - 1;
}

HistoryFlags HeadlessWebview::history() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_ || entries_.empty()) return {};
  return history_flags(current_entry_, entries_.front(), entries_.size() - 1 - current_entry_);
}
void HeadlessWebview::eval(const std::string& script, std::function<void(base::Result<base::Json>)> done) {
  base::Status status;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    status = record("eval " + script);
  }
  base::Result<base::Json> answer = base::Json(nullptr);
  if (!status) {
    answer = std::move(status).take_error();
  } else {
    std::lock_guard<std::mutex> lock(mutex_);
    answer = realm_of("").evaluate(script);
  }
  if (done) done(std::move(answer));
}

ScriptRealm& HeadlessWebview::realm_of(const std::string& world) {
  auto& realm = realms_[world];
  if (!realm) {
    realm = std::make_unique<ScriptRealm>();
    // As in a browser, an init script that fails does not keep the next ones from running.
    for (const auto& script : config_.init_scripts) {
      if (script.world == world) (void)realm->evaluate(script.source);
    }
  }
  return *realm;
}
void HeadlessWebview::eval_in_world(const std::string& script, const std::string& world,
                                    std::function<void(base::Result<base::Json>)> done) {
  std::optional<base::Result<base::Json>> answer;
  ScriptPage page;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto status = record(fmt::format("eval_in_world {} {}", world, script)); !status) {
      answer = std::move(status).take_error();
    } else {
      world_scripts_.push_back(world + ": " + script);
      page = script_page_;
      if (!page) {
        // A script that throws answers null in a world, as in a real view.
        auto value = realm_of(world).evaluate(script);
        answer = value ? std::move(value) : base::Result<base::Json>(base::Json(nullptr));
      }
    }
  }
  if (page) {
    answer = page(script, world);
    if (!answer) {
      std::lock_guard<std::mutex> lock(mutex_);
      unanswered_.push_back(std::move(done));
      return;
    }
  }
  if (done) done(std::move(*answer));
}

void HeadlessWebview::script_page(ScriptPage page) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_page_ = std::move(page);
}

std::vector<std::string> HeadlessWebview::world_scripts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return world_scripts_;
}

bool HeadlessWebview::page_navigates(const std::string& url) {
  if (config_.hooks.navigation && !config_.hooks.navigation(url)) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    url_ = url;
    add_entry(url);
    realms_.clear();  // a new document: nothing of the last one's scripts is left
  }
  return true;
}

void HeadlessWebview::page_visits(const std::string& url) {
  if (!page_navigates(url)) return;
  page_loads(url, LoadEvent::started);
  page_loads(url, LoadEvent::finished);
}

void HeadlessWebview::page_changes_address(const std::string& url) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    url_ = url;
    add_entry(url);
  }
}

void HeadlessWebview::page_opens_window(const std::string& url) {
  if (config_.hooks.new_window) config_.hooks.new_window(url);
}

void HeadlessWebview::page_loads(const std::string& url, LoadEvent event) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    url_ = url;
  }
  if (config_.hooks.load) config_.hooks.load(*this, url, event);
}

void HeadlessWebview::page_titles(const std::string& title) {
  if (config_.hooks.title) config_.hooks.title(*this, title);
}

base::Status HeadlessWebview::set_bounds(const LogicalRect& bounds) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto status = record(fmt::format("set_bounds {},{} {}x{}", bounds.x, bounds.y, bounds.width, bounds.height));
  if (status) bounds_ = bounds;
  return status;
}
LogicalRect HeadlessWebview::bounds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bounds_;
}
base::Status HeadlessWebview::show() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto status = record("show");
  if (status) visible_ = true;
  return status;
}
base::Status HeadlessWebview::hide() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto status = record("hide");
  if (status) visible_ = false;
  return status;
}
bool HeadlessWebview::is_visible() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return visible_ && !closed_;
}
base::Status HeadlessWebview::set_focus() {
  std::lock_guard<std::mutex> lock(mutex_);
  return record("set_focus");
}
base::Status HeadlessWebview::set_zoom(double factor) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto status = record(fmt::format("set_zoom {}", factor));
  if (status) zoom_ = factor;
  return status;
}
double HeadlessWebview::zoom() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return zoom_;
}
base::Status HeadlessWebview::set_muted(bool muted) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto status = record(fmt::format("set_muted {}", muted));
  if (status) muted_ = muted;
  return status;
}
base::Status HeadlessWebview::revoke_microphone() {
  std::lock_guard<std::mutex> lock(mutex_);
  return record("revoke_microphone");
}
base::Status HeadlessWebview::close() {
  base::Status status;
  // A closed page answers nothing more: its pending callbacks go with it, released after the
  // lock (their owners may react to being dropped).
  decltype(unanswered_) unanswered;
  decltype(held_snapshots_) snapshots;
  decltype(held_prints_) prints;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    status = record("close");
    closed_ = true;
    unanswered.swap(unanswered_);
    snapshots.swap(held_snapshots_);
    prints.swap(held_prints_);
  }
  // The label is free before close() returns, as in the GTK back end.
  if (status) backend_.webview_closed(*this);
  return status;
}
base::Status HeadlessWebview::toggle_devtools() {
  std::lock_guard<std::mutex> lock(mutex_);
  return record("toggle_devtools");
}
void HeadlessWebview::deliver_event(const std::string& event, const EventPayload& payload) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // As in a real webview, only the app's own pages hear the shell's events.
    if (closed_ || !is_app_page_url(url_)) return;
  }
  backend_.record_event(DeliveredEvent{config_.label, event, payload.value, payload.text});
}
std::vector<std::string> HeadlessWebview::operations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return operations_;
}
bool HeadlessWebview::muted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return muted_;
}
bool HeadlessWebview::closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

// ---- downloads ----

base::Status HeadlessDownload::set_destination(const std::filesystem::path& path) {
  // As a real engine's handle does: the name is claimed, never taken from a file already there.
  if (auto claimed = claim_download_destination(path); !claimed) return claimed;
  std::lock_guard<std::mutex> lock(mutex_);
  destination_ = path;
  return {};
}
void HeadlessDownload::finish() { finish_at(destination()); }
void HeadlessDownload::finish_without_path() { finish_at(std::nullopt); }
void HeadlessDownload::cancel() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
  }
  fail("the download was cancelled");
}
void HeadlessDownload::on_finished(std::function<void(const std::filesystem::path&)> done) {
  std::lock_guard<std::mutex> lock(mutex_);
  end_.on_finished(std::move(done));
}
void HeadlessDownload::on_failed(std::function<void(const std::string&)> failed) {
  std::lock_guard<std::mutex> lock(mutex_);
  end_.on_failed(std::move(failed));
}
std::optional<std::filesystem::path> HeadlessDownload::destination() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return destination_;
}
bool HeadlessDownload::cancelled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}
void HeadlessDownload::finish_at(std::optional<std::filesystem::path> reported) {
  DownloadEnd end;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (end_.ended()) return;
    end = std::exchange(end_, DownloadEnd{});
    end_.finish({});  // marks this one ended
  }
  end.finish(reported.value_or(std::filesystem::path()));
}
void HeadlessDownload::fail(const std::string& error) {
  DownloadEnd end;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (end_.ended()) return;
    end = std::exchange(end_, DownloadEnd{});
    end_.fail({});
  }
  end.fail(error);
}

std::shared_ptr<HeadlessDownload> HeadlessBackend::start_download(const std::string& webview_label,
                                                                  const std::string& url,
                                                                  const std::string& suggested_name,
                                                                  std::optional<std::uint64_t> size) {
  auto download = std::make_shared<HeadlessDownload>(webview_label, url, suggested_name, size);
  post([this, download] {
    if (sink_) sink_->on_download(download);
  });
  return download;
}

// ---- tray ----

base::Status HeadlessTray::set_item_text(const std::string& id, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& item : config_.items) {
    if (item.id == id) {
      item.text = text;
      return {};
    }
  }
  return base::err(fmt::format("The tray menu has no item {}.", id));
}
base::Status HeadlessTray::set_item_enabled(const std::string& id, bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& item : config_.items) {
    if (item.id == id) {
      item.enabled = enabled;
      return {};
    }
  }
  return base::err(fmt::format("The tray menu has no item {}.", id));
}
base::Status HeadlessTray::set_tooltip(const std::string& tooltip) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_.tooltip = tooltip;
  return {};
}
base::Status HeadlessTray::set_visible(bool visible) {
  std::lock_guard<std::mutex> lock(mutex_);
  visible_ = visible;
  return {};
}
base::Status HeadlessTray::set_icon(const std::optional<RgbaImage>& icon) {
  std::lock_guard<std::mutex> lock(mutex_);
  icon_ = icon;
  return {};
}
base::Status HeadlessTray::set_title(const std::optional<std::string>& title) {
  std::lock_guard<std::mutex> lock(mutex_);
  title_ = title;
  return {};
}
base::Status HeadlessTray::set_menu(std::vector<TrayMenuItem> items) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_.items = std::move(items);
  return {};
}
std::optional<RgbaImage> HeadlessTray::icon() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return icon_;
}
std::optional<std::string> HeadlessTray::title() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return title_;
}
TrayConfig HeadlessTray::config() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_;
}
bool HeadlessTray::visible() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return visible_;
}

// ---- services ----

void ScriptedDialogs::answer_message(bool ok) {
  std::lock_guard<std::mutex> lock(mutex_);
  message_answers_.push_back(ok);
}
void ScriptedDialogs::answer_pick(std::vector<std::filesystem::path> paths) {
  answer_pick_outcome(PickOutcome::chosen(std::move(paths)));
}
void ScriptedDialogs::answer_pick_outcome(PickOutcome outcome) {
  std::lock_guard<std::mutex> lock(mutex_);
  pick_answers_.push_back(std::move(outcome));
}
bool ScriptedDialogs::message(const MessageDialog& dialog) {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.push_back(dialog);
  if (message_answers_.empty()) return false;
  bool answer = message_answers_.front();
  message_answers_.pop_front();
  return answer;
}
PickOutcome ScriptedDialogs::pick(const FileDialog& dialog) {
  std::lock_guard<std::mutex> lock(mutex_);
  pickers_.push_back(dialog);
  if (pick_answers_.empty()) return PickOutcome::cancelled_by_user();
  auto answer = std::move(pick_answers_.front());
  pick_answers_.pop_front();
  return answer;
}
std::vector<MessageDialog> ScriptedDialogs::messages_shown() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}
std::vector<FileDialog> ScriptedDialogs::pickers_shown() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pickers_;
}

base::Status MemoryClipboard::write_text(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  text_ = text;
  png_.reset();
  files_.clear();
  return {};
}
base::Result<std::optional<std::string>> MemoryClipboard::read_text() {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}
base::Result<std::optional<std::string>> MemoryClipboard::read_png() {
  std::lock_guard<std::mutex> lock(mutex_);
  return png_;
}
base::Result<std::vector<std::filesystem::path>> MemoryClipboard::read_files() {
  std::lock_guard<std::mutex> lock(mutex_);
  return files_;
}
void MemoryClipboard::put_png(std::string png) {
  std::lock_guard<std::mutex> lock(mutex_);
  text_.reset();
  files_.clear();
  png_ = std::move(png);
}
void MemoryClipboard::put_files(std::vector<std::filesystem::path> files) {
  std::lock_guard<std::mutex> lock(mutex_);
  text_.reset();
  png_.reset();
  files_ = std::move(files);
}

base::Status RecordingNotifications::notify(const std::string& title, const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  shown_.emplace_back(title, body);
  return {};
}
std::vector<std::pair<std::string, std::string>> RecordingNotifications::shown() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shown_;
}

base::Status RecordingOpener::open_url(const std::string& url) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back("url " + url);
  return {};
}
base::Status RecordingOpener::open_path(const std::filesystem::path& path, const std::optional<std::string>& with) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back("path " + path.string() + (with ? " with " + *with : std::string()));
  return {};
}
base::Status RecordingOpener::reveal(const std::filesystem::path& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back("reveal " + path.string());
  return {};
}
std::vector<std::string> RecordingOpener::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// ---- the loop ----

HeadlessBackend::~HeadlessBackend() = default;

void HeadlessBackend::run(std::function<void()> on_ready) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    main_thread_ = std::this_thread::get_id();
    quit_ = false;
  }
  if (on_ready) base::run_guarded(on_ready);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return quit_ || !queue_.empty(); });
    if (quit_) break;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    base::run_guarded(task);
    lock.lock();
  }
  main_thread_.reset();
  // Tasks posted after quit are dropped with the loop, as a closed window drops its messages.
  queue_.clear();
}

void HeadlessBackend::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(task));
  }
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
    auto prevented = std::make_shared<bool>(false);
    WindowEvent request{WindowEvent::Kind::close_requested, label, [prevented] { *prevented = true; }};
    if (sink_) sink_->on_window_event(request);
    if (*prevented) return;
    auto target = window(label);
    if (!target || target->destroyed()) return;
    (void)target->destroy();
    WindowEvent destroyed{WindowEvent::Kind::destroyed, label, {}};
    if (sink_) sink_->on_window_event(destroyed);
  });
}

}  // namespace rorer_edazuri::host::headless
