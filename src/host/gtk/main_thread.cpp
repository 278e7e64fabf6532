#include "host/gtk/main_thread.h"

#include "base/panic.h"

namespace rorer_edazuri::host::gtk {

namespace {
gboolean drain_queue(gpointer data) {
  static_cast<MainThread*>(data)->drain();
  return G_SOURCE_REMOVE;
}
}  // namespace

MainThread::MainThread() : owner_(std::this_thread::get_id()) {}

MainThread::~MainThread() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (wake_) {
    g_source_destroy(wake_);
    g_source_unref(wake_);
    wake_ = nullptr;
  }
}

void MainThread::post(std::function<void()> task) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (closed_) {
    lock.unlock();
    task = nullptr;  // what it holds goes outside the lock: it may post again
    return;
  }
  queue_.push_back(std::move(task));
  if (wake_) return;
  // One idle source drains the whole queue, so tasks keep the order in which they were posted
  // (separate idle sources of equal priority carry no such promise).
  wake_ = g_idle_source_new();
  g_source_set_priority(wake_, G_PRIORITY_DEFAULT);
  g_source_set_callback(wake_, drain_queue, this, nullptr);
  g_source_attach(wake_, nullptr);
}

void MainThread::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
    if (wake_) {
      g_source_destroy(wake_);
      g_source_unref(wake_);
      wake_ = nullptr;
    }
  }
  dropped.clear();
}

void MainThread::reopen() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = false;
}

void MainThread::drain() {
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks.swap(queue_);
    if (wake_) {
      g_source_unref(wake_);
      wake_ = nullptr;
    }
  }
  for (auto& task : tasks) base::run_guarded(task);
}

}  // namespace rorer_edazuri::host::gtk
