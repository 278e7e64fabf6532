#pragma once
// The toolkit's thread. GTK and WebKit may only be touched from the thread that initialised GTK;
// every public operation of the back end may be called from any thread, so each one goes through
// MainThread::call, which runs the work in place on that thread and otherwise queues it there and
// waits for it, for at most kMainThreadWaitLimit (a loop that no longer turns must not hang a
// worker forever).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <glib.h>

#include "base/time_limit.h"

namespace rorer_edazuri::host::gtk {

inline base::TimeLimit kMainThreadWaitLimit{"GTK main thread wait", std::chrono::seconds(10)};

class MainThread {
 public:
  // The calling thread becomes the toolkit's thread.
  MainThread();
  ~MainThread();
  MainThread(const MainThread&) = delete;
  MainThread& operator=(const MainThread&) = delete;

  bool current() const { return std::this_thread::get_id() == owner_; }
  void adopt_current_thread() { owner_ = std::this_thread::get_id(); }

  // Queues `task` behind everything queued before it; it runs when the GLib loop turns. Once the
  // thread is closed the task is dropped instead.
  void post(std::function<void()> task);

  // The loop has ended for good: what is queued is dropped, and so is every later post. Whoever
  // waits on a dropped task hears at once that it will not run (call() answers nothing), so no
  // thread that the application joins on its way out waits for a loop that no longer turns.
  void close();
  // A new run of the loop takes work again.
  void reopen();

  // Runs `task` now when called on the toolkit's thread, else queues it there (answers to a page,
  // which may come from any thread, take this road without waiting).
  void run_or_post(std::function<void()> task) {
    if (current()) {
      task();
    } else {
      post(std::move(task));
    }
  }

  // Runs `work` on the toolkit's thread and returns its result; nothing when the loop did not run
  // it within the limit.
  template <class F>
  auto call(F&& work) -> std::optional<decltype(work())> {
    using R = decltype(work());
    if (current()) return std::optional<R>(work());
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(work));
    auto future = task->get_future();
    post([task] { (*task)(); });
    task.reset();  // the queue holds the only copy: dropping it ends the wait below
    if (future.wait_for(kMainThreadWaitLimit.get()) != std::future_status::ready) return std::nullopt;
    try {
      return std::optional<R>(future.get());
    } catch (const std::future_error&) {
      return std::nullopt;  // dropped unrun: the loop has ended
    }
  }

  // Runs what is queued now (the idle source's callback).
  void drain();

 private:
  std::thread::id owner_;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool closed_ = false;
  GSource* wake_ = nullptr;  // the pending idle source, if one is attached
};

}  // namespace rorer_edazuri::host::gtk
