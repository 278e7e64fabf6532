/*
 * Decides for each byte of a URL part whether it is written as itself or as "%XX". A 256-entry
 * table built at compile time holds one mask per byte, with a bit for each encode set, so a lookup
 * is one index and one AND. The membership test and both encoding functions read that same table,
 * and percent_encode() is the appending form run on a fresh string.
 */
#include "base/percent_encode.h"

#include <array>
#include <cstdint>

namespace rorer_edazuri::base {

namespace {

// One bit per set for each byte; every set includes the sets before it except that Fragment and
// Query branch off C0Control separately.
enum Bit : std::uint8_t {
  kC0 = 1,
  kFragment = 2,
  kQuery = 4,
  kSpecialQuery = 8,
  kPath = 16,
  kUserinfo = 32,
  kComponent = 64,
};

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  const auto add = [&t](unsigned char c, std::uint8_t bits) { t[c] |= bits; };
  const std::uint8_t all = kC0 | kFragment | kQuery | kSpecialQuery | kPath | kUserinfo | kComponent;
  for (int c = 0; c < 0x20; ++c) add(static_cast<unsigned char>(c), all);
  // DEL and all bytes from 0x80 up belong to every set, so UTF-8 text is escaped byte by byte: "é"
  // (C3 A9) becomes "%C3%A9".
  for (int c = 0x7F; c < 0x100; ++c) add(static_cast<unsigned char>(c), all);
  const std::uint8_t from_query = kQuery | kSpecialQuery | kPath | kUserinfo | kComponent;
  for (unsigned char c : {' ', '"', '<', '>'}) add(c, kFragment | from_query);
  // The backtick skips both query sets; it returns with the path characters below.
  add('`', kFragment);
  add('#', from_query);
  // The apostrophe is in SpecialQuery alone; Path and the sets after it leave it as it is.
  add('\'', kSpecialQuery);
  const std::uint8_t from_path = kPath | kUserinfo | kComponent;
  for (unsigned char c : {'?', '`', '{', '}'}) add(c, from_path);
  const std::uint8_t from_userinfo = kUserinfo | kComponent;
  for (unsigned char c : {'/', ':', ';', '=', '@', '[', '\\', ']', '^', '|'}) add(c, from_userinfo);
  // "%" is escaped by Component only. The other sets keep existing escapes: "%20" stays "%20"
  // under Path but becomes "%2520" under Component.
  for (unsigned char c : {'$', '%', '&', '+', ','}) add(c, kComponent);
  return t;
}

constexpr auto kTable = make_table();

constexpr std::uint8_t bit_of(EncodeSet set) {
  switch (set) {
    case EncodeSet::C0Control: return kC0;
    case EncodeSet::Fragment: return kFragment;
    case EncodeSet::Query: return kQuery;
    case EncodeSet::SpecialQuery: return kSpecialQuery;
    case EncodeSet::Path: return kPath;
    case EncodeSet::Userinfo: return kUserinfo;
    case EncodeSet::Component: return kComponent;
  }
  return kC0;
}

}  // namespace

bool in_encode_set(unsigned char byte, EncodeSet set) { return (kTable[byte] & bit_of(set)) != 0; }

void percent_encode_append(std::string& out, std::string_view bytes, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::uint8_t bit = bit_of(set);
  for (char ch : bytes) {
    // Where char is signed, a byte from 0x80 up would be a negative table index without this cast.
    const auto c = static_cast<unsigned char>(ch);
    if (kTable[c] & bit) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
}

std::string percent_encode(std::string_view bytes, EncodeSet set) {
  std::string out;
  out.reserve(bytes.size());
  percent_encode_append(out, bytes, set);
  return out;
}

}  // namespace rorer_edazuri::base
