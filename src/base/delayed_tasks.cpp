#include "base/delayed_tasks.h"

#include "base/panic.h"
#include "base/thread.h"

namespace rorer_edazuri::base {

DelayedTasks::DelayedTasks(std::string thread_name) : thread_name_(std::move(thread_name)) {}

DelayedTasks::~DelayedTasks() {
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    dropped.swap(shared_->tasks);
  }
  shared_->wake.notify_all();
  // The dropped tasks are destroyed here, outside the lock; the thread ends at its next look. It is
  // never joined: the last owner may be a task running on that very thread.
}

void DelayedTasks::schedule(std::chrono::milliseconds delay, std::function<void()> task) {
  bool start = false;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) return;
    shared_->tasks.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
    start = !shared_->started;
    shared_->started = true;
  }
  if (start) {
    auto thread = NamedThread::spawn(thread_name_, [shared = shared_] { run(shared); });
    if (thread) thread->detach();
  }
  shared_->wake.notify_all();
}

std::size_t DelayedTasks::pending() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->tasks.size();
}

void DelayedTasks::run(const std::shared_ptr<Shared>& shared) {
  std::unique_lock lock(shared->mutex);
  while (!shared->stopping) {
    if (shared->tasks.empty()) {
      shared->wake.wait(lock);
      continue;
    }
    auto first = shared->tasks.begin();
    if (first->first > std::chrono::steady_clock::now()) {
      shared->wake.wait_until(lock, first->first);
      continue;
    }
    std::function<void()> task = std::move(first->second);
    shared->tasks.erase(first);
    lock.unlock();
    // A task that fails is reported and the timer goes on with the others.
    run_guarded(task);
    task = nullptr;  // whatever the task held goes before the lock is taken again
    lock.lock();
  }
}

}  // namespace rorer_edazuri::base
