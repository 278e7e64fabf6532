#pragma once
// The redaction rules as one table: each rule's regular expressions, what it does with a match,
// and the words its deciders know. The shell runs the table (redaction.cpp); the build writes it
// out for the window, whose own support report runs the same table (frontend/src/app/
// redaction-rules.generated.ts, held to this one by a test), so the two cannot drift apart.
//
// Patterns are written in the shell's dialect (PCRE2), using only what the window's engine
// (JavaScript) reads the same way, with three exceptions that only spare the shell's matcher work
// and never change what matches, which the window's copy leaves out:
// - possessive quantifiers ("++", "*+", "}+"), used only where what follows cannot match what
//   they took;
// - "(*SKIP)", used only where no match can begin inside what it skips;
// - "(*SKIP)(*F)", a last alternative that matches nothing and tells the matcher to go on after
//   it, so that a line without the rule's flag is read once.
// A leading "(?i)" is the case-insensitive flag; named groups are written "(?<name>…)".

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace rorer_edazuri::diagnostics::redaction {

enum class RuleScope {
  credentials,  // secrets of every kind: run on every text that is kept or leaves the machine
  personal,     // folders named after the user and e-mail addresses: only on what leaves it
};

// What a rule does with a match: a fixed text ("$1" stands for the first group), or a decider
// that looks at the value first and may leave the match as it is.
enum class RuleAction {
  replace,
  secret_key_value,     // a secret key's value; a short bare value only under a password's key
  token_key_value,      // a token's value, when it looks like one
  authorization_value,  // an authorization header's value without a scheme
  flag_value,           // a command-line flag's value
  client_user_password,  // curl's "-u user:pass" (a user name alone stays)
  client_password,      // a command-line client's password
  bearer_value,         // a bearer credential anywhere
  cookie_value,         // a cookie header's values, quotes kept
  env_assignment,       // NAME=value in an environment listing
};

struct Rule {
  std::string name;
  RuleScope scope = RuleScope::credentials;
  // One pattern, or several searched as alternatives of one: the leftmost match wins, the first
  // pattern on a tie.
  std::vector<std::string> patterns;
  RuleAction action = RuleAction::replace;
  std::string replacement;  // for RuleAction::replace
};

// Every rule in the order it runs.
const std::vector<Rule>& rules();

std::string_view action_name(RuleAction action);
std::string_view scope_name(RuleScope scope);

// The words the deciders know: an authorization scheme before its credential, and words that say
// whether a password is set rather than what it is.
inline constexpr std::array<std::string_view, 6> kAuthSchemes = {"basic", "token", "negotiate", "bearer", "digest",
                                                                 "apikey"};
inline constexpr std::array<std::string_view, 11> kSettingWords = {"true", "false", "null", "none", "nil", "yes",
                                                                   "no",   "on",    "off",  "unset", "empty"};
// The shortest text of a secret the shell holds that is replaced by its value: a shorter one would
// take ordinary words with it.
inline constexpr std::size_t kMinKnownSecretBytes = 8;

// A pattern as the window's engine reads it: its source without the shell's matcher hints, and the
// flags ("i" for a leading "(?i)"). A construct the window's engine would read otherwise (an inline
// flag past the start, a "(?P<" group, an atomic group) is an error: the table must stay portable.
struct PortablePattern {
  std::string source;
  std::string flags;
};
base::Result<PortablePattern> portable_pattern(std::string_view pattern);

// The window's copy of the table, as a TypeScript module; an error names a rule that is not
// portable.
base::Result<std::string> front_end_rules_module();

}  // namespace rorer_edazuri::diagnostics::redaction
