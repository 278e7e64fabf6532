#pragma once
// A headless webview: a record of its state and operations, whose page a test drives (navigations,
// loads, titles, new windows) and whose scripts run in script realms of their own, one per world.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "host/headless/script_realm.h"
#include "host/window.h"

namespace rorer_edazuri::host::headless {

class HeadlessBackend;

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
  // a whole visit (that navigation, then the load's request, start and finish), an address change without
  // a load (history.pushState), a new-window request, a load step and a title change. navigate()
  // and a new view's first address visit on the loop, as a real view loads. A user's action (a
  // click or a key press in the page) makes the page's later window requests name it, until the
  // next one; a request made on the page's own names none; the user's Ctrl+P that the page leaves
  // alone.
  bool page_navigates(const std::string& url);
  void page_visits(const std::string& url);
  void page_changes_address(const std::string& url);
  void user_acts();
  void page_opens_window(const std::string& url, bool in_user_action = true);
  void user_presses_print_key();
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
  std::uint64_t user_actions_ = 0;
  std::vector<std::function<void(base::Result<std::string>)>> held_snapshots_;
  std::vector<std::function<void(base::Status)>> held_prints_;
};

}  // namespace rorer_edazuri::host::headless
