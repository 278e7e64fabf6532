#pragma once
// How desktop updates are offered (the fixed policy the front end reads) and two small checks on
// pieces of version texts that version gates use for the suffix after a version's numeric part.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace rorer_edazuri::desktop_update_policy {

// The number read after a fixed word.
struct PrefixedNumber {
  enum class Kind {
    Absent,   // the text does not begin with the word
    Number,   // the word followed by a decimal number, or by nothing (which counts as 0)
    Invalid,  // the word followed by something else
  };
  Kind kind = Kind::Absent;
  std::uint64_t value = 0;

  static PrefixedNumber absent() { return {Kind::Absent, 0}; }
  static PrefixedNumber number(std::uint64_t value) { return {Kind::Number, value}; }
  static PrefixedNumber invalid() { return {Kind::Invalid, 0}; }
  bool operator==(const PrefixedNumber&) const = default;
};

// True when `text` is a non-empty list of dot-separated, non-empty identifiers of ASCII letters,
// digits and "-". Numeric identifiers may have leading zeros.
bool is_valid_prerelease(std::string_view text);

// Reads `text` as `prefix` followed by an optional "+" and decimal digits (leading zeros allowed, at
// most 2^64 - 1). Byte-wise and case-sensitive; an empty prefix matches every text.
PrefixedNumber parse_prefixed_number(std::string_view text, std::string_view prefix);

inline constexpr std::string_view kUpdateMode = "in_app";
inline constexpr std::string_view kReleasePagePath = "/brix/desktop/";
inline constexpr std::string_view kReleaseTagPrefix = "v";

// The scheme, host and port of an address ("https://host:8443" of "https://host:8443/a/b"); empty
// when the text is no absolute address.
std::string address_origin(std::string_view address);

// The policy for a feed endpoint: {"mode", "releasePageBaseUrl", "releaseTagPrefix"} in this order,
// the release pages lying under the endpoint's origin.
base::OrderedJson update_policy(std::string_view feed_endpoint);

}  // namespace rorer_edazuri::desktop_update_policy
