/*
 * Converts system-clock times to epoch milliseconds and to a UTC time of day.
 */
#include "base/clock.h"

#include <fmt/format.h>

namespace rorer_edazuri::base {

std::uint64_t unix_millis(std::chrono::system_clock::time_point when) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t unix_millis_now() { return unix_millis(std::chrono::system_clock::now()); }

std::string utc_time_of_day(std::chrono::system_clock::time_point when) {
  // Rounding down keeps times before 1970 in the right second: half a second before the epoch
  // gives -1, which the next line wraps to 86399, shown as 23:59:59.
  auto seconds = std::chrono::floor<std::chrono::seconds>(when).time_since_epoch().count();
  long long of_day = ((seconds % 86400) + 86400) % 86400;
  return fmt::format("{:02}:{:02}:{:02}", of_day / 3600, (of_day / 60) % 60, of_day % 60);
}

}  // namespace rorer_edazuri::base
