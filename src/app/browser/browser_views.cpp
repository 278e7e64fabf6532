/*
 * Keeps the browser tabs' shared record behind one mutex, and a versioned view state on which a
 * watcher can sleep until something changes. A view's arrival and a tab's close meet through
 * arrival numbers, so a view asked for before the close is turned away whichever finishes first.
 * Operations that take a local page record out of the map hand it to the caller, because
 * destroying it stops a listener and deletes a folder, too slow for work under the lock. The free
 * functions at the end translate between tab ids, webview labels and webviews.
 */
#include "app/browser/browser_views.h"

#include <algorithm>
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

// A change made between the caller's read and this call is not lost: the condition is tested
// before sleeping, so a stale `seen` returns at once. With `seen` 4 and the version already 5, the
// answer is `changed` without a wait.
ViewStateWatch::Wait ViewStateWatch::wait_past(std::uint64_t seen, std::optional<std::chrono::milliseconds> limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  auto moved = [&] { return closed_ || version_ != seen; };
  if (limit) {
    // The result is the condition itself, not the clock: a change that lands just as the limit
    // passes still counts as a change.
    if (!changed_.wait_for(lock, *limit, moved)) return Wait::timed_out;
  } else {
    // Counted under the mutex that the wait releases only when it really sleeps, so an onlooker
    // never counts a receiver that returned at once.
    ++resting_;
    changed_.wait(lock, moved);
    --resting_;
  }
  // Closing wins over a change that came with it, so a receiver told `closed` can end its loop.
  return closed_ ? Wait::closed : Wait::changed;
}

std::size_t ViewStateWatch::resting_receivers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return resting_;
}

// Nothing reopens the watch: later waits return `closed` at once, and closing twice does no harm.
void ViewStateWatch::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

// Members are initialised in the order the struct declares them, so the address is read from the
// `proxy` parameter before that parameter is moved from. Declaring the `proxy` member ahead of
// `proxy_address` would leave the address empty.
LocalPageRecord::LocalPageRecord(base::UrlOrigin origin, std::unique_ptr<ViewProxyListener> proxy,
                                 std::filesystem::path profile_dir)
    : origin(std::move(origin)), proxy_address(proxy ? proxy->address() : std::string()), proxy(std::move(proxy)),
      profile_dir(std::move(profile_dir)) {}

LocalPageRecord::~LocalPageRecord() {
  proxy.reset();  // the listener stops first, so nothing writes into the folder any more
  if (profile_dir.empty()) return;
  std::error_code error;
  // The error-code form reports a failed removal instead of throwing filesystem_error, which would
  // end the program if it left a destructor.
  std::filesystem::remove_all(profile_dir, error);
  if (error) log::warn(kLog, "The private profile folder {} could not be removed: {}", profile_dir.string(), error.message());
}

}  // namespace browser_webview

BrowserViews::~BrowserViews() { stop_watcher(); }

void BrowserViews::stop_watcher() {
  // Closing has to come before the join: a watcher resting without a limit wakes only on a change
  // or a close, and the join would otherwise wait for it indefinitely.
  view_state.close();
  if (watcher_.joinable()) watcher_.join();
}

std::uint64_t BrowserViews::last_close_of(const std::string& tab_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = tab_closed_at_.find(tab_id);
  // 0 stands for a tab with no noted close, so any close stamped above 0 compares as later.
  return it == tab_closed_at_.end() ? 0 : it->second;
}

browser_webview::ViewArrival BrowserViews::view_arrived(const std::string& tab_id, std::uint64_t asked_at,
                                                       const host::LogicalRect& bounds,
                                                       std::unique_ptr<browser_webview::LocalPageRecord> local_page) {
  browser_webview::ViewArrival arrival;
  std::lock_guard<std::mutex> lock(mutex_);
  auto closed = tab_closed_at_.find(tab_id);
  // Strictly later: for a view asked for at 7, a close at 9 turns it away, while a close at 5
  // belongs to an earlier life of the tab. Equal numbers let the view in, which suits callers that
  // pass `last_close_of`.
  arrival.closed_meanwhile = closed != tab_closed_at_.end() && closed->second > asked_at;
  if (arrival.closed_meanwhile) {
    arrival.discarded = std::move(local_page);
    return arrival;
  }
  arrival.muted = muted_tabs_.contains(tab_id);
  auto& tab = tabs_[tab_id];
  // The old record leaves through the answer, so its destructor runs in the caller and not under
  // this lock. An arrival without a local page leaves a stored one in place.
  if (local_page) arrival.discarded = std::exchange(tab.local_page, std::move(local_page));
  tab.bounds = bounds;
  return arrival;
}

void BrowserViews::place_tab(const std::string& tab_id, const host::LogicalRect& bounds) {
  std::lock_guard<std::mutex> lock(mutex_);
  tabs_[tab_id].bounds = bounds;
}

std::optional<host::LogicalRect> BrowserViews::bounds_of(const std::string& tab_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = tabs_.find(tab_id);
  return it == tabs_.end() ? std::nullopt : it->second.bounds;
}

std::optional<std::string> BrowserViews::shown_tab() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shown_tab_;
}

void BrowserViews::set_shown_tab(std::optional<std::string> tab_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  set_shown_locked(std::move(tab_id));
}

void BrowserViews::stop_showing(const std::string& tab_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (shown_tab_ == tab_id) set_shown_locked(std::nullopt);
}

// The caller already holds `mutex_`, which is not recursive, so this must not lock it again. The
// view state's lock is taken inside it, never the other way round.
void BrowserViews::set_shown_locked(std::optional<std::string> tab_id) {
  if (shown_tab_ == tab_id) return;
  shown_tab_ = std::move(tab_id);
  const bool shown = shown_tab_.has_value();
  view_state.update([shown](browser_webview::BrowserViewState& state) {
    state.tab_shown = shown;
    // Going from one tab to another leaves `tab_shown` true; this counter is what tells receivers
    // that the shown tab changed.
    ++state.shown_changes;
    return true;
  });
}

browser_webview::TabRecord BrowserViews::close_tab(const std::string& tab_id, bool forget_grant, std::uint64_t arrival) {
  browser_webview::TabRecord closed;
  std::lock_guard<std::mutex> lock(mutex_);
  auto& closed_at = tab_closed_at_[tab_id];
  // Closes may be handled out of order: after one stamped 9, a late one stamped 7 leaves 9
  // standing. The close is noted even for a tab without a record, since its view may still be in
  // the making.
  closed_at = std::max(closed_at, arrival);
  if (auto it = tabs_.find(tab_id); it != tabs_.end()) {
    closed = std::move(it->second);
    tabs_.erase(it);
  }
  if (forget_grant) granted_origins_.erase(tab_id);
  if (shown_tab_ == tab_id) set_shown_locked(std::nullopt);
  return closed;
}

std::unique_ptr<browser_webview::LocalPageRecord> BrowserViews::drop_local_page(const std::string& tab_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = tabs_.find(tab_id);
  // The tab keeps its entry, with its address and rectangle; only the local page pointer becomes
  // null.
  return it == tabs_.end() ? nullptr : std::move(it->second.local_page);
}

std::optional<browser_webview::LocalPageInfo> BrowserViews::local_page_of(const std::string& tab_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = tabs_.find(tab_id);
  if (it == tabs_.end() || !it->second.local_page) return std::nullopt;
  const auto& page = *it->second.local_page;
  // Copied out because the record can be taken and destroyed by another thread as soon as the lock
  // is released.
  return browser_webview::LocalPageInfo{page.origin, page.proxy_address, page.profile_dir};
}

std::optional<base::UrlOrigin> BrowserViews::begin_navigation(const std::string& tab_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = tabs_.find(tab_id);
  if (it == tabs_.end()) return std::nullopt;
  // Reset before the local page is looked at, so it happens for public pages too. No answer means
  // either an unknown tab or one without a local page.
  it->second.loading = false;
  if (!it->second.local_page) return std::nullopt;
  return it->second.local_page->origin;
}

void BrowserViews::note_page_load(const std::string& tab_id, const std::string& url, bool started) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& tab = tabs_[tab_id];
  tab.last_url = url;
  // A report that is not a start leaves the mark alone, so it stays set after the page has
  // finished, until the next navigation or `forget_addresses`.
  if (started) tab.loading = true;
}

bool BrowserViews::is_loading(const std::string& tab_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = tabs_.find(tab_id);
  return it != tabs_.end() && it->second.loading;
}

std::string BrowserViews::last_url(const std::string& tab_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = tabs_.find(tab_id);
  return it == tabs_.end() ? std::string() : it->second.last_url;
}

bool BrowserViews::note_shown_address(const std::string& tab_id, const std::string& url) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The shown tab may have changed while its address was read: that address is dropped.
  if (shown_tab_ != tab_id) return false;
  auto& last = tabs_[tab_id].last_url;
  // An address already noted by `note_page_load` counts as known here, so the watcher does not
  // report it a second time.
  if (last == url) return false;
  last = url;
  return true;
}

void BrowserViews::grant(const std::string& tab_id, const base::UrlOrigin& origin) {
  std::lock_guard<std::mutex> lock(mutex_);
  granted_origins_.insert_or_assign(tab_id, origin);
}

void BrowserViews::forget_grant(const std::string& tab_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  granted_origins_.erase(tab_id);
}

std::optional<base::UrlOrigin> BrowserViews::granted_origin(const std::string& tab_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = granted_origins_.find(tab_id);
  if (it == granted_origins_.end()) return std::nullopt;
  return it->second;
}

void BrowserViews::set_muted(const std::string& tab_id, bool muted) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (muted) {
    muted_tabs_.insert(tab_id);
  } else {
    muted_tabs_.erase(tab_id);
  }
}

bool BrowserViews::is_muted(const std::string& tab_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return muted_tabs_.contains(tab_id);
}

bool BrowserViews::begin_capture(const std::string& tab_id, std::optional<host::LogicalRect>& last_bounds) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (shown_tab_ == tab_id) return false;
  // The insert is both the test and the claim, so of two captures racing for one tab only one gets
  // true. Each true needs a matching `end_capture`, or the tab can never be captured again.
  if (!capturing_tabs_.insert(tab_id).second) return false;
  auto it = tabs_.find(tab_id);
  last_bounds = it == tabs_.end() ? std::nullopt : it->second.bounds;
  return true;
}

browser_webview::CaptureEnd BrowserViews::end_capture(const std::string& tab_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  capturing_tabs_.erase(tab_id);
  browser_webview::CaptureEnd end;
  // Asked afresh at the end, because the tab may have been shown, moved or closed while the
  // capture ran. A closed tab answers not shown and no rectangle.
  end.shown = shown_tab_ == tab_id;
  if (auto it = tabs_.find(tab_id); it != tabs_.end()) end.bounds = it->second.bounds;
  return end;
}

std::set<std::string> BrowserViews::capturing_tabs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return capturing_tabs_;
}

std::map<std::string, std::unique_ptr<browser_webview::LocalPageRecord>> BrowserViews::revoke_local_pages() {
  std::map<std::string, std::unique_ptr<browser_webview::LocalPageRecord>> records;
  std::lock_guard<std::mutex> lock(mutex_);
  granted_origins_.clear();
  for (auto& [tab_id, tab] : tabs_) {
    // The tabs themselves stay open in the map; only those that had a local page appear in the
    // answer.
    if (tab.local_page) records.emplace(tab_id, std::move(tab.local_page));
  }
  return records;
}

void BrowserViews::forget_addresses() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [tab_id, tab] : tabs_) {
    tab.last_url.clear();
    tab.loading = false;
  }
  // Runs under the lock already held, so no reader sees the addresses cleared while a tab still
  // counts as shown.
  set_shown_locked(std::nullopt);
}

// The claim is separate from the thread, which is adopted later, so two callers cannot both start
// one in between. It is never given back, even after the watcher has stopped.
bool BrowserViews::claim_watcher() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (watcher_started_) return false;
  watcher_started_ = true;
  return true;
}

void BrowserViews::adopt_watcher(base::NamedThread thread) {
  std::lock_guard<std::mutex> lock(mutex_);
  watcher_ = std::move(thread);
}

bool BrowserViews::watcher_running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return watcher_.joinable();
}

namespace browser_webview {

bool is_tab_id(std::string_view tab_id) {
  // The length counts bytes: 64 pass, 65 do not.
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
  // The rest is not checked against `is_tab_id`: "vozev-browser-t1" gives "t1", and the bare
  // prefix gives an empty id rather than nothing.
  return std::string(label.substr(kLabelPrefix.size()));
}

std::vector<std::shared_ptr<host::Webview>> list_browser_webviews(host::AppHandle& app) {
  std::vector<std::shared_ptr<host::Webview>> views;
  for (const auto& label : app.webview_labels()) {
    if (!tab_id_of_label(label)) continue;
    // A view can go between the listing of labels and this look-up; its label is then skipped.
    if (auto view = app.get_webview(label)) views.push_back(std::move(view));
  }
  return views;
}

base::Result<ViewBounds> parse_view_bounds(const base::Json& value) { return host::ArgReader<ViewBounds>::read(value); }

void sync_main_window_visibility(host::AppHandle& app) {
  auto views = app.try_state<BrowserViews>();
  if (!views) return;
  auto window = app.get_window("main");
  if (!window) return;
  // The window interface answers every question; a window that is gone reads as not visible.
  const bool visible = window->is_visible() && !window->is_minimized();
  // The window was asked beforehand because this function runs under the view state's lock.
  // Answering false leaves the version as it was, so receivers sleep on.
  views->view_state.update([visible](BrowserViewState& state) {
    if (state.main_window_visible == visible) return false;
    state.main_window_visible = visible;
    return true;
  });
}

base::Status forget_browser_view(host::AppHandle& app, host::Webview& view) {
  // The view is closed before its proxy and folder are taken away, and the result is kept so that
  // a failed close still reaches the caller after the clean-up.
  auto closed = view.close();
  if (auto tab_id = tab_id_of_label(view.label())) {
    // Discarded here, after the record's lock: it stops the page's proxy and deletes its folder.
    if (auto views = app.try_state<BrowserViews>()) views->drop_local_page(*tab_id).reset();
  }
  return closed;
}

}  // namespace browser_webview
}  // namespace rorer_edazuri
