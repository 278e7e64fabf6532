/*
 * Reads minisign public keys and signatures from their text form and checks signed data with
 * libsodium. Both parsers split the text into lines, decode base64 to an exact length and then
 * copy fields from fixed offsets: two algorithm bytes, the key id, then the key or signature.
 * Parsing checks form only, so nothing in a parsed signature, its trusted comment included, is
 * proved until verify() succeeds. That call compares key ids, checks the signature over the data,
 * then checks a second signature that ties the trusted comment to the first.
 */
#include "base/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"

namespace rorer_edazuri::base::minisign {

namespace {

// This prefix has no trailing space because the space after it is optional; the trusted prefix
// includes its space and must match in full.
constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Algorithm, key id and Ed25519 key make 42 bytes; with a 64-byte signature in place of the key it
// is 74.
constexpr std::size_t kKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;

// The file's lines without their line ends; one final line break does not make an extra line.
std::vector<std::string_view> file_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // The test is <= so that empty text still gives one empty line. "a\nb\n" first gives "a", "b"
  // and "", and the last is dropped below. The views point into `text`, which must outlive them.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  if (lines.size() > 1 && lines.back().empty() && !text.empty() && text.back() == '\n') lines.pop_back();
  return lines;
}

// The line must already be known to start with the prefix, since remove_prefix() may not cut more
// than the view holds.
std::string_view after_untrusted_prefix(std::string_view line) {
  line.remove_prefix(kUntrustedPrefix.size());
  if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  return line;
}

Result<Bytes> decode_line(std::string_view line, std::string_view what, std::size_t expected) {
  auto bytes = base64_decode(line);
  if (!bytes) return err(fmt::format("The {} is not valid base64: {}", what, bytes.error()));
  // The exact length is what keeps the callers' fixed offsets and copies within the decoded bytes.
  if (bytes->size() != expected) {
    return err(fmt::format("The {} holds {} bytes instead of {}.", what, bytes->size(), expected));
  }
  return bytes;
}

}  // namespace

bool crypto_ready() {
  // The static runs sodium_init() once, even with several threads calling, and remembers a failure
  // too. The library returns 1 when it was already initialised, hence >= 0.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string key_id_text(const KeyId& id) {
  std::string out;
  // Bytes are written last to first, two digits each: 01 02 0A becomes "0A0201".
  for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

Result<PublicKey> parse_public_key(std::string_view text) {
  auto lines = file_lines(text);
  if (lines.size() == 2 && !lines[0].starts_with(kUntrustedPrefix)) {
    return err("The public key's first line is not an untrusted comment.");
  }
  if (lines.size() != 1 && lines.size() != 2) {
    return err(fmt::format("A public key has one or two lines, not {}.", lines.size()));
  }
  // The key is on the last line whether or not a comment precedes it, so a bare base64 line is
  // accepted too.
  auto decoded = decode_line(lines.back(), "public key line", kKeyBytes);
  if (!decoded) return std::move(decoded).take_error();
  const Bytes& bytes = *decoded;
  if (bytes[0] != 'E' || bytes[1] != 'd') {
    return err(fmt::format("The public key is for the algorithm \"{}\", not Ed25519.",
                           std::string(bytes.begin(), bytes.begin() + 2)));
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), bytes.data() + 2, key.key_id.size());
  std::memcpy(key.key.data(), bytes.data() + 10, key.key.size());
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  auto lines = file_lines(text);
  if (lines.size() != 4) return err(fmt::format("A signature has four lines, not {}.", lines.size()));
  if (!lines[0].starts_with(kUntrustedPrefix)) return err("The signature's first line is not an untrusted comment.");
  if (!lines[2].starts_with(kTrustedPrefix)) return err("The signature's third line is not a trusted comment.");
  auto decoded = decode_line(lines[1], "signature line", kSignatureBytes);
  if (!decoded) return std::move(decoded).take_error();
  const Bytes& bytes = *decoded;
  Signature signature;
  // Only the case of the second letter separates the forms: "Ed" signs the data itself, "ED" its
  // hash. verify() relies on this choice to pick the message it checks.
  if (bytes[0] == 'E' && bytes[1] == 'd') {
    signature.algorithm = Algorithm::legacy;
  } else if (bytes[0] == 'E' && bytes[1] == 'D') {
    signature.algorithm = Algorithm::prehashed;
  } else {
    return err(fmt::format("The signature uses the unknown algorithm \"{}\".", std::string(bytes.begin(), bytes.begin() + 2)));
  }
  std::memcpy(signature.key_id.data(), bytes.data() + 2, signature.key_id.size());
  std::memcpy(signature.signature.data(), bytes.data() + 10, signature.signature.size());
  // This line is a bare signature, with no algorithm or key id in front.
  auto global = decode_line(lines[3], "trusted comment's signature line", signature.global_signature.size());
  if (!global) return std::move(global).take_error();
  std::memcpy(signature.global_signature.data(), global->data(), global->size());
  signature.untrusted_comment = std::string(after_untrusted_prefix(lines[0]));
  // The comment is kept exactly as it stands after the prefix, because verify() feeds these bytes
  // to the second signature check; trimming it would make that check fail.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  return signature;
}

std::array<std::uint8_t, 64> prehash(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 64> digest{};
  // An unkeyed BLAKE2b hash of 64 bytes; the null key with length 0 selects the unkeyed form.
  crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
  return digest;
}

Status verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data) {
  if (!crypto_ready()) return err("The signature library could not be initialised.");
  // The id is only a label. Comparing it first gives a clearer message for a wrong key, while the
  // proof comes from the checks below.
  if (key.key_id != signature.key_id) {
    return err(fmt::format("The signature was made with the key {}, not with the trusted key {}.",
                           key_id_text(signature.key_id), key_id_text(key.key_id)));
  }
  int checked;
  if (signature.algorithm == Algorithm::prehashed) {
    auto digest = prehash(data);
    checked = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    checked = crypto_sign_verify_detached(signature.signature.data(), data.data(), data.size(), key.key.data());
  }
  if (checked != 0) return err("The signature does not match the signed data.");
  // The second signature covers the raw signature bytes followed by the comment without its
  // prefix: a 10-byte comment makes a 74-byte message. Including the signature stops a comment
  // from being moved to other data.
  std::vector<std::uint8_t> covered(signature.signature.begin(), signature.signature.end());
  covered.insert(covered.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), covered.data(), covered.size(),
                                  key.key.data()) != 0) {
    return err("The trusted comment's signature does not match: the comment was changed or signed with another key.");
  }
  return {};
}

}  // namespace rorer_edazuri::base::minisign
