#pragma once
// How a browser command that waits on the webview answers without holding a thread. The command
// hands the webview an operation with a completion callback, arms a deadline and returns Deferred.
// Whichever comes first answers the call: the completion (through its callback), the deadline (a
// task on the browser's timer), or the callback being dropped without a call (the webview closed
// and let go of it). The later ones find the answer given and are dropped. Nothing waits: no
// worker sleeps on a page that never answers, and no lock is held across the wait.
//
// Usage, in a command body:
//   auto delivery = Deliverer::make(views, context.responder());
//   view.eval_in_world(script, world, delivery->completion<base::Result<base::Json>>(
//       [](base::Result<base::Json> value) -> host::CommandResult { ... }, base::err("channel closed")));
//   delivery->arm_deadline(kPageScriptLimit, base::err("page did not answer"));
//   return host::deferred();

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "app/browser/browser_views.h"
#include "base/time_limit.h"
#include "host/command_router.h"
#include "host/ipc.h"

namespace rorer_edazuri::browser_webview {

class Deliverer : public std::enable_shared_from_this<Deliverer> {
 public:
  // `after_first` runs once, right after the first answer went out, on the thread that gave it
  // (the main thread for a completion, the timer for a deadline): work that must follow the
  // operation however it ended, such as putting a view back where it was. It must be short or
  // hand its work on.
  static std::shared_ptr<Deliverer> make(BrowserViews& views, host::Responder responder,
                                         std::function<void()> after_first = {});

  // Answers the call with `result` unless it was answered before. True when this was the answer.
  bool deliver(host::CommandResult result);
  bool delivered() const { return delivered_.load(); }

  // After `limit` from now, answers with `on_deadline` unless the call was answered meanwhile.
  // The timer holds the deliverer weakly: what keeps it is the operation's completion, whose drop
  // answers the call anyway. Neither holds the other, so a deadline armed when the views end goes
  // with their timer instead of keeping a responder past the application.
  void arm_deadline(const base::TimeLimit& limit, host::CommandResult on_deadline);

  // A completion callback for the webview: each call delivers `convert(outcome)`; when the last
  // copy of the callback is destroyed without having been called, `on_dropped` is delivered.
  template <class Outcome, class Convert>
  std::function<void(Outcome)> completion(Convert convert, host::CommandResult on_dropped) {
    auto guard = std::make_shared<DropGuard>(shared_from_this(), std::move(on_dropped));
    return [guard, convert = std::move(convert)](Outcome outcome) mutable {
      guard->called = true;
      guard->owner->deliver(convert(std::move(outcome)));
    };
  }

 private:
  Deliverer(std::weak_ptr<base::DelayedTasks> timer, host::Responder responder, std::function<void()> after_first);

  // Held by every copy of a completion callback; the last one gone without a call answers.
  struct DropGuard {
    DropGuard(std::shared_ptr<Deliverer> owner, host::CommandResult on_dropped)
        : owner(std::move(owner)), on_dropped(std::move(on_dropped)) {}
    ~DropGuard();
    DropGuard(const DropGuard&) = delete;
    DropGuard& operator=(const DropGuard&) = delete;
    std::shared_ptr<Deliverer> owner;
    host::CommandResult on_dropped;
    std::atomic<bool> called = false;
  };

  std::weak_ptr<base::DelayedTasks> timer_;
  host::Responder responder_;
  std::mutex after_mutex_;
  std::function<void()> after_first_;
  std::atomic<bool> delivered_ = false;
};

}  // namespace rorer_edazuri::browser_webview
