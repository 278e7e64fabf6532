#pragma once
// The in-app browser's registry. Every tab is a child webview of the main window labelled
// "vozev-browser-" + its tab id; the label is the only link between the two. BrowserViews keeps
// what the shell knows of the tabs behind its operations (the lock order is written at the class)
// and the watched view state (with a lock of its own) that the address watcher and the window
// handling follow.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/browser/browser_network.h"
#include "base/delayed_tasks.h"
#include "base/json.h"
#include "base/result.h"
#include "base/thread.h"
#include "base/url.h"
#include "host/app_handle.h"
#include "host/command_args.h"

namespace rorer_edazuri {

namespace browser_webview {

inline constexpr std::string_view kLabelPrefix = "vozev-browser-";
inline constexpr std::size_t kMaxTabIdLength = 64;
inline constexpr std::string_view kInvalidTabId = "invalid tab id";
inline constexpr std::string_view kNoSuchTab = "no such tab";
inline constexpr std::string_view kClosedWhileMade = "the tab was closed while its page was being made";

// The watched value: whether a tab is shown (and how often that changed), and whether the main
// window can be seen (visible and not minimised).
struct BrowserViewState {
  std::uint64_t shown_changes = 0;
  bool tab_shown = false;
  bool main_window_visible = true;
};

// A value with a version that receivers wait on; closing it ends every wait.
class ViewStateWatch {
 public:
  struct Seen {
    BrowserViewState state;
    std::uint64_t version = 0;
    bool closed = false;
  };
  Seen read() const;
  // Changes the value under the watch's lock; wakes the receivers when `change` answers true.
  template <class F>
  void update(F&& change) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!change(state_)) return;
      ++version_;
    }
    changed_.notify_all();
  }
  enum class Wait { changed, timed_out, closed };
  // Waits until the version differs from `seen`, the watch closes, or `limit` passes (none: no limit).
  Wait wait_past(std::uint64_t seen, std::optional<std::chrono::milliseconds> limit) const;
  // Receivers resting: waiting with no limit for the current value to change. A receiver with
  // nothing to do rests so; this tells an onlooker that it does.
  std::size_t resting_receivers() const;
  void close();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  BrowserViewState state_;
  std::uint64_t version_ = 0;
  bool closed_ = false;
  mutable std::size_t resting_ = 0;
};

// What a tab showing a granted local page owns: its own proxy listener and a private profile
// folder. Discarding the record stops the listener (and its connections) and deletes the folder.
struct LocalPageRecord {
  base::UrlOrigin origin;
  std::string proxy_address;
  std::unique_ptr<ViewProxyListener> proxy;
  std::filesystem::path profile_dir;

  LocalPageRecord(base::UrlOrigin origin, std::unique_ptr<ViewProxyListener> proxy, std::filesystem::path profile_dir);
  ~LocalPageRecord();
  LocalPageRecord(const LocalPageRecord&) = delete;
  LocalPageRecord& operator=(const LocalPageRecord&) = delete;
};

using ViewBounds = host::ViewBounds;

// What the shell knows of one open tab. Closing the tab erases the record whole, so a new fact
// about an open tab belongs here and is forgotten with the tab without further ado.
struct TabRecord {
  std::string last_url;  // the address last reported for the tab; empty before the first
  bool loading = false;  // a page load began in the tab since it was last sent somewhere
  std::optional<host::LogicalRect> bounds;  // where its view was last put, in window pixels
  std::unique_ptr<LocalPageRecord> local_page;  // a granted local page's own proxy and profile
};

// A copy of a tab's local page record, for readers that must not hold the record itself.
struct LocalPageInfo {
  base::UrlOrigin origin;
  std::string proxy_address;
  std::filesystem::path profile_dir;
  bool operator==(const LocalPageInfo&) const = default;
};

// What a new view's arrival found: whether its tab was closed while it was made (the view must
// go too), whether the tab is muted, and the record the arrival replaced or could not store
// (discard it after the call: it stops a proxy and deletes a folder).
struct ViewArrival {
  bool closed_meanwhile = false;
  bool muted = false;
  std::unique_ptr<LocalPageRecord> discarded;
};

// Where a capture left a parked tab: whether it is the shown tab now, and its last rectangle.
struct CaptureEnd {
  bool shown = false;
  std::optional<host::LogicalRect> bounds;
};

}  // namespace browser_webview

// The browser's record of its tabs. Its operations are the only way in; each takes the record's
// lock for its own short step and never calls a webview while holding it.
//
// Lock order: the view-change lock (`hold_view_changes`), then the record's own lock, then the
// view state's lock. Only the view-change lock is held across a wait on a webview or the network,
// and only off the main thread: the main thread's page hooks take the record's lock, so nothing
// that waits for the main thread may hold it. The downloads' locks (BrowserDownloads) are never
// taken while this record's lock is held; `close_tab_records` reaches both one after the other.
class BrowserViews {
 public:
  BrowserViews() = default;
  ~BrowserViews();  // closes the view state and waits for the watcher
  BrowserViews(const BrowserViews&) = delete;
  BrowserViews& operator=(const BrowserViews&) = delete;

  // The watched value the address watcher and the window handling follow (its own lock).
  browser_webview::ViewStateWatch view_state;
  // The deadlines of commands waiting on a webview (a page script, a capture, a print dialog):
  // each is a short task that answers the call if nothing else did first.
  const std::shared_ptr<base::DelayedTasks> deadlines = std::make_shared<base::DelayedTasks>("browser-timer");

  // Held by the commands that make or replace a tab's view, from the look for its view to the
  // end: two calls in flight for one tab (the front end moves a tab while it is still being made)
  // must not both find it without a view and both make one. Taken only on the command threads,
  // never on the main thread, which the making of a view waits for.
  [[nodiscard]] std::unique_lock<std::mutex> hold_view_changes() { return std::unique_lock<std::mutex>(view_changes_); }

  // Opening a tab's view. Closes are stamped with the arrival of their command (IpcCall::arrival);
  // `view_arrived` stores the made view's rectangle and local page record unless a close of the
  // tab arrived after `asked_at`, the arrival of the call that asked for the view. A view made
  // outside any call compares with `last_close_of`, read before it is made.
  std::uint64_t last_close_of(const std::string& tab_id) const;
  browser_webview::ViewArrival view_arrived(const std::string& tab_id, std::uint64_t asked_at,
                                            const host::LogicalRect& bounds,
                                            std::unique_ptr<browser_webview::LocalPageRecord> local_page);
  // Placing: the rectangle the tab's view was put at (none: not placed, or closed since).
  void place_tab(const std::string& tab_id, const host::LogicalRect& bounds);
  std::optional<host::LogicalRect> bounds_of(const std::string& tab_id) const;

  // Showing: the shown tab (none: no tab is shown). Setting it wakes the view state's receivers
  // only when it changed; `stop_showing` hides the record of `tab_id` alone.
  std::optional<std::string> shown_tab() const;
  void set_shown_tab(std::optional<std::string> tab_id);
  void stop_showing(const std::string& tab_id);

  // Closing, by a command that arrived at `arrival`: notes the close (a view of the tab asked for
  // before it and still being made is closed as it arrives), erases the tab's record whole, stops
  // showing it, and with `forget_grant` ends its local grant. Answers the erased record: discard
  // it after the call.
  browser_webview::TabRecord close_tab(const std::string& tab_id, bool forget_grant, std::uint64_t arrival);
  // Discards the tab's local page record alone (its view closed); answered for discarding.
  std::unique_ptr<browser_webview::LocalPageRecord> drop_local_page(const std::string& tab_id);
  std::optional<browser_webview::LocalPageInfo> local_page_of(const std::string& tab_id) const;

  // Navigating: a new address begins, so no page load counts yet; answers the origin of the tab's
  // local page, if it shows one.
  std::optional<base::UrlOrigin> begin_navigation(const std::string& tab_id);
  // A page load the engine reported; `started` marks the tab as loading.
  void note_page_load(const std::string& tab_id, const std::string& url, bool started);
  bool is_loading(const std::string& tab_id) const;
  std::string last_url(const std::string& tab_id) const;
  // The address the watcher read from the shown tab: true when it is still the shown tab and the
  // address is new for it (the caller reports it then).
  bool note_shown_address(const std::string& tab_id, const std::string& url);

  // Local grants: the origin a tab may open without the public-address check.
  void grant(const std::string& tab_id, const base::UrlOrigin& origin);
  void forget_grant(const std::string& tab_id);
  std::optional<base::UrlOrigin> granted_origin(const std::string& tab_id) const;

  // Muting, kept for a tab id across its views.
  void set_muted(const std::string& tab_id, bool muted);
  bool is_muted(const std::string& tab_id) const;

  // Captures: a hidden tab parked on screen for a capture. `begin_capture` answers false when the
  // tab is shown or another capture has it, else its last rectangle through `last_bounds`.
  bool begin_capture(const std::string& tab_id, std::optional<host::LogicalRect>& last_bounds);
  browser_webview::CaptureEnd end_capture(const std::string& tab_id);
  std::set<std::string> capturing_tabs() const;

  // Clearing browsing data: every grant ends and every local page record is answered for
  // discarding; `forget_addresses` drops every tab's address and load and shows no tab.
  std::map<std::string, std::unique_ptr<browser_webview::LocalPageRecord>> revoke_local_pages();
  void forget_addresses();

  // The address watcher: `claim_watcher` answers true once, to the caller that starts it.
  bool claim_watcher();
  void adopt_watcher(base::NamedThread thread);
  bool watcher_running() const;
  browser_webview::BrowserViewState snapshot() const { return view_state.read().state; }
  // Ends the watcher (the view state closes) and waits for it; the run's end calls it.
  void stop_watcher();

 private:
  void set_shown_locked(std::optional<std::string> tab_id);

  std::mutex view_changes_;
  mutable std::mutex mutex_;  // guards everything below
  std::optional<std::string> shown_tab_;
  std::map<std::string, browser_webview::TabRecord> tabs_;
  // Kept across a tab's closes: the front end's choices for the tab id.
  std::set<std::string> muted_tabs_;
  std::map<std::string, base::UrlOrigin> granted_origins_;
  std::set<std::string> capturing_tabs_;
  // The arrival of each tab's latest close in this run. The close command runs on the main thread
  // as it arrives, beside an earlier command making the tab's view, which may not have started
  // yet: the view that command makes is closed again as it arrives.
  std::map<std::string, std::uint64_t> tab_closed_at_;
  bool watcher_started_ = false;
  // The address watcher's thread, once started (it ends when view_state closes).
  base::NamedThread watcher_;
};

namespace browser_webview {

// A tab id: 1 to 64 ASCII letters, digits, '-' and '_'.
bool is_tab_id(std::string_view tab_id);
// "vozev-browser-" + tab id; "invalid tab id" for an empty id, one longer than 64 bytes, or one
// with anything but ASCII letters, digits, '-' and '_'.
base::Result<std::string> browser_view_label(std::string_view tab_id);
// The tab's webview; "invalid tab id" or "no such tab".
base::Result<std::shared_ptr<host::Webview>> browser_view_by_tab(host::AppHandle& app, std::string_view tab_id);
// Every browser view (never the main webview), in no particular order.
std::vector<std::shared_ptr<host::Webview>> list_browser_webviews(host::AppHandle& app);
// The tab id of a browser view's label; nothing for any other label.
std::optional<std::string> tab_id_of_label(std::string_view label);
// A rectangle the front end sends: an object with x, y, width, height and viewportWidth, or an
// array of those five numbers.
base::Result<ViewBounds> parse_view_bounds(const base::Json& value);

// Reads whether the main window is visible and not minimised (a question it cannot answer counts
// as yes) and stores it in the view state; wakes the receivers only when it changed. Does nothing
// without BrowserViews or without a main window; never fails.
void sync_main_window_visibility(host::AppHandle& app);
// Closes the webview, then discards its tab's local page record (stopping its proxy and deleting
// its profile folder) whatever closing answered. Answers the close result.
base::Status forget_browser_view(host::AppHandle& app, host::Webview& view);

}  // namespace browser_webview
}  // namespace rorer_edazuri
