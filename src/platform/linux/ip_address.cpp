/*
 * Turns IPv6 text into its eight 16-bit groups, with inet_pton deciding what counts as an address.
 */
#include "platform/ip_address.h"

#include <arpa/inet.h>

#include <string>

namespace rorer_edazuri::platform {

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view text) {
  in6_addr addr{};
  if (::inet_pton(AF_INET6, std::string(text).c_str(), &addr) != 1) return std::nullopt;
  std::array<std::uint16_t, 8> groups{};
  // The bytes are in network order, so the first of a pair is the high half: 0x20, 0x01 gives
  // 0x2001.
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(addr.s6_addr[2 * i] << 8 | addr.s6_addr[2 * i + 1]);
  return groups;
}

}  // namespace rorer_edazuri::platform
