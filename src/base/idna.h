#pragma once
// Internationalised domain names in their ASCII form, the way browsers turn a host into the name
// they look up: UTS 46 processing with the settings of the URL rules (non-transitional, joiner and
// bidi checks, no hyphen or DNS length checks, no STD3 restrictions), then Punycode for every
// label that is not ASCII.

#include <string>
#include <string_view>

#include "base/result.h"

namespace rorer_edazuri::base {

// `domain` is UTF-8 text. Fails for a name that has a disallowed code point, a broken "xn--"
// label, a label that breaks the joiner or bidi rules, or that comes out empty.
Result<std::string> domain_to_ascii(std::string_view domain);

}  // namespace rorer_edazuri::base
