#pragma once
// Hashes, MACs, randomness and the byte encodings the system exchanges (OpenSSL's libcrypto).

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace rorer_edazuri::base {

using Bytes = std::vector<std::uint8_t>;
using Sha256Digest = std::array<std::uint8_t, 32>;

std::span<const std::uint8_t> as_bytes(std::string_view text);

Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view text);
// Incremental SHA-256 for files and streams.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> data);
  void update(std::string_view text) { update(as_bytes(text)); }
  Sha256Digest finish();

 private:
  void* ctx_;
};

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// Bytes from the operating system's secure random source; throws only when that source is broken.
Bytes random_bytes(std::size_t count);

std::string to_hex(std::span<const std::uint8_t> data);  // lower case
Result<Bytes> from_hex(std::string_view text);

std::string base64_encode(std::span<const std::uint8_t> data);         // standard, padded
std::string base64url_encode(std::span<const std::uint8_t> data);      // URL-safe, no padding
Result<Bytes> base64_decode(std::string_view text);                    // standard, padding required
Result<Bytes> base64url_decode(std::string_view text);                 // URL-safe, no padding

// Compares two byte strings in time independent of where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace rorer_edazuri::base
