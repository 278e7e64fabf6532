/*
 * Turns a described path into a signed lease: the payload is filled in key by key, dumped as JSON,
 * encoded and only then signed. Random hexadecimal tokens come from here too. Nothing is stored,
 * so a lease exists only in the text handed back.
 */
#include "app/native/native_path_lease.h"

#include "base/crypto.h"
#include "base/json.h"

namespace rorer_edazuri::native_path_lease {

std::string hex_lower(std::span<const std::uint8_t> bytes) { return base::to_hex(bytes); }

std::string random_token(std::string_view prefix) { return std::string(prefix) + hex_lower(base::random_bytes(24)); }

std::string_view operation_name(NativePathOperation operation) { return wire_name(operation); }

NativePathLease issue_path_lease(const std::array<std::uint8_t, 32>& secret, const LeaseInput& input,
                                 std::uint64_t now_ms) {
  // An absent value becomes JSON null instead of a missing key, so the set of keys is the same for
  // every lease.
  auto optional_number = [](const std::optional<std::uint64_t>& value) {
    return value ? base::OrderedJson(*value) : base::OrderedJson(nullptr);
  };
  auto optional_text = [](const std::optional<std::string>& value) {
    return value ? base::OrderedJson(*value) : base::OrderedJson(nullptr);
  };
  // Issued at 1'000'000, a lease expires at 1'120'000; the payload and the returned struct both
  // take this one value.
  const std::uint64_t expires = now_ms + kLeaseLifetimeMs;
  base::OrderedJson payload = base::OrderedJson::object();
  payload["version"] = 1;
  payload["operation"] = operation_name(input.operation);
  payload["canonical_path"] = input.canonical_path;
  payload["path_kind"] = wire_name(input.kind);
  payload["path_type"] = wire_name(input.path_type);
  payload["source_kind"] = wire_name(input.source_kind);
  payload["token_id_hash"] = hex_lower(base::sha256(input.token));
  payload["issued_at_ms"] = now_ms;
  payload["expires_at_ms"] = expires;
  // Two leases for the same input in the same millisecond still differ by this value.
  payload["nonce"] = hex_lower(base::random_bytes(16));
  payload["display_label"] = input.display_label;
  payload["size_bytes"] = optional_number(input.size_bytes);
  payload["modified_ms"] = optional_number(input.modified_ms);
  payload["device_id"] = optional_text(input.device_id);
  payload["file_id"] = optional_text(input.file_id);

  // The signature covers the encoded text, exactly as the backend receives it.
  std::string text = base::base64url_encode(base::as_bytes(base::dump_json(payload)));
  // Computed before the "." is appended, because the separator is not part of the signed text.
  const auto signature = base::hmac_sha256(secret, base::as_bytes(text));
  text += '.';
  text += base::base64url_encode(signature);
  return NativePathLease{std::move(text), input.display_label, expires};
}

}  // namespace rorer_edazuri::native_path_lease
