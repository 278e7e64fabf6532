#pragma once
// Redaction of free text before it leaves the machine or is kept on disk: credentials in URLs,
// headers, key/value pairs, command lines and environment assignments, tokens of well-known
// shapes, private key material (whole or cut, see key_material.h), the private members of JSON
// Web Keys (json_web_keys.h), the secrets the shell itself knows, signed native path leases, the
// studio and home folders and e-mail addresses become fixed placeholders, and terminal escape
// sequences are removed. The rules run as one fixed pipeline in
// a fixed order; placeholders survive a second pass unchanged. It is best effort: a rule knows a
// secret by its shape or its key, and a secret of no known shape under no known key stays. The
// rules of the pattern kind are one table (redaction_rules.h), which the window's own report runs
// too.
//
// A rule whose search gives up on a limit (a hostile text can make one need more than it may
// have) fails closed: the rest of the line where it gave up becomes "<redacted>", and counts as
// one replacement, so that nothing after it slips through unsearched.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/diagnostics/key_material.h"

namespace rorer_edazuri::diagnostics::redaction {

// What a text is redacted against besides the rules: the folders replaced by their exact text,
// most specific first, and the secrets the shell holds, replaced wherever they appear.
struct Context {
  std::optional<std::string> custom_studio_home;  // recorded for the profile folder
  std::string studio_dir;                         // the studio folder diagnostics use
  std::optional<std::string> profile;             // the user's profile folder ($HOME)
  std::optional<std::string> account_home;        // the home of the user's account entry
  std::vector<std::string> secrets;               // the desktop secret, the lease secret
};

// The folders as they are now (reads the pointer file, the known folders and the account entry),
// with the given secrets.
Context current_context(std::vector<std::string> secrets = {});

// The whole pipeline: the redacted text; the number of replacements is added to `count`.
std::string redact_with(std::string_view text, const Context& context, std::uint64_t& count);
std::string redact(std::string_view text, std::uint64_t& count);
// When the count is not wanted.
std::string redact(std::string_view text);
// Only the secrets and escape sequences, for a text shown to the user on their own screen: the
// folders and addresses they know stay readable.
std::string redact_secrets(std::string_view text);

// The same rules (escape sequences, known secrets, private keys, URL parts, headers, key/value
// pairs, flags, command lines, cookies, token shapes, assignments and leases) with their count:
// for lines kept on this machine (the phase logs, the app log), where the user's own paths are
// useful.
std::string redact_credentials(std::string_view text, std::uint64_t& count);
std::string redact_credentials(std::string_view text, const std::vector<std::string>& secrets, std::uint64_t& count);

// The lines of one stream of a child's output, redacted one at a time as they are stored, with the
// memory of a private key block that runs over several lines. One per stream; not shared between
// threads.
class StoredLines {
 public:
  enum class Scope {
    credentials,  // paths stay (the backend's lines)
    everything,   // the folders go too (installer and update lines)
  };
  explicit StoredLines(Scope scope = Scope::everything) : scope_(scope) {}
  std::string redact(std::string_view line, const Context& context);

 private:
  Scope scope_;
  KeyBlockLines keys_;
};

// A set of secret values that grows while the application runs (the desktop secret may be made
// after the backend started), readable from any thread.
class KnownSecrets {
 public:
  void remember(std::string value);
  std::vector<std::string> values() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> values_;
};

// Whether a captured value is already a placeholder (one trailing delimiter allowed).
bool is_placeholder_value(std::string_view value);

}  // namespace rorer_edazuri::diagnostics::redaction
