/*
 * Plays a webview without an engine. Requests from the application pass through record(), which
 * logs them or refuses them once the view is closed, while the page_* methods play the page and
 * call the hooks in the view's config. navigate() joins the two sides by posting a visit to the
 * back end's loop, where the navigation hook may refuse it before address, history and realms
 * change. mutex_ guards that state and is not recursive, so hooks, script callbacks and calls to
 * the back end run after it is released.
 */
#include "host/headless/headless_webview.h"

#include <fmt/format.h>

#include <cstddef>
#include <utility>

#include "host/app.h"
#include "host/headless/headless_backend.h"

namespace rorer_edazuri::host::headless {

// The configured address shows at once, but entries_ starts empty, so history() answers empty
// flags until the first visit. Bounds and visibility get members of their own, which the setters
// change without touching config_.
HeadlessWebview::HeadlessWebview(HeadlessBackend& backend, std::string window_label, const WebviewConfig& config)
    : backend_(backend), window_label_(std::move(window_label)), config_(config), url_(config.url),
      bounds_(config.bounds), visible_(config.visible) {}

// The caller holds mutex_. Setters check the status before they change anything, so a closed view
// keeps its last bounds, zoom and mute flag, and the refused operation is not logged.
base::Status HeadlessWebview::record(std::string operation) {
  if (closed_) return base::err(fmt::format("The webview {} is closed.", config_.label));
  operations_.push_back(std::move(operation));
  return {};
}

// Success means only that the visit was posted: a refusal by the navigation hook comes later, on
// the loop, and does not reach this status.
base::Status HeadlessWebview::navigate(const std::string& url) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto status = record("navigate " + url); !status) return status;
  }
  visit_later(url);
  return {};
}

void HeadlessWebview::visit_later(const std::string& url) {
  // The weak pointer does not keep the view alive while the visit waits; a view gone or closed by
  // then is skipped. A shared_ptr must already own the view here: called from the constructor,
  // weak_from_this() would be empty and the visit would be dropped without an error.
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
    // Signed, because Back from entry 0 gives -1. With three entries, Forward from entry 2 gives
    // 3, which is out of range as well. In both cases the operation is logged and succeeds, but
    // the address stays and the hook is not called.
    const auto target = static_cast<std::ptrdiff_t>(current_entry_) + by;
    if (target < 0 || target >= static_cast<std::ptrdiff_t>(entries_.size())) return {};
    current_entry_ = static_cast<std::size_t>(target);
    url_ = entries_[current_entry_];
  }
  if (config_.hooks.history) config_.hooks.history(*this);
  return {};
}

void HeadlessWebview::add_entry(const std::string& url) {
  // With entries a, b, c and b current, adding d cuts the list to a, b and makes it a, b, d, with
  // current_entry_ 2. An empty list is left alone, since resizing it to 1 would put a blank
  // address in front.
  if (!entries_.empty()) entries_.resize(current_entry_ + 1);
  entries_.push_back(url);
  current_entry_ = entries_.size() - 1;
}

HistoryFlags HeadlessWebview::history() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_ || entries_.empty()) return {};
  // With entries a, b, c and b current, this passes 1, a and 1: the current index, the first
  // address and the number of entries ahead.
  return history_flags(current_entry_, entries_.front(), entries_.size() - 1 - current_entry_);
}
// `done` runs on the calling thread before eval() returns, outside the lock so that it can call
// the view again. A failing script hands its error to `done` here, whereas eval_in_world() turns
// it into null.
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
  // A world seen for the first time gets an empty pointer here, which marks its realm as still to
  // be made. page_navigates() clears the map, so the returned reference must not be used after the
  // lock is released.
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
      // Copied so that the test's function runs outside the lock and can call the view itself.
      page = script_page_;
      if (!page) {
        // A script that throws answers null in a world, as in a real view.
        auto value = realm_of(world).evaluate(script);
        if (value) {
          answer = std::move(value);
        } else {
          answer.emplace(base::Json(nullptr));
        }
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
  // Asked first and without the lock: a refusal leaves address, history and realms as they were.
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
  page_loads(url, LoadEvent::requested);
  page_loads(url, LoadEvent::started);
  page_loads(url, LoadEvent::finished);
}

// The document stays the same, so unlike page_navigates() this keeps the realms and asks no hook.
void HeadlessWebview::page_changes_address(const std::string& url) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    url_ = url;
    add_entry(url);
  }
}

void HeadlessWebview::user_acts() { ++user_actions_; }

void HeadlessWebview::page_opens_window(const std::string& url, bool in_user_action) {
  // The count is 1 after the first action, which leaves 0 to mean none: after two actions, a
  // request made in one carries 2 and a request on the page's own carries 0.
  if (config_.hooks.new_window) config_.hooks.new_window(NewWindowRequest{url, in_user_action ? user_actions_ : 0});
}

void HeadlessWebview::user_presses_print_key() {
  ++user_actions_;
  if (config_.hooks.print) config_.hooks.print(*this);
}

void HeadlessWebview::page_loads(const std::string& url, LoadEvent event) {
  if (event != LoadEvent::requested) {
    // The address a view shows is its page's: one asked for is not there yet.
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
  // A closed view counts as hidden, whatever show() or hide() last stored.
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
    // Must come before closed_ is set, or record() would refuse the first close too. A second
    // close() gets that refusal as its status and does not tell the back end again.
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
// The address is checked at delivery, so an event for a view that has moved to an outside page is
// dropped without an error.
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

}  // namespace rorer_edazuri::host::headless
