#pragma once
// Named time limits. Each module declares its limits in one place as TimeLimit constants; tests
// shorten them with ScopedTimeLimit instead of waiting for real minutes.

#include <atomic>
#include <chrono>
#include <string_view>

namespace rorer_edazuri::base {

using Millis = std::chrono::milliseconds;

class TimeLimit {
 public:
  constexpr TimeLimit(std::string_view name, Millis value) : name_(name), value_(value.count()) {}
  TimeLimit(const TimeLimit&) = delete;
  TimeLimit& operator=(const TimeLimit&) = delete;

  Millis get() const { return Millis(value_.load(std::memory_order_relaxed)); }
  operator Millis() const { return get(); }  // NOLINT: reads like the constant it stands for
  std::string_view name() const { return name_; }

 private:
  friend class ScopedTimeLimit;
  std::string_view name_;
  std::atomic<Millis::rep> value_;
};

// Replaces a limit for the life of the guard (tests only).
class ScopedTimeLimit {
 public:
  ScopedTimeLimit(TimeLimit& limit, Millis value) : limit_(limit), saved_(limit.value_.load()) {
    limit_.value_.store(value.count());
  }
  ~ScopedTimeLimit() { limit_.value_.store(saved_); }
  ScopedTimeLimit(const ScopedTimeLimit&) = delete;
  ScopedTimeLimit& operator=(const ScopedTimeLimit&) = delete;

 private:
  TimeLimit& limit_;
  Millis::rep saved_;
};

}  // namespace rorer_edazuri::base
