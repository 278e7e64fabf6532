/*
 * Turns textual IPv4 and IPv6 addresses and prefixes into byte form, prints them back, and decides
 * whether an address lies outside the publicly routed space. Parsing fills a 32-bit value or eight
 * 16-bit groups, which the v4 and v6 factories store as network-order bytes. Printing and
 * classification read them back through v4_value and v6_groups, which throw when asked for the
 * other family, so callers here test the family first. The IPv6 checks pull out an embedded IPv4
 * address and hand it to the IPv4 block table. Malformed text gives nullopt.
 */
#include "base/ip_address.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "base/text.h"

namespace rorer_edazuri::base {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Blocks of the IPv4 table, as (first address, prefix length); 224.0.0.0/3 is "224.0.0.0 and above".
struct V4Block {
  // Host bits must be zero, because in_block compares this with an already masked value.
  std::uint32_t first;
  int prefix;
};

constexpr std::uint32_t ip4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

constexpr V4Block kNonPublicV4[] = {
    {ip4(0, 0, 0, 0), 8},       // this network
    {ip4(10, 0, 0, 0), 8},      // private
    {ip4(100, 64, 0, 0), 10},   // shared address space
    {ip4(127, 0, 0, 0), 8},     // loopback
    {ip4(169, 254, 0, 0), 16},  // link-local
    {ip4(172, 16, 0, 0), 12},   // private
    {ip4(192, 0, 0, 0), 24},    // protocol assignments
    {ip4(192, 0, 2, 0), 24},    // documentation
    {ip4(192, 168, 0, 0), 16},  // private
    {ip4(198, 18, 0, 0), 15},   // benchmarking
    {ip4(198, 51, 100, 0), 24}, // documentation
    {ip4(203, 0, 113, 0), 24},  // documentation
    {ip4(224, 0, 0, 0), 3},     // multicast, reserved and broadcast
};

constexpr bool in_block(std::uint32_t value, V4Block block) {
  const std::uint32_t mask = block.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - block.prefix);
  return (value & mask) == block.first;
}

}  // namespace

IpAddress IpAddress::v4(std::uint32_t value) {
  IpAddress a;
  for (int i = 0; i < 4; ++i) a.bytes_[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  return a;
}

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return v4(ip4(a, b, c, d));
}

IpAddress IpAddress::v6(const Ipv6Groups& groups) {
  IpAddress a;
  a.is_v6_ = true;
  for (int i = 0; i < 8; ++i) {
    a.bytes_[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    a.bytes_[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xff);
  }
  return a;
}

std::uint32_t IpAddress::v4_value() const {
  if (is_v6_) throw std::logic_error("IpAddress::v4_value() called on an IPv6 address");
  return ip4(bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
}

IpAddress::Ipv6Groups IpAddress::v6_groups() const {
  if (!is_v6_) throw std::logic_error("IpAddress::v6_groups() called on an IPv4 address");
  Ipv6Groups groups{};
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(bytes_[2 * i] << 8 | bytes_[2 * i + 1]);
  return groups;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (auto v4 = parse_ipv4(text)) return v4;
  return parse_ipv6(text);
}

std::optional<IpAddress> IpAddress::parse_ipv4(std::string_view text) {
  std::uint32_t value = 0;
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    std::uint32_t part = 0;
    while (i < text.size() && is_digit(text[i]) && i - start < 3) part = part * 10 + static_cast<std::uint32_t>(text[i++] - '0');
    const std::size_t length = i - start;
    if (length == 0 || part > 255 || (length > 1 && text[start] == '0')) return std::nullopt;
    value = value << 8 | part;
    if (++parts == 4) break;
    if (i >= text.size() || text[i] != '.') return std::nullopt;
    ++i;
  }
  if (i != text.size()) return std::nullopt;
  return v4(value);
}

// Fills groups from the left and remembers in `compress` the index just after a "::"; the groups
// behind it are moved to the right end once the text is used up. No zone suffix or brackets are
// accepted.
std::optional<IpAddress> IpAddress::parse_ipv6(std::string_view input) {
  Ipv6Groups address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  // Returns -1 past the end, so the look-ahead below needs no bounds checks.
  const auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      // The "::" uses up one group itself, so it stands for at least one zero group. A second one
      // is refused above, since the split of zeros would be ambiguous.
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && hex_digit_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_digit_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last two groups.
      if (length == 0) return std::nullopt;
      // The digits just read as hex were the first decimal number, so step back and read them
      // again in base 10.
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return std::nullopt;
        int v4_piece = -1;
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          const int number = at(p) - '0';
          if (v4_piece == -1) {
            v4_piece = number;
          } else if (v4_piece == 0) {
            return std::nullopt;
          } else {
            v4_piece = v4_piece * 10 + number;
          }
          if (v4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end is refused; in "1::" the next character is another colon, which
      // the top of the loop takes.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Swap the groups after "::" with the zeros at the end, last one first. For "2001:db8::1",
    // compress is 3 and piece is 4, so one swap moves the 1 from index 3 to index 7.
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return v6(address);
}

// Recognises ::ffff:0:0/96 (mapped) and 64:ff9b::/96 (NAT64), where the last two groups hold the
// IPv4 address: 64:ff9b::a00:1 gives 10.0.0.1.
std::optional<IpAddress> IpAddress::embedded_ipv4() const {
  if (!is_v6_) return std::nullopt;
  const auto g = v6_groups();
  const bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff;
  const bool nat64 = g[0] == 0x64 && g[1] == 0xff9b && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0;
  if (!mapped && !nat64) return std::nullopt;
  return v4(static_cast<std::uint32_t>(g[6]) << 16 | g[7]);
}

std::string IpAddress::to_string(MappedTail tail) const {
  if (!is_v6_) return fmt::format("{}.{}.{}.{}", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
  const auto g = v6_groups();
  if (tail == MappedTail::Dotted && g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff) {
    return "::ffff:" + v4(static_cast<std::uint32_t>(g[6]) << 16 | g[7]).to_string();
  }
  // The first longest run of zero groups, if it is at least two long, becomes "::".
  int best_start = -1;
  // Starting at 1 with a strict comparison leaves a lone zero group written out and lets the first
  // of two equal runs win.
  int best_length = 1;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out;
  out.reserve(40);
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      // Earlier groups have already written their trailing colon, so one more completes the "::";
      // only a run at the very start needs both.
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    fmt::format_to(std::back_inserter(out), "{:x}", g[i]);
    if (i != 7) out += ':';
  }
  return out;
}

std::optional<IpNetwork> IpNetwork::parse(std::string_view text) {
  const std::size_t slash = text.find('/');
  auto base = IpAddress::parse(text.substr(0, slash));
  if (!base) return std::nullopt;
  const int bits = base->is_v6() ? 128 : 32;
  if (slash == std::string_view::npos) return IpNetwork{*base, bits};
  const std::string_view length = text.substr(slash + 1);
  if (length.empty() || length.size() > 3 || !std::all_of(length.begin(), length.end(), is_digit)) return std::nullopt;
  int prefix = 0;
  for (char c : length) prefix = prefix * 10 + (c - '0');
  if (prefix > bits) return std::nullopt;
  return IpNetwork{*base, prefix};
}

bool IpNetwork::contains(const IpAddress& address) const {
  if (address.is_v6() != base.is_v6()) return false;
  const auto a = address.bytes();
  const auto b = base.bytes();
  int remaining = prefix_length;
  for (std::size_t i = 0; i < a.size() && remaining > 0; ++i, remaining -= 8) {
    // A /12 compares the first byte in full and the second under 0xf0.
    const auto mask = static_cast<std::uint8_t>(remaining >= 8 ? 0xff : 0xff << (8 - remaining));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// False for an IPv6 address means "not applicable", not "public"; is_non_public_ip picks the check
// by family.
bool is_non_public_ipv4(const IpAddress& address) {
  if (!address.is_v4()) return false;
  const std::uint32_t value = address.v4_value();
  return std::any_of(std::begin(kNonPublicV4), std::end(kNonPublicV4), [&](V4Block b) { return in_block(value, b); });
}

bool is_benchmarking_ipv4(const IpAddress& address) {
  return address.is_v4() && in_block(address.v4_value(), {ip4(198, 18, 0, 0), 15});
}

bool is_non_public_ipv6(const IpAddress& address) {
  if (!address.is_v6()) return false;
  // Must come before the range test: both embedding prefixes lie outside 2000::/3, so a public
  // IPv4 address inside them would otherwise count as non-public.
  if (auto v4 = address.embedded_ipv4()) return is_non_public_ipv4(*v4);
  const auto g = address.v6_groups();
  // Whatever lies outside 2000::/3 is non-public, which covers ::1, fc00::/7 and fe80::/10 without
  // naming them. The tests below carve exceptions out of that range.
  const bool global_unicast = g[0] >= 0x2000 && g[0] <= 0x3fff;
  const bool six_to_four = g[0] == 0x2002;
  const bool ietf_protocols = g[0] == 0x2001 && g[1] < 0x0200;
  const bool documentation = g[0] == 0x2001 && g[1] == 0x0db8;
  const bool retired_test_block = g[0] >= 0x3ff0 && g[0] <= 0x3fff;
  return !global_unicast || six_to_four || ietf_protocols || documentation || retired_test_block;
}

bool is_non_public_ip(const IpAddress& address) {
  return address.is_v6() ? is_non_public_ipv6(address) : is_non_public_ipv4(address);
}

}  // namespace rorer_edazuri::base
