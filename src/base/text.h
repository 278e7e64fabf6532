#pragma once
// Text helpers: UTF-8 checks and the small string operations the shell uses everywhere.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rorer_edazuri::base {

bool is_valid_utf8(std::string_view bytes);
// Where bytes first stop being UTF-8: the length of the valid text before that point, and the
// length of the broken sequence there (1 to 3), or nothing when the bytes end inside a character.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_length;
};
std::optional<Utf8Error> find_utf8_error(std::string_view bytes);
// The same place in a decoder's words ("invalid utf-8 sequence of 1 bytes from index 3",
// "incomplete utf-8 byte sequence from index 7"); nothing when the bytes are valid.
std::optional<std::string> utf8_error_text(std::string_view bytes);
// Replaces every invalid UTF-8 sequence with U+FFFD, the way a lossy decoder does: each maximal
// invalid prefix becomes one replacement character.
std::string utf8_lossy(std::string_view bytes);
// The text as one printable line for a log: invalid UTF-8 replaced with U+FFFD, terminal escape
// and control sequences (CSI, OSC, DCS and the short ESC forms, in 7-bit or C1 spelling) removed,
// and every other control character shown escaped ("\r", "\n", "\x07", "\u0085"); tabs stay.
// Printable text comes back unchanged, so applying it twice changes nothing.
std::string printable_line(std::string_view text);
void append_printable_line(std::string& out, std::string_view text);
// Number of Unicode scalar values in valid UTF-8 text.
std::size_t utf8_length(std::string_view text);
// The longest prefix of valid UTF-8 text with at most `max_chars` scalar values.
std::string_view utf8_prefix(std::string_view text, std::size_t max_chars);

bool is_ascii_whitespace(char c);
// Trims Unicode white space (the ASCII set, U+0085, U+00A0 and the other White_Space code points).
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix);
// Full Unicode case mapping, the same in every language: a letter may become several ("ß" upper-
// cases to "SS", the ligature "ﬁ" to "FI") and a letter of another alphabet may map into ASCII
// (the long s "ſ" upper-cases to "S"). Text that is not valid UTF-8 comes back unchanged.
std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);

std::vector<std::string_view> split(std::string_view text, char separator);
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// Strict unsigned decimal: digits only, no sign, no spaces, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text);

// The value of one hexadecimal digit (either case), or -1 for any other character.
int hex_digit_value(char c);
// Replaces each "%" followed by two hexadecimal digits with the byte they name; every other
// character, a "%" without two digits after it included, is kept as it is. The result is bytes:
// callers that need text check or repair its UTF-8.
std::string percent_decode(std::string_view text);

// The system's words for an error number (errno), as the C library gives them.
std::string errno_text(int code);

}  // namespace rorer_edazuri::base
