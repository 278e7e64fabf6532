#pragma once
// Private key material in free text: PEM blocks (RSA, EC, PKCS #8, OpenSSH, encrypted), PGP
// private key blocks and PuTTY key files, whole or cut. Logs are cut at a byte budget, a line
// budget, a rotation or a segment, so a key may have lost its BEGIN line, its END line or both;
// what is left of it still goes:
// - a private BEGIN line takes the key-shaped lines after it (headers, base64 lines of one width
//   and a shorter last one, a checksum) and, when an END line follows within the same run of
//   key-shaped lines, everything up to it;
// - a private END line takes the base64 lines just before it;
// - a run of base64 lines of one width (the body of a PEM or armoured block, wrapped at 40 to
//   128 characters) is key material by itself, unless a BEGIN or END line of another kind
//   (a certificate, a public key) says what it is;
// - a PuTTY key file from its first line to its MAC, and its private lines after a cut.
// A line's key text is its last word, so log lines with a time and level in front are read as
// well as bare ones. A stray BEGIN or END line takes only what looks like key material near it,
// never the unrelated lines around it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rorer_edazuri::diagnostics::redaction {

inline constexpr std::string_view kRedactedPrivateKey = "<redacted private key>";

// The narrowest and widest base64 line a run of key body lines may have, and the most lines a
// BEGIN line reaches for its END.
inline constexpr std::size_t kMinBodyWidth = 40;
inline constexpr std::size_t kMaxBodyWidth = 128;
inline constexpr std::size_t kMaxBlockLines = 500;
// The shortest first body line that a BEGIN without its END claims.
inline constexpr std::size_t kMinFirstBodyWidth = 16;

// Every piece of key material in a text of many lines becomes one "<redacted private key>";
// `count` goes up by one per piece.
std::string redact_key_material(std::string_view text, std::uint64_t& count);

// The memory of a writer that stores a child's output one line at a time: whether the lines so
// far have opened a private key block that has not ended. One per stream.
class KeyBlockLines {
 public:
  // The line as it may be stored when it is (partly) key material; nothing when it holds none.
  std::optional<std::string> take(std::string_view line);
  bool inside() const { return state_ != State::outside; }

 private:
  enum class State { outside, headers, body, tail, putty, putty_private };
  State state_ = State::outside;
  std::size_t width_ = 0;
  std::size_t full_lines_ = 0;
  std::size_t private_lines_left_ = 0;
};

}  // namespace rorer_edazuri::diagnostics::redaction
