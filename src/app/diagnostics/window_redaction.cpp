/*
 * Turns the shell's redaction context into JSON for the window, with folders as plain text and
 * secrets only as salted digests. Each secret gets fresh random salt and is left out of the array
 * when the fingerprint step refuses it. No state is kept between calls.
 */
#include "app/diagnostics/window_redaction.h"

#include <algorithm>

#include "base/crypto.h"

namespace rorer_edazuri::diagnostics::redaction {

namespace {

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("._~+/=-").find(c) != std::string_view::npos;
}

// An empty path becomes null like a missing one, so the window never receives an empty string as a
// folder.
base::Json folder(const std::optional<std::string>& path) {
  return path && !path->empty() ? base::Json(*path) : base::Json(nullptr);
}

base::Json folder(const std::string& path) { return folder(std::optional<std::string>(path)); }

// Space fails, and so do bytes above 0x7F whether char is signed or not: they are either negative
// or greater than '~'.
bool is_visible_ascii(char c) { return c > ' ' && c <= '~'; }

}  // namespace

std::optional<SecretFingerprint> fingerprint_secret(const std::string& secret, const std::string& salt) {
  if (secret.size() < kMinFingerprintedSecretBytes || !std::all_of(secret.begin(), secret.end(), is_visible_ascii)) {
    return std::nullopt;
  }
  SecretFingerprint fingerprint;
  fingerprint.length = secret.size();
  fingerprint.characters = std::all_of(secret.begin(), secret.end(), is_token_char) ? "token" : "visible";
  fingerprint.salt = base::base64_encode(base::as_bytes(salt));
  // The raw salt bytes are hashed ahead of the secret, so whoever compares must decode the base64
  // salt first.
  const auto digest = base::sha256(salt + secret);
  fingerprint.digest = base::base64_encode(digest);
  return fingerprint;
}

base::Json window_redaction_context(const Context& context) {
  base::Json secrets = base::Json::array();
  for (const std::string& secret : context.secrets) {
    const auto salt = base::random_bytes(kFingerprintSaltBytes);
    const auto fingerprint = fingerprint_secret(secret, std::string(salt.begin(), salt.end()));
    // A refused secret is dropped without a trace, so the array can be shorter than
    // context.secrets.
    if (!fingerprint) continue;
    secrets.push_back({{"length", fingerprint->length},
                       {"characters", fingerprint->characters},
                       {"salt", fingerprint->salt},
                       {"digest", fingerprint->digest}});
  }
  return base::Json{{"studioHome", folder(context.studio_dir)},
                    {"customStudioHome", folder(context.custom_studio_home)},
                    {"profile", folder(context.profile)},
                    {"accountHome", folder(context.account_home)},
                    {"secrets", std::move(secrets)}};
}

}  // namespace rorer_edazuri::diagnostics::redaction
