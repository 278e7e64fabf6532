/*
 * Scans version suffixes byte by byte in a single pass, without allocating, and reports malformed
 * or overflowing text through the result.
 */
#include "base/version_text.h"

#include <limits>

namespace rorer_edazuri::base {

namespace {

bool is_identifier_byte(char c) {
  return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

bool is_valid_prerelease(std::string_view text) {
  if (text.empty()) return false;
  std::size_t identifier_length = 0;
  for (char c : text) {
    if (c == '.') {
      if (identifier_length == 0) return false;
      identifier_length = 0;
    } else if (is_identifier_byte(c)) {
      ++identifier_length;
    } else {
      return false;
    }
  }
  // Catches a trailing dot: "rc.1" ends with length 1, "rc." with 0.
  return identifier_length > 0;
}

PrefixedNumber parse_prefixed_number(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return PrefixedNumber::absent();
  std::string_view rest = text.substr(prefix.size());
  if (rest.empty()) return PrefixedNumber::number(0);
  // Without this, a lone "+" would be stripped below and read as 0.
  if (rest == "+" || rest == "-") return PrefixedNumber::invalid();
  if (rest.front() == '+') rest.remove_prefix(1);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return PrefixedNumber::invalid();
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value cannot wrap: after 1844674407370955161 a final 5 gives
    // exactly 2^64 - 1, while a final 6 is refused.
    if (value > (kMax - digit) / 10) return PrefixedNumber::invalid();
    value = value * 10 + digit;
  }
  return PrefixedNumber::number(value);
}

}  // namespace rorer_edazuri::base
