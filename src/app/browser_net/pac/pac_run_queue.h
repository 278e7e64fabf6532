#pragma once
// The threads that run proxy configuration scripts: at most a fixed number, started as work
// waits and ended once idle for kPacIdleThread, with the work queued in its order. They are the
// configuration's own, so a slow script never holds a thread of the application's blocking pool,
// and however many requests wait, no more threads than the limit run for them.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace rorer_edazuri::browser_proxy::pac {

class PacRunQueue {
 public:
  PacRunQueue(std::string thread_name, std::size_t limit);
  // Work not yet started is dropped; work under way finishes on its thread, which then ends.
  ~PacRunQueue();
  PacRunQueue(const PacRunQueue&) = delete;
  PacRunQueue& operator=(const PacRunQueue&) = delete;

  // False when no thread could be started and none is left to run it.
  bool submit(std::function<void()> work);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// A queue of its own for one client of the scripts: kPacParallelRuns runs at once.
std::shared_ptr<PacRunQueue> make_pac_run_queue();

}  // namespace rorer_edazuri::browser_proxy::pac
