#pragma once
// The percent-encode sets of URLs: which bytes of each URL part are written as "%XX".

#include <string>
#include <string_view>

namespace rorer_edazuri::base {

enum class EncodeSet {
  C0Control,     // control characters and everything beyond ASCII
  Fragment,      // the above, space, ", <, > and `
  Query,         // C0Control, space, ", #, < and >
  SpecialQuery,  // Query and ' (for the schemes browsers know)
  Path,          // Query, ?, `, { and }
  Userinfo,      // Path, /, :, ;, =, @, [ to ^ and |
  Component,     // Userinfo, $ to &, + and ,
};

bool in_encode_set(unsigned char byte, EncodeSet set);
// Appends the bytes, those in the set as "%XX" with upper-case hexadecimal digits.
void percent_encode_append(std::string& out, std::string_view bytes, EncodeSet set);
std::string percent_encode(std::string_view bytes, EncodeSet set);

}  // namespace rorer_edazuri::base
