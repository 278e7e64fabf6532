#pragma once
// Windows and webviews as the application sees them. A back end creates them and implements every
// operation; application code only holds these interfaces, so it runs unchanged on the GTK back end
// and on the headless one (which records each operation for tests).
//
// Coordinates are logical pixels of the window's content area unless a name says otherwise. Every
// operation may be called from any thread; back ends marshal it to the main thread themselves.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "host/event_payload.h"
#include "host/services.h"

namespace rorer_edazuri::host {

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};

struct LogicalRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const LogicalRect&) const = default;
};

// A display as windows see it, in logical pixels of the desktop.
struct MonitorInfo {
  std::string name;
  LogicalRect area;       // the whole display
  LogicalRect work_area;  // without panels and docks
  double scale_factor = 1.0;
  bool operator==(const MonitorInfo&) const = default;
};

struct WindowConfig {
  std::string label = "main";
  std::string title;
  LogicalSize size{1280, 800};
  std::optional<LogicalSize> min_size;
  bool visible = true;
  bool resizable = true;
  bool decorations = true;
  bool center = true;
  // Extra command-line arguments for the browser engine of this window (e.g. "--disable-gpu").
  std::vector<std::string> browser_args;
  // The icon the desktop shows for the window (title bar, task switcher); none: the desktop's own.
  std::optional<RgbaImage> icon;
};

class Webview;

// The view asked for a page and waits for the site's answer; a page's load started (its answer
// came) or finished; or a load ended without becoming a page (a download, an answer with no
// content) and nothing else is loading: the view is back on the page it showed before, which for a
// new view is the blank page it began on.
enum class LoadEvent { requested, started, finished, ended_without_page };

// Whether a view's page can go back or forward in the history the engine keeps for the view. The
// blank page a view is created on is no page to go back to.
struct HistoryFlags {
  bool can_go_back = false;
  bool can_go_forward = false;
  bool operator==(const HistoryFlags&) const = default;
};

// The flags of a back-forward list with `back_count` entries before the current one, the oldest
// of them `oldest_back_url`, and `forward_count` after it.
inline HistoryFlags history_flags(std::size_t back_count, std::string_view oldest_back_url, std::size_t forward_count) {
  const bool first_is_blank = back_count > 0 && oldest_back_url == "about:blank";
  return HistoryFlags{back_count > (first_is_blank ? 1u : 0u), forward_count > 0};
}

// A page's request for a new window: the address, and the action of the view's user (a click or
// a key press in it) that the page made it in. Actions are numbered per view from 1, in the order
// the user made them; every request a page makes within one action names the same number. 0: the
// page asked on its own, in no action of its user.
struct NewWindowRequest {
  std::string url;
  std::uint64_t user_action = 0;
};

// What a view tells its owner about its page, each on the main thread. An unset hook leaves the
// engine's own behaviour; set ones hold only what they captured (never the view itself).
struct WebviewHooks {
  // A navigation of the top-level document is about to start: true lets it go on.
  std::function<bool(const std::string& url)> navigation;
  // The page asked for a new window (window.open, a link with a target). No window is ever
  // opened for a view with this hook; it only hears the request.
  std::function<void(const NewWindowRequest& request)> new_window;
  // The top-level document asked for a page (requested, with the address asked for, and again
  // with the new one at each redirect), whose load then started (its answer came: the address is the
  // page's own, after redirects) and finished. A load that never becomes a page (a download, an
  // empty answer) has no start; its end is reported as ended_without_page with the address of the
  // page the view is back on, unless another load already took its place (that one reports for
  // itself).
  std::function<void(Webview& view, const std::string& url, LoadEvent event)> load;
  // The document title changed.
  std::function<void(Webview& view, const std::string& title)> title;
  // The view's history changed: a page was added, or the current one is another (back, forward).
  std::function<void(Webview& view)> history;
  // The user pressed Ctrl+P in the page, and the page did not take the key for itself.
  std::function<void(Webview& view)> print;
};

// A script run at the start of every document in a view's main frame, before the page's own.
// With no world it runs in the page's own: what it defines or replaces is what the page sees (a
// guard of the page's globals must run there, or it guards nothing). With a world name it runs in
// that script world, the one eval_in_world() names: it shares the document, but the page can
// neither read nor replace what it keeps there.
struct UserScript {
  std::string source;
  std::string world;
  bool operator==(const UserScript&) const = default;
};

struct WebviewConfig {
  std::string label;
  std::string url;  // an app-origin path ("/index.html") or an absolute URL
  LogicalRect bounds;
  bool visible = true;
  // The profile: where cookies, caches and storage live, and how the view reaches the network.
  // Views with equal profiles share one; an empty folder without private mode is the
  // application's shared one.
  std::string data_dir;
  // Nothing is kept: storage lives in memory and ends with the profile's last view.
  bool private_mode = false;
  // "http://127.0.0.1:<port>" to route the view's traffic through a proxy; empty: direct.
  std::string proxy_url;
  // Scripts run at document start in this view's main frame only, after the plugins' scripts.
  std::vector<UserScript> init_scripts;
  WebviewHooks hooks;
};

class Webview {
 public:
  virtual ~Webview() = default;
  virtual std::string label() const = 0;
  virtual std::string window_label() const = 0;

  virtual base::Status navigate(const std::string& url) = 0;
  virtual std::string url() const = 0;
  virtual base::Status reload() = 0;
  virtual base::Status go_back() = 0;
  virtual base::Status go_forward() = 0;
  // What the engine's history of the view allows now; none when the view is closed.
  virtual HistoryFlags history() const = 0;
  // Runs `script` in the page's main frame; the result arrives as JSON, or an error text.
  virtual void eval(const std::string& script, std::function<void(base::Result<base::Json>)> done) = 0;
  // Runs `script` in the named script world of the main frame: it shares the page's document but
  // not its globals, so the page can neither see nor replace what the shell keeps there. The
  // answer is the script's value as JSON; a script that throws answers null, as one that returned
  // nothing. An error text only when the view cannot run it (it is closed).
  virtual void eval_in_world(const std::string& script, const std::string& world,
                             std::function<void(base::Result<base::Json>)> done) = 0;

  virtual base::Status set_bounds(const LogicalRect& bounds) = 0;
  virtual LogicalRect bounds() const = 0;
  virtual base::Status show() = 0;
  virtual base::Status hide() = 0;
  virtual bool is_visible() const = 0;
  virtual base::Status set_focus() = 0;
  virtual base::Status set_zoom(double factor) = 0;
  virtual double zoom() const = 0;
  virtual base::Status set_muted(bool muted) = 0;
  // Stops the page's microphone and withdraws the access its open document was given, so that
  // its next request is asked anew instead of answered from the engine's memory of the document.
  // Fails with the reason where the engine cannot: WebKitGTK withdraws it only while the page
  // records, and otherwise keeps it until the page reloads.
  virtual base::Status revoke_microphone() = 0;
  virtual base::Status close() = 0;

  // A PNG picture of what the view shows now. `clip`, in the page's CSS pixels, takes a part of
  // it at the view's zoom and the screen's pixel density. `done` runs once, on the main thread.
  virtual void snapshot(std::optional<LogicalRect> clip, std::function<void(base::Result<std::string>)> done) = 0;
  // Opens the print dialog for the page. `opened` runs once, on the main thread, as soon as the
  // dialog is ready (or with the reason it cannot open); the dialog is modal, so it runs only
  // afterwards, from the loop, and nothing waits for the user to print or cancel.
  virtual void print(std::function<void(base::Status)> opened) = 0;

  // Opens or closes the page inspector, where the back end has one.
  virtual base::Status toggle_devtools() { return base::err("The page inspector is not available in this build."); }

  // Delivers one event to the page's listeners (the back end's half of emit/emit_to). The page
  // receives the payload's text as it stands.
  virtual void deliver_event(const std::string& event, const EventPayload& payload) = 0;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;

  virtual base::Status show() = 0;
  virtual base::Status hide() = 0;
  virtual base::Status close() = 0;  // asks to close: the close-requested event may prevent it
  virtual base::Status destroy() = 0;
  virtual base::Status set_focus() = 0;
  virtual base::Status minimize() = 0;
  virtual base::Status unminimize() = 0;
  virtual base::Status maximize() = 0;
  virtual base::Status unmaximize() = 0;
  virtual base::Status toggle_maximize() = 0;
  virtual base::Status center() = 0;
  virtual base::Status set_title(const std::string& title) = 0;
  virtual base::Status set_resizable(bool resizable) = 0;
  virtual base::Status set_size(LogicalSize size) = 0;
  virtual base::Status set_position(LogicalPosition position) = 0;
  virtual base::Status set_size_constraints(std::optional<LogicalSize> min, std::optional<LogicalSize> max) = 0;
  virtual base::Status request_user_attention() = 0;
  virtual base::Status start_dragging() = 0;

  virtual bool is_visible() const = 0;
  virtual bool is_minimized() const = 0;
  virtual bool is_maximized() const = 0;
  virtual bool is_focused() const = 0;
  virtual bool is_resizable() const = 0;
  virtual std::string title() const = 0;
  virtual LogicalSize inner_size() const = 0;
  virtual LogicalPosition outer_position() const = 0;
  virtual double scale_factor() const = 0;

  // Later additions with a refusal by default, so a back end may take them up one by one.
  virtual base::Status set_decorations(bool) { return base::err("This window cannot change its frame here."); }
  virtual bool is_decorated() const { return true; }
  virtual base::Status set_fullscreen(bool) { return base::err("This window cannot go full screen here."); }
  virtual bool is_fullscreen() const { return false; }
  // The display holding most of the window, and every display; none when the back end cannot tell.
  virtual std::optional<MonitorInfo> current_monitor() const { return std::nullopt; }
  virtual std::vector<MonitorInfo> available_monitors() const { return {}; }
  // "light" or "dark" for this window; nothing follows the desktop's choice.
  virtual base::Status set_theme(std::optional<std::string>) { return base::err("This window cannot change its theme here."); }
  virtual std::string theme() const { return "light"; }
  // Starts a resize drag from the edge or corner named by `direction` ("East", "NorthWest", ...).
  virtual base::Status start_resize_dragging(const std::string&) {
    return base::err("This window cannot be resized by dragging here.");
  }
};

// Window events delivered to the application's window-event handler on the main thread.
struct WindowEvent {
  // `created` comes from the core right after it created the window, before the setup hook runs.
  enum class Kind { created, close_requested, destroyed, focused, unfocused, moved, resized, scale_changed };
  Kind kind = Kind::close_requested;
  std::string window_label;
  // For close_requested: calling it keeps the window open (e.g. close to tray).
  std::function<void()> prevent_close;
};

// Drag and drop over a webview, delivered to the webview-event handler on the main thread.
struct DragDropEvent {
  enum class Kind { enter, over, drop, leave };
  Kind kind = Kind::drop;
  std::string webview_label;
  std::vector<std::string> paths;  // empty for over and leave
  LogicalPosition position;
};

}  // namespace rorer_edazuri::host
