#pragma once
// Private key material in free text: PEM blocks (RSA, EC, PKCS #8, OpenSSH, encrypted), PGP
// private key blocks and PuTTY key files, whole or cut. Logs are cut at a byte budget, a line
// budget, a rotation or a segment, and texts inside a line (" [truncated]", " [line truncated]"),
// so a key may have lost its BEGIN line, its END line or both; what is left of it still goes:
// - a private BEGIN line takes the key-shaped lines after it (headers, base64 lines of one width
//   and a shorter last one, a checksum) up to its END line, passing over the lines of other output
//   printed between them (a key on standard output, progress on standard error), which stay;
//   without a body line it takes nothing, so a BEGIN and an END quoted in prose stay;
// - a private BEGIN line followed on the same line by the key's lines joined with spaces;
// - the part of a body line left before the mark of a cut goes with the lines before it;
// - a private END line takes the base64 lines just before it;
// - a run of base64 lines of a key's width (64 or 70) is key material by itself when it has two
//   lines, or a line and a shorter last one, unless a BEGIN or END line of another kind (a
//   certificate, a public key) says what it is; where a text was cut, one such line, or a last line
//   alone, is enough;
// - without either boundary, a word of a key's width (64 or 70 with its padding) with upper case,
//   lower case and a digit, "+" or "/" is key material wherever it stands: on a line of its own,
//   between lines of other output, inside a sentence; after one on a line of its own, a shorter
//   last line that completes it goes too. Not a public block's body within its boundaries, not
//   words in camel case or a path of names. A hexadecimal digest or git hash has one case, a UUID
//   is cut by its hyphens, a mail's base64 is 76 wide. What cannot be told from a key's line goes
//   too: a certificate's body printed without its boundaries, the last line of a mail's base64
//   when it happens to be 64 or 70 wide;
// - a PuTTY key file from its first line to its MAC, and its private lines after a cut.
// CR LF and a lone CR end lines as a line feed does. A line's key text is its last word, so log
// lines with a time and level in front are read as well as bare ones. A stray BEGIN or END line
// takes only what looks like key material near it, never the unrelated lines around it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rorer_edazuri::diagnostics::redaction {

inline constexpr std::string_view kRedactedPrivateKey = "<redacted private key>";

// The widest base64 line a key's body may have after its BEGIN line, and the most lines a BEGIN
// line reaches for its END.
inline constexpr std::size_t kMaxBodyWidth = 128;
inline constexpr std::size_t kMaxBlockLines = 500;
// The most lines of other output in a row that a BEGIN line looks past for the rest of its key.
inline constexpr std::size_t kMaxBlockGap = 8;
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
