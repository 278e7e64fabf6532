#pragma once
// What the window needs to redact its own support report the way the shell redacts its report:
// the folders the shell replaces by their exact text, and a fingerprint of each secret the shell
// holds (the lease secret, the desktop secret) instead of the secret. The window holds neither
// secret and must not: the page could then sign native path leases or sign in on its own. With a
// fingerprint it can only tell a text that is the secret from one that is not.
//
// A fingerprint is SHA-256 over a salt made for it and the secret's text, with the secret's length
// and the characters it is made of, so that the window hashes only the runs of text that could be
// it. Only secrets of at least kMinFingerprintedSecretBytes of printable ASCII are given: a shorter
// one could be found from its fingerprint by trying every text of its length, and the window
// compares texts by their characters.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "app/diagnostics/redaction.h"
#include "base/json.h"

namespace rorer_edazuri::diagnostics::redaction {

inline constexpr std::size_t kMinFingerprintedSecretBytes = 16;
inline constexpr std::size_t kFingerprintSaltBytes = 16;

struct SecretFingerprint {
  std::size_t length = 0;
  // "token": letters, digits and . _ ~ + / = -; "visible": any other printable ASCII as well.
  std::string characters;
  std::string salt;    // standard base64
  std::string digest;  // standard base64 of SHA-256(salt bytes, secret)
};

// The fingerprint of one secret with the given salt bytes; nothing for a secret too short or not
// of printable ASCII.
std::optional<SecretFingerprint> fingerprint_secret(const std::string& secret, const std::string& salt);

// The window's redaction context, as the command answers it: {studioHome, customStudioHome,
// profile, accountHome, secrets: [{length, characters, salt, digest}]}, the folders null when
// unknown; every secret with a salt of its own.
base::Json window_redaction_context(const Context& context);

}  // namespace rorer_edazuri::diagnostics::redaction
