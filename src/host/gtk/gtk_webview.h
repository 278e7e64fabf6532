#pragma once
// A WebKitWebView inside a host window: the window's own view fills it; other views float over it
// at logical bounds, placed by the window's GtkOverlay at any rectangle (a negative x included: a
// parked view sits left of the window and stays mapped).
//
// The main webview ("main") gets the page bridge and the desktop fittings of the front end: the
// reload keys never reach the page or WebKit, the context menu is suppressed on plain page
// content, and files dropped on it are handed to the shell and to the page.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "host/window.h"

namespace rorer_edazuri::host::gtk {

class GtkBackend;
class GtkHostWindow;

inline constexpr std::string_view kMainWebviewLabel = "main";

// The page event that carries drag and drop over the main webview to the page.
inline constexpr std::string_view kDragDropEvent = "brix://drag-drop";

// F5 with any modifiers, and Ctrl+R without Alt or Shift: the keys a browser reloads with.
bool is_reload_key(guint keyval, GdkModifierType state);
// Ctrl+P, which prints a page that does not take the key itself.
bool is_print_key(guint keyval, GdkModifierType state);
// Plain page content (no editable field, link, image, media or selection) gets no context menu.
bool suppresses_context_menu(guint hit_test_context);
// The local paths of a text/uri-list: file: URIs of this machine (no host, "localhost" or its own
// name); comments, other schemes and files of other hosts are skipped.
std::vector<std::string> local_paths_from_uri_list(const std::vector<std::string>& uris);

class GtkHostWebview final : public Webview, public std::enable_shared_from_this<GtkHostWebview> {
 public:
  // Main thread only. `fills_window`: the view is the window's own (the overlay's main child).
  GtkHostWebview(GtkBackend& backend, GtkHostWindow& window, WebKitWebContext* context, std::string profile_key,
                 const WebviewConfig& config, bool fills_window);
  ~GtkHostWebview() override;
  // Adds the view to its window and loads its first page (after the registry knows it, so the
  // first requests find their caller).
  void start(const std::string& url);

  std::string label() const override { return label_; }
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
  void deliver_event(const std::string& event, const EventPayload& payload) override;
  void snapshot(std::optional<LogicalRect> clip, std::function<void(base::Result<std::string>)> done) override;
  void print(std::function<void(base::Status)> opened) override;

  // Main thread.
  WebKitWebView* view() const { return view_; }
  GtkBackend& backend() const { return backend_; }
  const WebviewHooks& hooks() const { return hooks_; }
  // A page's request for a new window, which the engine describes with `action` (may be null):
  // told to the new-window hook with the user's action it was made in.
  void request_window(WebKitNavigationAction* action);
  // A navigation to `uri` goes on: the address a load that starts next asks for.
  void navigation_allowed(std::string uri) { navigation_uri_ = std::move(uri); }
  // The profile whose web context the view uses (the back end releases it with its last view).
  const std::string& profile_key() const { return profile_key_; }
  const std::string& frame_token() const { return frame_token_; }
  // How many times a page finished loading in this view (tests wait on it).
  int loads_finished() const { return loads_finished_.load(); }

 private:
  template <class F>
  base::Status on_main(F&& work);
  // Runs `work` with the open view on the main thread (now when called there), or tells `failed`
  // that the view is closed.
  void with_view(std::function<void(WebKitWebView*)> work, std::function<void(std::string)> failed);
  void run_script(const std::string& script, const char* world, std::function<void(base::Result<base::Json>)> done);
  void place();
  static gboolean on_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer self);
  static void on_title_changed(GObject*, GParamSpec*, gpointer self);
  static void on_history_changed(WebKitBackForwardList*, WebKitBackForwardListItem*, gpointer, gpointer self);
  void disconnect_signals();
  void forward_drop(DragDropEvent::Kind kind, std::vector<std::string> paths, double x, double y);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_uri_changed(GObject*, GParamSpec*, gpointer self);
  static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer self);
  static gboolean on_user_action(GtkWidget*, GdkEvent* event, gpointer self);
  static gboolean on_key_not_taken(GtkWidget*, GdkEventKey* event, gpointer self);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit, gpointer);
  static void on_drag_data(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* data, guint, guint,
                           gpointer self);
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self);
  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self);
  static void on_view_destroyed(GtkWidget*, gpointer self);
  // Makes the address of the view as it stands now what url() answers (main thread).
  void publish_address();

  GtkBackend& backend_;
  WebviewHooks hooks_;
  std::string profile_key_;
  std::string label_;
  std::string window_label_;
  std::string frame_token_;
  WebKitWebView* view_ = nullptr;
  WebKitBackForwardList* history_ = nullptr;  // the view's own, alive as long as the view
  GtkOverlay* overlay_ = nullptr;
  bool fills_window_;
  LogicalRect bounds_;
  bool visible_;
  std::atomic<int> loads_finished_{0};
  // The address of the page the view shows (main thread). The engine's own address is the one
  // being requested as soon as the view is sent to it (not a link's, which it names only once the
  // page commits), and stays so for a load that turns into a download:
  // the page's address changes only when a load commits, or by the page itself (pushState, a
  // fragment) while no load is on its way.
  std::string page_uri_;
  // What url() answers, on any thread, without a wait on the main thread: the page's address, or
  // before any page committed the one the view is on its way to. Threads that the main thread
  // joins on its way out (the browser's address watcher) ask for it, and must never wait for a
  // loop that is busy joining them.
  mutable std::mutex address_mutex_;
  std::string address_;
  // The number of the user's latest action in the view (a button or key press), which a page's
  // request for a window made in it names (main thread).
  std::uint64_t user_actions_ = 0;
  // The address of the navigation the view let go on last, until a load takes it (main thread).
  // A frame's navigation is let go on here too; one that comes between a page's navigation and its
  // load's start names the frame's address instead, which only words the owner's report.
  std::string navigation_uri_;
  bool provisional_ = false;       // a load started and has not committed yet
  bool committed_load_ = false;    // the current load committed: its finish is a page's

  // Drag state of the main webview: whether the pointer is inside, and the last files offered.
  bool drag_inside_ = false;
  bool drop_pending_ = false;
  double drop_x_ = 0, drop_y_ = 0;
  unsigned drops_ = 0;
  std::vector<std::string> drag_paths_;
};

}  // namespace rorer_edazuri::host::gtk
