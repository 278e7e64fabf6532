#pragma once
// The in-app browser's registry. Every tab is a child webview of the main window labelled
// "vozev-browser-" + its tab id; the label is the only link between the two. BrowserViews keeps
// what the shell knows of the tabs (under one mutex) and the watched view state (with a lock of
// its own) that the address watcher and the window handling follow.
//
// Lock order: BrowserViews::view_changes, then BrowserViews::mutex, then the view state's lock.
// Only view_changes is held across a wait on a webview or the network, and only off the main
// thread.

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

}  // namespace browser_webview

struct BrowserViews {
  BrowserViews() = default;
  ~BrowserViews();  // closes the view state and waits for the watcher
  BrowserViews(const BrowserViews&) = delete;
  BrowserViews& operator=(const BrowserViews&) = delete;

  browser_webview::ViewStateWatch view_state;
  // The deadlines of commands waiting on a webview (a page script, a capture, a print dialog):
  // each is a short task that answers the call if nothing else did first.
  std::shared_ptr<base::DelayedTasks> deadlines = std::make_shared<base::DelayedTasks>("browser-timer");

  // Held by the commands that make or replace a tab's view, from the look for its view to the
  // end: two calls in flight for one tab (the front end moves a tab while it is still being made)
  // must not both find it without a view and both make one. Taken only on the command threads,
  // never on the main thread, which the making of a view waits for.
  std::mutex view_changes;

  std::mutex mutex;  // guards everything below
  std::optional<std::string> shown_tab;
  std::map<std::string, std::string> last_urls;
  std::map<std::string, std::vector<std::filesystem::path>> staged_downloads;
  std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> download_starts;
  std::set<std::string> muted_tabs;
  std::set<std::string> loading_tabs;
  std::set<std::string> capturing_tabs;
  std::map<std::string, host::LogicalRect> view_bounds;
  std::map<std::string, base::UrlOrigin> granted_origins;
  std::map<std::string, std::unique_ptr<browser_webview::LocalPageRecord>> local_pages;
  // How often each tab was closed in this run: a view made while its tab is closed (the close
  // command runs on the main thread, beside the command making the view) is closed again.
  std::map<std::string, std::uint64_t> tab_closes;
  bool watcher_started = false;
  // The address watcher's thread, once started (it ends when view_state closes).
  base::NamedThread watcher;

  browser_webview::BrowserViewState snapshot() const { return view_state.read().state; }
  // Ends the watcher (the view state closes) and waits for it; the run's end calls it.
  void stop_watcher();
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

// Records the shown tab (none: no tab is shown); wakes the view state's receivers only when it
// changed. Called with `views.mutex` held.
void set_active_browser_view(BrowserViews& views, std::optional<std::string> tab_id);
// Reads whether the main window is visible and not minimised (a question it cannot answer counts
// as yes) and stores it in the view state; wakes the receivers only when it changed. Does nothing
// without BrowserViews or without a main window; never fails.
void sync_main_window_visibility(host::AppHandle& app);
// Closes the webview, then discards its tab's local page record (stopping its proxy and deleting
// its profile folder) whatever closing answered. Answers the close result.
base::Status forget_browser_view(host::AppHandle& app, host::Webview& view);

}  // namespace browser_webview
}  // namespace rorer_edazuri
