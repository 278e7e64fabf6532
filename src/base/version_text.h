#pragma once
// Two small checks on pieces of version texts, for version rules that read the suffix after a
// version's numeric part: whether a dot-separated identifier list (the text after a "-" or a "+")
// is well formed, and the number that follows a fixed word ("rc7", "b2"). Both work on bytes.

#include <cstdint>
#include <string_view>

namespace rorer_edazuri::base {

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

}  // namespace rorer_edazuri::base
