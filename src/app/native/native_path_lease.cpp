#include "app/native/native_path_lease.h"

#include <algorithm>

#include "base/crypto.h"

namespace rorer_edazuri {

NativeIntakeState::NativeIntakeState() {
  auto bytes = base::random_bytes(lease_secret_.size());
  std::copy(bytes.begin(), bytes.end(), lease_secret_.begin());
}

namespace native_path_lease {

std::string hex_lower(std::span<const std::uint8_t> bytes) { return base::to_hex(bytes); }

}  // namespace native_path_lease
}  // namespace rorer_edazuri
