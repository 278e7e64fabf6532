/*
 * Wraps libcrypto's SHA-256 and HMAC, the kernel's random source, and hex and base64 conversion.
 * The one-shot hash runs through the incremental class, which owns its context from constructor to
 * destructor. Both base64 variants share one encoder and one decoder, told apart only by alphabet
 * and padding. Malformed text comes back as an error result, while a failed hash setup or random
 * read throws.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

#include "base/text.h"

namespace rorer_edazuri::base {

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  // The span borrows the text's storage, so it must not outlive the text.
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256 hasher;
  hasher.update(data);
  return hasher.finish();
}

Sha256Digest sha256(std::string_view text) { return sha256(as_bytes(text)); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 could not be initialised");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::span<const std::uint8_t> data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

// Ends the hash. The context is not initialised again, so one object serves for one digest, and
// update() must not follow.
Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest.data(), &length);
  return digest;
}

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Sha256Digest digest{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), digest.data(),
       &length);
  return digest;
}

// Straight from the kernel's generator: OpenSSL's would first load its configuration and providers,
// several milliseconds that the first caller waits for, and that caller is start-up, before the
// window exists.
Bytes random_bytes(std::size_t count) {
  Bytes out(count);
  std::size_t filled = 0;
  while (filled < count) {
    // The kernel may hand over fewer bytes than asked for, so each pass requests only the part
    // still missing.
    ssize_t got = getrandom(out.data() + filled, count - filled, 0);
    if (got < 0) {
      // A signal arrived before any byte was delivered; `filled` is unchanged and the same request
      // is repeated.
      if (errno == EINTR) continue;
      throw std::runtime_error("the secure random source failed");
    }
    filled += static_cast<std::size_t>(got);
  }
  return out;
}

std::string to_hex(std::span<const std::uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (auto byte : data) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
  return out;
}

namespace {
constexpr char kStandardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const std::uint8_t> data, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four characters: 4 bytes give (4 + 2) / 3 * 4 = 8. Without
  // padding this may reserve slightly more than is used.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    out.push_back(alphabet[n & 63]);
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    // One or two bytes remain, placed at the top of the 24-bit group with zeros below. The single
    // byte 77 gives the indexes 19 and 16, so "TQ", then "==" when padded.
    std::uint32_t n = data[i] << 16;
    if (rest == 2) n |= data[i + 1] << 8;
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(n >> 6) & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Result<Bytes> decode(std::string_view text, const char* alphabet, bool padded) {
  int table[256];
  for (int& v : table) v = -1;
  // The index is cast to unsigned char because plain char may be signed, and a negative value
  // would fall outside the table.
  for (int k = 0; k < 64; ++k) table[static_cast<unsigned char>(alphabet[k])] = k;
  if (padded) {
    if (text.size() % 4 != 0) return err("The base64 text has a length that is not a multiple of four.");
    // At most two "=" are taken off the end. One found anywhere else is not in the alphabet and
    // fails in the loop below.
    std::size_t pads = 0;
    while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
    text.remove_suffix(pads);
  } else if (text.size() % 4 == 1) {
    // One character left over carries only 6 bits, too few for a byte.
    return err("The base64 text has an impossible length.");
  }
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return err("The base64 text holds a character outside its alphabet.");
    // Bits already written out stay in the buffer and are eventually shifted off the top. That is
    // harmless, since at most 12 low bits are pending at a time and the output is masked to 8.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero, so that every text has exactly one decoding.
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) {
    return err("The base64 text ends with stray bits.");
  }
  return out;
}
}  // namespace

Result<Bytes> from_hex(std::string_view text) {
  // An even length also guarantees that text[i + 1] exists in the loop. Empty text decodes to no
  // bytes.
  if (text.size() % 2 != 0) return err("The hexadecimal text has an odd length.");
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_digit_value(text[i]);
    int lo = hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return err("The hexadecimal text holds a character that is not a hex digit.");
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> data) { return encode(data, kStandardAlphabet, true); }
std::string base64url_encode(std::span<const std::uint8_t> data) { return encode(data, kUrlAlphabet, false); }
Result<Bytes> base64_decode(std::string_view text) { return decode(text, kStandardAlphabet, true); }
Result<Bytes> base64url_decode(std::string_view text) { return decode(text, kUrlAlphabet, false); }

bool constant_time_equal(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp needs equal lengths. A length mismatch returns at once, so the timing guarantee
  // covers the contents, not the length.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace rorer_edazuri::base
