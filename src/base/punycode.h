#pragma once
// Punycode, the encoding of Unicode labels in the ASCII of domain names ("bücher" <-> "bcher-kva").
// Labels are sequences of code points; the "xn--" prefix is the caller's business.

#include <optional>
#include <string>
#include <string_view>

namespace rorer_edazuri::base {

// Nothing when a value would overflow.
std::optional<std::string> punycode_encode(std::u32string_view label);
// Nothing for text that is not Punycode: a character outside the digits, a number that overflows,
// or a code point beyond U+10FFFF or among the surrogates.
std::optional<std::u32string> punycode_decode(std::string_view text);

}  // namespace rorer_edazuri::base
