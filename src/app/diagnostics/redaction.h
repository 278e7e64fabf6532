#pragma once
// Redaction of free text before it leaves the machine or is kept on disk: credentials in URLs,
// headers, key/value pairs, command-line flags and environment assignments, tokens of well-known
// shapes, private key blocks, signed native path leases, the studio and home folders and e-mail
// addresses become fixed placeholders, and terminal escape sequences are removed. The rules run as
// one fixed pipeline in a fixed order; placeholders survive a second pass unchanged.
//
// A rule whose search gives up on a limit (a hostile text can make one need more than it may
// have) fails closed: the rest of the line where it gave up becomes "<redacted>", and counts as
// one replacement, so that nothing after it slips through unsearched.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rorer_edazuri::diagnostics::redaction {

// The folders replaced by their exact text, most specific first.
struct Folders {
  std::optional<std::string> custom_studio_home;  // recorded for the profile folder
  std::string studio_dir;                         // the studio folder diagnostics use
  std::optional<std::string> profile;             // the user's profile folder
};

// The folders as they are now (reads the pointer file and the known folders).
Folders current_folders();

// The whole pipeline: the redacted text; the number of replacements is added to `count`.
std::string redact_with(std::string_view text, const Folders& folders, std::uint64_t& count);
std::string redact(std::string_view text, std::uint64_t& count);
// When the count is not wanted.
std::string redact(std::string_view text);
// Only the secrets and escape sequences, for a text shown to the user on their own screen: the
// folders and addresses they know stay readable.
std::string redact_secrets(std::string_view text);

// The same rules (escape sequences, private keys, URL parts, headers, key/value pairs, flags,
// cookies, token shapes, assignments and leases) with their count: for lines kept on this machine
// (the phase logs, the app log), where the user's own paths are useful.
std::string redact_credentials(std::string_view text, std::uint64_t& count);

// Whether a captured value is already a placeholder (one trailing delimiter allowed).
bool is_placeholder_value(std::string_view value);

}  // namespace rorer_edazuri::diagnostics::redaction
