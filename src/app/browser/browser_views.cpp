#include "app/browser/browser_views.h"

#include <system_error>
#include <utility>

#include "base/log.h"

namespace rorer_edazuri {

namespace browser_webview {

namespace {
constexpr std::string_view kLog = "rorer_edazuri::browser_webview";

bool is_tab_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
}  // namespace

ViewStateWatch::Seen ViewStateWatch::read() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return Seen{state_, version_, closed_};
}

ViewStateWatch::Wait ViewStateWatch::wait_past(std::uint64_t seen, std::optional<std::chrono::milliseconds> limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  auto moved = [&] { return closed_ || version_ != seen; };
  if (limit) {
    if (!changed_.wait_for(lock, *limit, moved)) return Wait::timed_out;
  } else {
    ++resting_;
    changed_.wait(lock, moved);
    --resting_;
  }
  return closed_ ? Wait::closed : Wait::changed;
}

std::size_t ViewStateWatch::resting_receivers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return resting_;
}

void ViewStateWatch::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

LocalPageRecord::LocalPageRecord(base::UrlOrigin origin, std::unique_ptr<ViewProxyListener> proxy,
                                 std::filesystem::path profile_dir)
    : origin(std::move(origin)), proxy_address(proxy ? proxy->address() : std::string()), proxy(std::move(proxy)),
      profile_dir(std::move(profile_dir)) {}

LocalPageRecord::~LocalPageRecord() {
  proxy.reset();  // the listener stops first, so nothing writes into the folder any more
  if (profile_dir.empty()) return;
  std::error_code error;
  std::filesystem::remove_all(profile_dir, error);
  if (error) log::warn(kLog, "The private profile folder {} could not be removed: {}", profile_dir.string(), error.message());
}

}  // namespace browser_webview

BrowserViews::~BrowserViews() { stop_watcher(); }

void BrowserViews::stop_watcher() {
  view_state.close();
  if (watcher.joinable()) watcher.join();
}

namespace browser_webview {

bool is_tab_id(std::string_view tab_id) {
  if (tab_id.empty() || tab_id.size() > kMaxTabIdLength) return false;
  for (char c : tab_id) {
    if (!is_tab_id_char(c)) return false;
  }
  return true;
}

base::Result<std::string> browser_view_label(std::string_view tab_id) {
  if (!is_tab_id(tab_id)) return base::err(std::string(kInvalidTabId));
  return std::string(kLabelPrefix) + std::string(tab_id);
}

base::Result<std::shared_ptr<host::Webview>> browser_view_by_tab(host::AppHandle& app, std::string_view tab_id) {
  auto label = browser_view_label(tab_id);
  if (!label) return std::move(label).take_error();
  auto view = app.get_webview(*label);
  if (!view) return base::err(std::string(kNoSuchTab));
  return view;
}

std::optional<std::string> tab_id_of_label(std::string_view label) {
  if (!label.starts_with(kLabelPrefix)) return std::nullopt;
  return std::string(label.substr(kLabelPrefix.size()));
}

std::vector<std::shared_ptr<host::Webview>> list_browser_webviews(host::AppHandle& app) {
  std::vector<std::shared_ptr<host::Webview>> views;
  for (const auto& label : app.webview_labels()) {
    if (!tab_id_of_label(label)) continue;
    if (auto view = app.get_webview(label)) views.push_back(std::move(view));
  }
  return views;
}

base::Result<ViewBounds> parse_view_bounds(const base::Json& value) { return host::ArgReader<ViewBounds>::read(value); }

void set_active_browser_view(BrowserViews& views, std::optional<std::string> tab_id) {
  if (views.shown_tab == tab_id) return;
  views.shown_tab = std::move(tab_id);
  const bool shown = views.shown_tab.has_value();
  views.view_state.update([shown](BrowserViewState& state) {
    state.tab_shown = shown;
    ++state.shown_changes;
    return true;
  });
}

void sync_main_window_visibility(host::AppHandle& app) {
  auto views = app.try_state<BrowserViews>();
  if (!views) return;
  auto window = app.get_window("main");
  if (!window) return;
  // The window interface answers every question; a window that is gone reads as not visible.
  const bool visible = window->is_visible() && !window->is_minimized();
  views->view_state.update([visible](BrowserViewState& state) {
    if (state.main_window_visible == visible) return false;
    state.main_window_visible = visible;
    return true;
  });
}

base::Status forget_browser_view(host::AppHandle& app, host::Webview& view) {
  auto closed = view.close();
  if (auto tab_id = tab_id_of_label(view.label())) {
    if (auto views = app.try_state<BrowserViews>()) {
      std::unique_ptr<LocalPageRecord> record;
      std::lock_guard<std::mutex> lock(views->mutex);
      if (auto it = views->local_pages.find(*tab_id); it != views->local_pages.end()) {
        record = std::move(it->second);
        views->local_pages.erase(it);
      }
      record.reset();  // discarded while the mutex is held, as any replacement of the record is
    }
  }
  return closed;
}

}  // namespace browser_webview
}  // namespace rorer_edazuri
