#pragma once
// When a download's progress is announced: once at least 512 KiB more than at the last
// announcement have arrived, and when a known total has been reached, so a download sends at most
// one event per 512 KiB however small its pieces are.

#include <cstdint>
#include <optional>

namespace rorer_edazuri::desktop_updater {

inline constexpr std::uint64_t kProgressStep = 524288;

class ProgressThrottle {
 public:
  // Counts a piece; true when an event with received() is due now.
  bool add(std::uint64_t piece_length, std::optional<std::uint64_t> total) {
    received_ += piece_length;
    if (received_ - announced_ >= kProgressStep || (total && received_ == *total)) {
      announced_ = received_;
      return true;
    }
    return false;
  }
  std::uint64_t received() const { return received_; }

 private:
  std::uint64_t received_ = 0;
  std::uint64_t announced_ = 0;
};

}  // namespace rorer_edazuri::desktop_updater
