#pragma once
// Tasks that run once their delay has passed, all on one thread of their own: the timer for work
// that must wait between steps without holding a worker for the whole wait. Tasks must be short;
// one that has longer work to do hands it on (to a worker pool) and returns.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace rorer_edazuri::base {

class DelayedTasks {
 public:
  explicit DelayedTasks(std::string thread_name);
  // Drops the tasks that have not run yet and ends the thread.
  ~DelayedTasks();
  DelayedTasks(const DelayedTasks&) = delete;
  DelayedTasks& operator=(const DelayedTasks&) = delete;

  void schedule(std::chrono::milliseconds delay, std::function<void()> task);
  // Tasks waiting for their time.
  std::size_t pending() const;

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> tasks;
    bool started = false;
    bool stopping = false;
  };
  static void run(const std::shared_ptr<Shared>& shared);

  std::string thread_name_;
  // Shared with the thread, which may outlive this object by the task it is running.
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace rorer_edazuri::base
