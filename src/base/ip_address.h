#pragma once
// IP addresses as values: IPv4 and IPv6 in network order, their text forms, address blocks, and
// the one judgement of which addresses are not public that the browser, its proxy and the native
// services share.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace rorer_edazuri::base {

class IpAddress {
 public:
  using Ipv6Groups = std::array<std::uint16_t, 8>;

  static IpAddress v4(std::uint32_t value);
  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IpAddress v6(const Ipv6Groups& groups);

  // The strict text forms and nothing else: four decimal parts without leading zeros
  // ("192.168.0.1"), or IPv6 text with "::" and an optional IPv4 tail ("::ffff:10.0.0.1"); no
  // brackets, zones, ports or shortened IPv4 forms.
  static std::optional<IpAddress> parse(std::string_view text);
  static std::optional<IpAddress> parse_ipv4(std::string_view text);
  // The IPv6 text form alone; browsers read the inside of "[...]" hosts with the same rules.
  static std::optional<IpAddress> parse_ipv6(std::string_view text);

  bool is_v4() const { return !is_v6_; }
  bool is_v6() const { return is_v6_; }
  // Only for an IPv4 address: its 32 bits, first byte highest.
  std::uint32_t v4_value() const;
  // Only for an IPv6 address: its eight 16-bit groups.
  Ipv6Groups v6_groups() const;
  // Network order: 4 bytes for IPv4, 16 for IPv6.
  std::span<const std::uint8_t> bytes() const { return {bytes_.data(), is_v6_ ? 16u : 4u}; }

  // The IPv4 address carried in the last 32 bits of an IPv4-mapped (::ffff:0:0/96) or NAT64
  // (64:ff9b::/96) address; nothing for any other address.
  std::optional<IpAddress> embedded_ipv4() const;

  // How an IPv4-mapped address ends in IPv6 text: hexadecimal groups as browsers write hosts
  // ("::ffff:a00:1"), or the dotted IPv4 address RFC 5952 recommends for people ("::ffff:10.0.0.1").
  enum class MappedTail { Hex, Dotted };
  // Dotted decimal, or IPv6 in lower-case hexadecimal with the first longest run of two or more
  // zero groups written "::".
  std::string to_string(MappedTail tail = MappedTail::Hex) const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  IpAddress() = default;
  std::array<std::uint8_t, 16> bytes_{};
  bool is_v6_ = false;
};

// An address block: the addresses that share the first `prefix_length` bits with `base`.
struct IpNetwork {
  IpAddress base;
  int prefix_length = 0;

  // "10.0.0.0/8", "2001:db8::/32"; a bare address is a block of one.
  static std::optional<IpNetwork> parse(std::string_view text);
  // False for an address of the other family.
  bool contains(const IpAddress& address) const;
};

// Whether an IPv4 address lies in the blocks that are not public: this network, private,
// shared, loopback, link-local, protocol assignments, documentation, benchmarking (198.18.0.0/15),
// and everything from 224.0.0.0 up.
bool is_non_public_ipv4(const IpAddress& address);
// Whether an IPv4 address lies in 198.18.0.0/15, the benchmarking block some resolvers hand out
// for every name; callers that judge resolved addresses treat it apart.
bool is_benchmarking_ipv4(const IpAddress& address);
// Whether an IPv6 address is not a public unicast address: everything outside 2000::/3, and inside
// it 6to4 (2002::/16), 2001::/23, documentation (2001:db8::/32) and the retired test block whose
// first group lies in 3ff0 to 3fff. IPv4-mapped and NAT64 addresses are judged by their IPv4 address.
bool is_non_public_ipv6(const IpAddress& address);
// Either of the two above, by the address's family.
bool is_non_public_ip(const IpAddress& address);

}  // namespace rorer_edazuri::base
