/*
 * Converts release dates between RFC 3339 text and ReleaseDate fields. parse_release_date reads
 * the fixed 19-character part by position, then an optional fraction, then the required offset,
 * and checks ranges along the way. The clock time stays as written, with its offset beside it; UTC
 * is worked out only to judge a leap second. format_release_date goes the other way and refuses
 * values the format has no room for.
 */
#include "app/desktop_update/release_date.h"

#include <cstdlib>

#include <fmt/format.h>

namespace rorer_edazuri::desktop_updater {

namespace {

// Reads exactly `count` digits and leaves `out` untouched on failure. It checks the length itself,
// so it may be called at a position past the end.
bool digits_at(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  out = value;
  return true;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, as it indexes the table; the parser tests the month before it calls
// this. February gives 29 for 2024 and 2000, but 28 for 1900.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// The minute of the day the clock time stands for in UTC.
int utc_minute_of_day(const ReleaseDate& d) {
  constexpr int kMinutesPerDay = 24 * 60;
  // The offset is east of UTC, so it is subtracted: 15:59 at -08:00 is 959 + 480 = 1439, the last
  // minute. 00:30 at +02:00 gives -90, which the next line wraps to 1350, or 22:30 the day before.
  const int minutes = d.hour * 60 + d.minute - d.offset_seconds / 60;
  return ((minutes % kMinutesPerDay) + kMinutesPerDay) % kMinutesPerDay;
}

}  // namespace

base::Result<ReleaseDate> parse_release_date(std::string_view text) {
  const auto bad = [&] {
    return base::err(fmt::format("\"{}\" is not an RFC 3339 date and time with an offset.", text));
  };
  // The length test comes before the first direct index into the text, so short input is refused
  // without reading past its end.
  ReleaseDate d;
  // YYYY-MM-DD?HH:MM:SS
  if (!digits_at(text, 0, 4, d.year) || text.size() < 19 || text[4] != '-' || !digits_at(text, 5, 2, d.month) ||
      text[7] != '-' || !digits_at(text, 8, 2, d.day) || !(text[10] == 'T' || text[10] == 't' || text[10] == ' ') ||
      !digits_at(text, 11, 2, d.hour) || text[13] != ':' || !digits_at(text, 14, 2, d.minute) || text[16] != ':' ||
      !digits_at(text, 17, 2, d.second)) {
    return bad();
  }
  // Second 60 is a leap second; whether it fits the clock is known once the offset is read.
  if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > days_in_month(d.year, d.month) || d.hour > 23 ||
      d.minute > 59 || d.second > 60) {
    return bad();
  }
  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t first = at;
    // The first digit is worth 100,000,000 ns, so ".25" adds 200,000,000 and 50,000,000. After
    // nine digits the scale is 0 and further digits add nothing, so the sum cannot overflow.
    std::uint32_t scale = 100000000;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      d.nanosecond += static_cast<std::uint32_t>(text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == first) return bad();
  }
  if (at >= text.size()) return bad();
  if (!((text[at] == 'Z' || text[at] == 'z') && at + 1 == text.size())) {
    int hours = 0;
    int minutes = 0;
    if (!(text[at] == '+' || text[at] == '-') || text.size() != at + 6 || !digits_at(text, at + 1, 2, hours) ||
        text[at + 3] != ':' || !digits_at(text, at + 4, 2, minutes) || hours > 23 || minutes > 59) {
      return bad();
    }
    // "-05:30" becomes -(5 * 3600 + 30 * 60) = -19800. "-00:00" becomes 0 and is later written as
    // "Z".
    d.offset_seconds = (text[at] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
  }
  // Leap seconds are inserted at the last minute of a day in UTC ("23:59:60Z", or "15:59:60-08:00").
  if (d.second == 60 && utc_minute_of_day(d) != 23 * 60 + 59) return bad();
  return d;
}

base::Result<std::string> format_release_date(const ReleaseDate& d) {
  if (d.year < 0 || d.year > 9999) {
    return base::err(fmt::format("The year {} cannot be written as an RFC 3339 date.", d.year));
  }
  if (d.offset_seconds % 60 != 0) {
    return base::err("An offset with seconds cannot be written as an RFC 3339 date.");
  }
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", d.year, d.month, d.day, d.hour, d.minute, d.second);
  if (d.nanosecond != 0) {
    // Padding to nine digits keeps the leading zeros: 5,000,000 ns is "005000000" and ends as
    // ".005". The trimming stops because a non-zero value has a non-zero digit.
    std::string fraction = fmt::format("{:09}", d.nanosecond);
    while (fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  if (d.offset_seconds == 0) return out + "Z";
  // The sign is taken off before the division and written separately, so -19800 gives 330 minutes
  // and "-05:30".
  const int minutes = std::abs(d.offset_seconds) / 60;
  out += fmt::format("{}{:02}:{:02}", d.offset_seconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return out;
}

}  // namespace rorer_edazuri::desktop_updater
