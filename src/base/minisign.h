#pragma once
// Minisign public keys and signatures (Ed25519, libsodium), read from the text of their files and
// checked against the signed bytes.
//
// A public-key file is an untrusted comment line and a key line: base64 of "Ed", the 8-byte key id
// and the 32-byte Ed25519 key. A signature file has four lines: an untrusted comment, base64 of the
// algorithm ("Ed": the bytes signed as they are; "ED": their BLAKE2b-512 digest signed), the key id
// and the 64-byte signature, then the trusted comment and base64 of the global signature, which
// covers the signature and the trusted comment's text together.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace rorer_edazuri::base::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class Algorithm { legacy, prehashed };

struct Signature {
  Algorithm algorithm = Algorithm::prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string untrusted_comment;  // without "untrusted comment: "
  std::string trusted_comment;    // without "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Reads a public-key file's text; a lone key line (without the comment line) is read too.
Result<PublicKey> parse_public_key(std::string_view text);
// Reads a signature file's text (line feeds or CR LF; a final line break is optional).
Result<Signature> parse_signature(std::string_view text);

// Checks, in this order, that the key ids agree, that the signature covers `data` and that the
// global signature covers the signature and its trusted comment.
Status verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data);

// The key id as minisign shows it: 16 upper-case hexadecimal digits, most significant byte first.
std::string key_id_text(const KeyId& id);

// The BLAKE2b-512 digest that a prehashed signature signs.
std::array<std::uint8_t, 64> prehash(std::span<const std::uint8_t> data);

// Sets up libsodium once; answers whether it can be used.
bool crypto_ready();

}  // namespace rorer_edazuri::base::minisign
