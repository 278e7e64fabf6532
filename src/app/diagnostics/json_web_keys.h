#pragma once
// Private JSON Web Keys in free text: in any object that has a "kty" member, the values of the
// private members (d, p, q, dp, dq, qi and oth of RSA, d of EC and OKP, k of a symmetric key)
// become "<redacted private key>"; the public members stay. The object may be JSON as written,
// JSON inside a JSON string (its quotes escaped) or a dictionary printed with single quotes, on one
// line or many, and cut anywhere: a value cut short loses what is left of it. An object whose
// "kty" was cut away (a pretty-printed key cut between its lines) still loses the private members
// whose values are key material by their shape (see json_web_keys.cpp).

#include <cstdint>
#include <string>
#include <string_view>

namespace rorer_edazuri::diagnostics::redaction {

// `count` goes up by one per key that had a private member.
std::string redact_json_web_keys(std::string_view text, std::uint64_t& count);

}  // namespace rorer_edazuri::diagnostics::redaction
