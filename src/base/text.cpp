/*
 * Checks, repairs, trims and converts text held as bytes, mostly UTF-8, without keeping any state
 * between calls. The UTF-8 functions share one classifier of lead bytes, so validation, error
 * reports, lossy repair and trimming agree on what a valid sequence is. Text meant for a single
 * printed line is first repaired, then walked once: complete terminal sequences are dropped, and
 * leftover controls and direction marks are spelled out as escapes. Functions that answer a
 * string_view point into the caller's text, which must outlive the result.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <unicase.h>

namespace rorer_edazuri::base {

namespace {

// What a lead byte promises: the sequence length and the allowed range of the second byte
// (the first continuation byte is narrowed to rule out overlong forms and surrogates).
struct LeadByte {
  std::size_t length;  // 0: not a lead byte
  unsigned char second_lo, second_hi;
};

// 0x80 to 0xC1 and 0xF5 upwards start nothing: they are continuation bytes, leads of overlong
// two-byte forms, or leads beyond U+10FFFF.
LeadByte classify_lead(unsigned char b0) {
  if (b0 < 0x80) return {1, 0, 0};
  if (b0 >= 0xC2 && b0 <= 0xDF) return {2, 0x80, 0xBF};
  auto byte = [](unsigned value) { return static_cast<unsigned char>(value); };
  // E0 needs a second byte from A0, since E0 9F BF would spell U+07FF, which fits in two bytes. ED
  // stops at 9F because ED A0 would begin the surrogates at U+D800.
  if (b0 >= 0xE0 && b0 <= 0xEF) return {3, byte(b0 == 0xE0 ? 0xA0 : 0x80), byte(b0 == 0xED ? 0x9F : 0xBF)};
  // F0 starts at 90 to exclude code points below U+10000; F4 ends at 8F, which caps the range at
  // U+10FFFF.
  if (b0 >= 0xF0 && b0 <= 0xF4) return {4, byte(b0 == 0xF0 ? 0x90 : 0x80), byte(b0 == 0xF4 ? 0x8F : 0xBF)};
  return {0, 0, 0};
}

// How many bytes at `i` continue the sequence its lead byte starts (the lead byte counts).
std::size_t matched_prefix(std::string_view s, std::size_t i, const LeadByte& lead) {
  std::size_t k = 1;
  while (k < lead.length && i + k < s.size()) {
    auto b = static_cast<unsigned char>(s[i + k]);
    // Only the second byte has a range that depends on the lead; later ones take the full
    // continuation range.
    unsigned char lo = k == 1 ? lead.second_lo : 0x80, hi = k == 1 ? lead.second_hi : 0xBF;
    if (b < lo || b > hi) break;
    ++k;
  }
  return k;
}

// Length of the valid UTF-8 sequence at `i`, or 0 when the bytes there do not start one.
std::size_t valid_sequence_length(std::string_view s, std::size_t i) {
  LeadByte lead = classify_lead(static_cast<unsigned char>(s[i]));
  if (lead.length <= 1) return lead.length;
  return matched_prefix(s, i, lead) == lead.length ? lead.length : 0;
}

// How many bytes of a broken sequence at `i` form one maximal invalid prefix.
std::size_t invalid_prefix_length(std::string_view s, std::size_t i) {
  LeadByte lead = classify_lead(static_cast<unsigned char>(s[i]));
  // The answer is at least 1, so a caller that skips by it moves forward. For E2 82 41 it is 2,
  // and the 41 is read afresh as "A".
  return lead.length == 0 ? 1 : matched_prefix(s, i, lead);
}

// Takes code points, not bytes: 0x85 and 0xA0 are two bytes long in UTF-8. The zero-width space
// U+200B lies just outside the range below and does not count.
bool is_unicode_space(std::uint32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// `len` must be the non-zero answer of valid_sequence_length() for the same `i`; nothing is
// checked here. E2 82 AC gives 0x2000 + 0x80 + 0x2C = U+20AC.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = valid_sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::optional<Utf8Error> find_utf8_error(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = valid_sequence_length(bytes, i);
    if (n > 0) {
      i += n;
      continue;
    }
    std::size_t broken = invalid_prefix_length(bytes, i);
    // A sequence that is correct so far but cut by the end of the input has no error length, since
    // more bytes could complete it. "a" followed by E2 82 reports index 1 and no length; with a 41
    // after them the length is 2.
    if (classify_lead(static_cast<unsigned char>(bytes[i])).length > 0 && i + broken == bytes.size()) {
      return Utf8Error{i, std::nullopt};
    }
    return Utf8Error{i, broken};
  }
  return std::nullopt;
}

std::optional<std::string> utf8_error_text(std::string_view bytes) {
  auto bad = find_utf8_error(bytes);
  if (!bad) return std::nullopt;
  auto index = std::to_string(bad->valid_up_to);
  if (!bad->error_length) return "incomplete utf-8 byte sequence from index " + index;
  return "invalid utf-8 sequence of " + std::to_string(*bad->error_length) + " bytes from index " + index;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = valid_sequence_length(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      // One U+FFFD stands for each maximal broken prefix, not for each byte, so the output can be
      // longer or shorter than the input.
      out.append("\xEF\xBF\xBD");
      i += invalid_prefix_length(bytes, i);
    }
  }
  return out;
}

namespace {

// Cannot be mistaken for a real end, which is at most the size of the text.
constexpr std::size_t kNotASequence = std::string_view::npos;

// The cast matters where char is signed: bytes from 0x80 up would otherwise compare as negative.
bool in_range(char c, unsigned char low, unsigned char high) {
  auto b = static_cast<unsigned char>(c);
  return b >= low && b <= high;
}

// A C1 control in UTF-8 (U+0080 to U+009F) at `i`: its code, or 0.
unsigned char c1_at(std::string_view s, std::size_t i) {
  // For this range the second byte equals the code itself: C2 9B is U+009B.
  if (i + 1 < s.size() && static_cast<unsigned char>(s[i]) == 0xC2 && in_range(s[i + 1], 0x80, 0x9F)) {
    return static_cast<unsigned char>(s[i + 1]);
  }
  return 0;
}

// The end of a control sequence's parameters and final byte starting at `k`.
std::size_t csi_end(std::string_view s, std::size_t k) {
  while (k < s.size() && in_range(s[k], 0x30, 0x3F)) ++k;
  while (k < s.size() && in_range(s[k], 0x20, 0x2F)) ++k;
  // Parameters, then intermediates, then one final byte: for "31m" the end is just after the "m".
  // Any other order, or text that stops early, is no sequence.
  if (k < s.size() && in_range(s[k], 0x40, 0x7E)) return k + 1;
  return kNotASequence;
}

// The end of a command string (OSC, DCS, SOS, PM, APC) starting at `k`: after its terminator (BEL,
// ESC \ or the C1 string terminator). Without one in the line it is no sequence: it is shown, and
// the text after it stays readable.
std::size_t string_end(std::string_view s, std::size_t k) {
  for (; k < s.size(); ++k) {
    if (s[k] == '\a') return k + 1;
    if (s[k] == '\x1b' && k + 1 < s.size() && s[k + 1] == '\\') return k + 2;
    if (c1_at(s, k) == 0x9C) return k + 2;
  }
  return kNotASequence;
}

// The right-to-left and left-to-right marks, embeddings, overrides and isolates at `i` (U+061C,
// U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069): its code point, or 0. They can make a line
// read in another order than it is written.
char32_t bidi_control_at(std::string_view s, std::size_t i) {
  // Reading past the end gives 0, which matches none of the tests below, so a truncated mark needs
  // no bounds check of its own.
  auto byte = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  if (byte(i) == 0xD8 && byte(i + 1) == 0x9C) return 0x061C;
  if (byte(i) != 0xE2) return 0;
  // The lead byte E2 contributes 0x2000: E2 80 AE gives 0x2000 + 0 + 0x2E = U+202E. The value
  // counts only once the next line has confirmed both continuation bytes.
  const char32_t code = 0x2000 + ((byte(i + 1) & 0x3Fu) << 6) + (byte(i + 2) & 0x3Fu);
  if ((byte(i + 1) & 0xC0) != 0x80 || (byte(i + 2) & 0xC0) != 0x80) return 0;
  const bool bidi = code == 0x200E || code == 0x200F || (code >= 0x202A && code <= 0x202E) ||
                    (code >= 0x2066 && code <= 0x2069);
  return bidi ? code : 0;
}

// Holds only for the codes bidi_control_at() answers: U+061C takes two bytes, the others three.
std::size_t utf8_size(char32_t code) { return code < 0x800 ? 2 : 3; }

// The end of the escape sequence whose ESC is just before `j`.
std::size_t escape_end(std::string_view s, std::size_t j) {
  if (j >= s.size()) return kNotASequence;
  char c = s[j];
  if (c == '[') return csi_end(s, j + 1);
  if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') return string_end(s, j + 1);
  // "ESC space" announces the form of the controls and the conformance level: F, G, L, M or N only.
  if (c == ' ') {
    const bool defined = j + 1 < s.size() && std::string_view("FGLMN").find(s[j + 1]) != std::string_view::npos;
    return defined ? j + 2 : kNotASequence;
  }
  if (in_range(c, 0x20, 0x2F)) {
    std::size_t k = j;
    while (k < s.size() && in_range(s[k], 0x20, 0x2F)) ++k;
    // One or more intermediates need a final byte: in ESC ( B the end is after the "B".
    if (k < s.size() && in_range(s[k], 0x30, 0x7E)) return k + 1;
    return kNotASequence;
  }
  if (in_range(c, 0x30, 0x7E)) return j + 1;
  return kNotASequence;
}

// The end of the sequence a C1 introducer at `i` begins, or kNotASequence for another C1 control.
std::size_t c1_sequence_end(std::string_view s, std::size_t i, unsigned char code) {
  // Both bytes of the introducer are skipped. Each code here is the character after ESC plus 0x40,
  // so 0x9B acts as ESC [ and 0x9D as ESC ].
  if (code == 0x9B) return csi_end(s, i + 2);
  if (code == 0x9D || code == 0x90 || code == 0x98 || code == 0x9E || code == 0x9F) return string_end(s, i + 2);
  return kNotASequence;
}

// Must flag whatever append_printable_line() would change, because unflagged text is copied as it
// is. A false alarm on broken bytes costs only the slower path.
bool needs_cleaning(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if ((b < 0x20 && b != '\t') || b == 0x7F || c1_at(text, i) != 0 || bidi_control_at(text, i) != 0) return true;
  }
  return !is_valid_utf8(text);
}

constexpr char kHex[] = "0123456789abcdef";

void append_escaped_bidi(std::string& out, char32_t code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

void append_escaped_control(std::string& out, unsigned char code, bool c1) {
  if (code == '\r') {
    out += "\\r";
  } else if (code == '\n') {
    out += "\\n";
  } else {
    out += c1 ? "\\u00" : "\\x";
    out += kHex[code >> 4];
    out += kHex[code & 0xF];
  }
}

}  // namespace

void append_printable_line(std::string& out, std::string_view text) {
  if (!needs_cleaning(text)) {
    out.append(text);
    return;
  }
  // Repair comes first so that the steps of two and three bytes below land on character
  // boundaries. `valid` owns the bytes `s` looks at.
  const std::string valid = utf8_lossy(text);
  const std::string_view s = valid;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b == 0x1B) {
      std::size_t end = escape_end(s, i + 1);
      // A complete sequence vanishes, so ESC [31m before "red" leaves "red". Otherwise the ESC
      // falls through to the control branch and is shown as \x1b, with the text after it kept.
      if (end != kNotASequence) {
        i = end;
        continue;
      }
    }
    if (char32_t code = bidi_control_at(s, i)) {
      append_escaped_bidi(out, code);
      i += utf8_size(code);
      continue;
    }
    if (unsigned char code = c1_at(s, i)) {
      std::size_t end = c1_sequence_end(s, i, code);
      if (end != kNotASequence) {
        i = end;
      } else {
        append_escaped_control(out, code, true);
        i += 2;
      }
      continue;
    }
    if ((b < 0x20 && b != '\t') || b == 0x7F) {
      append_escaped_control(out, b, false);
    } else {
      // Longer characters are copied byte by byte. Their continuation bytes cannot trigger the
      // tests above, as C2, D8 and E2 occur only as lead bytes.
      out += static_cast<char>(b);
    }
    ++i;
  }
}

std::string printable_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_printable_line(out, text);
  return out;
}

// Counts the bytes that are not continuation bytes, which in valid UTF-8 is the number of code
// points; a letter with a combining accent counts as two.
std::size_t utf8_length(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Cuts only where a new character starts, so none is split: two characters of "aéb" are the
      // first three bytes.
      if (chars == max_chars) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

// The vertical tab is not included, unlike in is_unicode_space().
bool is_ascii_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = valid_sequence_length(text, i);
    // An invalid byte ends the trimming and stays in the result; the test for 0 also keeps
    // decode_at() from a length it cannot handle.
    if (n == 0 || !is_unicode_space(decode_at(text, i, n))) break;
    i += n;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Steps back over at most three continuation bytes to find the lead of the last character.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t n = valid_sequence_length(text, start);
    // The sequence must fill exactly the bytes up to `end`; a stray continuation byte fails this
    // and stops the trimming before anything is decoded.
    if (n != end - start || !is_unicode_space(decode_at(text, start, n))) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

// Bytes outside A to Z stay as they are, so UTF-8 text remains intact and the locale has no
// influence.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

namespace {

using CaseMapping = std::uint8_t* (*)(const std::uint8_t*, std::size_t, const char*, uninorm_t, std::uint8_t*,
                                      std::size_t*);

std::string map_case(std::string_view text, CaseMapping mapping) {
  // Invalid UTF-8 comes back unchanged, because the library's mappings expect valid input.
  if (text.empty() || !is_valid_utf8(text)) return std::string(text);
  std::size_t length = 0;
  // No language: the mappings every language shares, special casing included.
  std::unique_ptr<std::uint8_t, decltype(&std::free)> mapped(
      mapping(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), nullptr, nullptr, nullptr, &length),
      &std::free);
  // With no result buffer passed in, the library allocates one, which free() releases; null means
  // the mapping failed, and the text is answered unchanged.
  if (!mapped) return std::string(text);
  // The mapped length can differ from the original, as "ß" becomes "SS" in upper case, so the
  // length the library reported is used.
  return std::string(reinterpret_cast<const char*>(mapped.get()), length);
}

}  // namespace

std::string unicode_lower(std::string_view text) { return map_case(text, &u8_tolower); }
std::string unicode_upper(std::string_view text) { return map_case(text, &u8_toupper); }

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignore_ascii_case(text.substr(0, prefix.size()), prefix);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs one step past the last character to emit the final part. There is thus at least one part:
  // "" gives one empty part, and "a..b" gives "a", "" and "b".
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == separator) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // An empty `from` would match at every position without moving on, and the loop would not end.
  if (from.empty()) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    // The search resumes after the match, so inserted text is not searched again: replacing "aa"
    // by "b" in "aaa" gives "ba".
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before it can happen: after 1844674407370955161 a digit 5 still fits and
    // gives the maximum, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits after the percent sign; "%4" at the end or "%zz" is kept
    // literally. Decoding is done once, so "%2541" becomes "%41". The result may hold any byte,
    // zero included, and need not be valid UTF-8.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_digit_value(text[i + 1]);
      const int low = hex_digit_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The message is copied at once, since a later strerror() call may overwrite the library's buffer.
std::string errno_text(int code) { return std::strerror(code); }

}  // namespace rorer_edazuri::base
