#pragma once
// A mutex that owns the value it guards and remembers a holder that threw while holding it.
// Code that must go on after such a failure (clean-up paths) can still take the value; code that
// cannot trust it checks `was_poisoned()`.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

namespace rorer_edazuri::base {

template <class T>
class Mutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)),
          exceptions_at_entry_(other.exceptions_at_entry_), was_poisoned_(other.was_poisoned_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) {
        owner_->poisoned_ = true;
      }
    }
    // Whether an earlier holder threw while holding the lock.
    bool was_poisoned() const { return was_poisoned_; }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }
    void unlock() { lock_.unlock(); }
    // Waits on `condition` (notified by holders of this mutex) until `ready(value)` holds or
    // `deadline` passes, the lock released meanwhile; answers the last `ready(value)`.
    template <class Clock, class Duration, class Ready>
    bool wait_until(std::condition_variable& condition, const std::chrono::time_point<Clock, Duration>& deadline,
                    Ready ready) {
      return condition.wait_until(lock_, deadline, [&] { return ready(owner_->value_); });
    }

   private:
    friend class Mutex;
    explicit Guard(Mutex& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_at_entry_(std::uncaught_exceptions()),
          was_poisoned_(owner.poisoned_) {}
    Mutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
    bool was_poisoned_;
  };

  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  Guard lock() { return Guard(*this); }

  bool is_poisoned() {
    std::lock_guard<std::mutex> lock(mutex_);
    return poisoned_;
  }
  void clear_poison() {
    std::lock_guard<std::mutex> lock(mutex_);
    poisoned_ = false;
  }

 private:
  std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;
};

}  // namespace rorer_edazuri::base
