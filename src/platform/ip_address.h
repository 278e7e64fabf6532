#pragma once
// Reading an IPv6 address as the system's resolver reads it.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace rorer_edazuri::platform {

// The eight 16-bit groups of an IPv6 address in text form ("::1", "fe80::1", "::ffff:1.2.3.4");
// nothing when the text is not one (no zone, no brackets).
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view text);

}  // namespace rorer_edazuri::platform
