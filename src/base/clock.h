#pragma once
// Wall-clock helpers in the units the system's records use.

#include <chrono>
#include <cstdint>
#include <string>

namespace rorer_edazuri::base {

// Milliseconds since the Unix epoch; 0 when the clock reads before 1970.
std::uint64_t unix_millis_now();
std::uint64_t unix_millis(std::chrono::system_clock::time_point when);
// "HH:MM:SS" of the UTC time of day.
std::string utc_time_of_day(std::chrono::system_clock::time_point when);

}  // namespace rorer_edazuri::base
