#pragma once
// Signed path leases: what the backend is handed instead of a raw path. A lease names one path and
// one operation, is good for 120 seconds, and is signed with the run's secret, which only this
// application and the backend it spawned know (the backend gets it in its environment).
//
// Lease text: base64url (no padding) of the compact JSON payload, ".", and base64url of the
// HMAC-SHA-256 of that encoded text under the 32 raw secret bytes. The payload's fifteen keys come
// in a fixed order: version, operation, canonical_path, path_kind, path_type, source_kind,
// token_id_hash, issued_at_ms, expires_at_ms, nonce, display_label, size_bytes, modified_ms,
// device_id, file_id.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/native/native_intake_state.h"
#include "app/native/native_types.h"

namespace rorer_edazuri::native_path_lease {

inline constexpr std::uint64_t kLeaseLifetimeMs = 120'000;

// Lower-case hexadecimal, two characters a byte, high nibble first.
std::string hex_lower(std::span<const std::uint8_t> bytes);
// `prefix` followed by 48 lower-case hexadecimal characters of 24 fresh random bytes.
std::string random_token(std::string_view prefix);
std::string_view operation_name(NativePathOperation operation);

// What a lease says about its path.
struct LeaseInput {
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::uint64_t> modified_ms;
  std::string canonical_path;  // as text
  std::string token;           // only its SHA-256 goes into the lease
  std::string display_label;
  std::optional<std::string> device_id;
  std::optional<std::string> file_id;
  NativePathType path_type = NativePathType::file;
  NativePathKind kind = NativePathKind::artifact;
  NativeSourceKind source_kind = NativeSourceKind::dialog;
  NativePathOperation operation = NativePathOperation::reveal;
};

struct NativePathLease {
  std::string text;
  std::string display_label;
  std::uint64_t expires_at_ms = 0;
};

// Signs a lease issued at `now_ms`. It cannot fail.
NativePathLease issue_path_lease(const std::array<std::uint8_t, 32>& secret, const LeaseInput& input,
                                 std::uint64_t now_ms);

}  // namespace rorer_edazuri::native_path_lease
