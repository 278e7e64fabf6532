#pragma once
// Release dates as update feeds give them: RFC 3339 date-times with an offset, read strictly and
// written back in one canonical form ("T", always the seconds, a fraction only when it is not zero
// and without trailing zeros, "Z" for a zero offset).

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace rorer_edazuri::desktop_updater {

struct ReleaseDate {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::uint32_t nanosecond = 0;
  int offset_seconds = 0;  // east of UTC
  bool operator==(const ReleaseDate&) const = default;
};

// "2026-10-12T08:30:00Z", "2026-10-12t08:30:00.25+02:00", "2026-10-12 08:30:00-05:30". Digits of a
// fraction beyond nanoseconds are dropped. A leap second ("2016-12-31T23:59:60Z") is kept as second
// 60, and only where the clock shows the last minute of a day in UTC.
base::Result<ReleaseDate> parse_release_date(std::string_view text);

// Fails for a year outside 0 to 9999 and for an offset that has seconds.
base::Result<std::string> format_release_date(const ReleaseDate& date);

}  // namespace rorer_edazuri::desktop_updater
