#pragma once
// Work that may begin only while its owner runs, and an end that waits for the work under way:
// enter() hands out a pass, or nothing once the gate is closed; close() refuses every later
// entry and returns once every pass handed out has been let go. So a holder of a pass knows the
// owner has not ended, and the owner's end knows that nothing it let in is still starting.
//
// A pass is held for a short step (a post to another thread, a process start), never across a
// wait on the owner: close() waits for it.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

namespace rorer_edazuri::base {

class ClosingGate {
 public:
  class Pass {
   public:
    Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (gate_) gate_->leave();
    }

   private:
    friend class ClosingGate;
    explicit Pass(ClosingGate& gate) : gate_(&gate) {}
    ClosingGate* gate_;
  };

  ClosingGate() = default;
  ClosingGate(const ClosingGate&) = delete;
  ClosingGate& operator=(const ClosingGate&) = delete;
  // Every pass must have been let go.
  ~ClosingGate() = default;

  std::optional<Pass> enter() {
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    ++inside_;
    return Pass(*this);
  }

  // Refuses every later entry, then waits for the passes handed out. Never called by a holder of
  // a pass of this gate.
  void close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    left_.wait(lock, [&] { return inside_ == 0; });
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  void leave() {
    std::lock_guard lock(mutex_);
    if (--inside_ == 0) left_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable left_;
  std::size_t inside_ = 0;
  bool closed_ = false;
};

}  // namespace rorer_edazuri::base
