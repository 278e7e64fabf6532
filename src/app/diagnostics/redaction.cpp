#include "app/diagnostics/redaction.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <vector>

#include "app/diagnostics/json_web_keys.h"
#include "app/diagnostics/studio_dir.h"
#include "app/studio_home/studio_home.h"
#include "base/regex.h"
#include "base/text.h"
#include "platform/known_folders.h"

namespace rorer_edazuri::diagnostics::redaction {

namespace {

using base::Regex;
using Match = base::Regex::Match;
using Decider = std::function<std::optional<std::string>(const Match&)>;

constexpr std::string_view kRedacted = "<redacted>";
constexpr std::string_view kRedactedToken = "<redacted token>";

constexpr std::string_view kSecretKeys =
    "proxy-authorization|authorization|x-api-key|api[-_]?key|apikey|(?:hf|access|refresh|auth|bearer|id|session|"
    "wandb|hub)[-_]?token|aws_session_token|client[-_]?secret|aws_secret_access_key|secret[-_]?access[-_]?key|"
    "secret[-_]?key|private[-_]?key|password|passwd|passphrase|secret|pwd|pin";
// A flag may also be named plainly "--token": as a flag it takes a value, where "token: required"
// in prose does not.
constexpr std::string_view kFlagOnlyKeys = "|token";
constexpr std::string_view kTokenKeys = "(?:[A-Za-z0-9]+[-_]?)?token|credentials?";

// A value after a key: escaped twice, escaped once, double-quoted, single-quoted or bare; only the
// value itself is captured, never its quotes.
constexpr std::string_view kValueQuoted =
    R"RE((?:\\\\\\"(?P<ev2>(?:[^"\\\r\n]|\\{4,}"|\\+[^"\\\r\n])+)(?:\\\\\\")?|\\"(?P<ev>(?:[^"\\\r\n]|\\{2,}"|\\+[^"\\\r\n])+)(?:\\")?|"(?P<dv>(?:[^"\\\r\n]|\\.)+)"?|'(?P<sv>(?:[^'\\\r\n]|\\.)+)'?|)RE";
// Any length here: the decider keeps a bare value under 6 bytes unless the key is a password's.
constexpr std::string_view kValueBare = R"RE((?P<uv>[^"'\\\s,;}\]<>]+)))RE";
// A flag's bare value is any word that does not begin with two hyphens (the next flag). One
// hyphen may begin a value: a Base64url secret does, one time in 64.
constexpr std::string_view kFlagValueBare = R"RE((?P<uv>(?!--)[^"'\\\s]+)))RE";

std::string key_value_pattern(std::string_view keys) {
  return std::string(R"RE((?i)(?:^|[^A-Za-z0-9]|\\[nrt])(?P<key>)RE") + std::string(keys) +
         R"RE()\b(?:\\*["'])?[ \t]*[:=][ \t]*)RE" + std::string(kValueQuoted) + std::string(kValueBare);
}

std::string flag_pattern() {
  return std::string(R"RE((?i)(?:^|\s|\\[nrt])--(?P<key>)RE") + std::string(kSecretKeys) + std::string(kFlagOnlyKeys) +
         R"RE()[ \t]+)RE" +
         std::string(kValueQuoted) + std::string(kFlagValueBare);
}

// Each pattern is compiled on the first redaction that reaches its rule, then shared read-only.
#define BRIX_PATTERN(name, text)      \
  const Regex& name() {               \
    static const Regex compiled{text}; \
    return compiled;                  \
  }

BRIX_PATTERN(escapes, R"RE(\x1b\[[0-9;?]*[ -/]*[@-~])RE")
// Private key blocks on one line (an escaped text: JSON, a quoted value), whole or with the rest
// of the line after an escaped BEGIN line; blocks over several lines are found line by line. A
// BEGIN with no END after it on its line skips the line: no later BEGIN there can find one. A
// BEGIN and an END with no body between them are prose quoting them (see holds_key_body).
#define BRIX_PRIVATE_LABEL R"RE([A-Z0-9 ]*(?:PRIVATE|SECRET) KEY(?: BLOCK)? ?-{4,5})RE"
BRIX_PATTERN(inline_private_keys, R"RE((?i)-{4,5} ?BEGIN )RE" BRIX_PRIVATE_LABEL
                                  R"RE((?:[^\n]*?-{4,5} ?END )RE" BRIX_PRIVATE_LABEL R"RE(|[^\n]*+(*SKIP)(*F)))RE")
// A JSON writer may escape every "/" of the body as "\/".
BRIX_PATTERN(escaped_private_keys,
             R"RE((?i)-{4,5} ?BEGIN )RE" BRIX_PRIVATE_LABEL R"RE((?:\\+r)?\\+n(?:[A-Za-z0-9+/=:,. \t-]|\\+[rn/])*)RE")
BRIX_PATTERN(escaped_putty_keys,
             R"RE(Private-Lines:[ \t]*[0-9]+(?:\\+r)?\\+n(?:(?:[A-Za-z0-9+/=]|\\+/)+(?:\\+r)?\\+n)*)RE"
             R"RE((?:Private-(?:MAC|Hash):[ \t]*[0-9A-Fa-f]*|(?:[A-Za-z0-9+/=]|\\+/)+)?)RE")
#undef BRIX_PRIVATE_LABEL
// A user name and password, or a password alone ("redis://:pw@host").
BRIX_PATTERN(url_user, R"RE((?i)\b([a-z][a-z0-9+.-]*://)(?:[^/\s:@]+(?::[^/\s@]*)?|:[^/\s@]*)@)RE")
BRIX_PATTERN(query, R"RE(([?&][^=\s&`]+)=[^&#\s`]+)RE")
BRIX_PATTERN(fragment, R"RE((?i)(https?://[^\s`#]+)#[^\s`]+)RE")
BRIX_PATTERN(auth_scheme,
             R"RE((?i)((?:\\[nrt]|\b)(?:proxy-)?authorization(?:\\*["'])?[ \t]*[:=][ \t]*(?:\\*["'])?(?:bearer|basic|digest|token|apikey|negotiate)[ \t]+)[^\s"'\\,}\]<]+)RE")
BRIX_PATTERN(secret_keys, key_value_pattern(kSecretKeys))
BRIX_PATTERN(token_keys, key_value_pattern(kTokenKeys))
BRIX_PATTERN(auth_other,
             R"RE((?i)((?:\\[nrt]|\b)(?:proxy-)?authorization(?:\\*["'])?[ \t]*[:=][ \t]*(?:\\*["'])?)(<redacted(?: token| private key)?>(?:[\s"'\\,}\]]|$)|[^\s"'\\,}\]\[{(]+))RE")
BRIX_PATTERN(flags, flag_pattern())
BRIX_PATTERN(bearer, R"RE((?i)((?:\\[nrt]|\b)bearer[ \t]+)([^\s"'\\,}\]<]+))RE")
// Credentials on a command line: "curl -u user:pass", a database client's "-p<password>" or
// "-p <password>", "redis-cli -a <password>", "sshpass -p <password>". The flags are case-sensitive ("mysql -P" is a port).
// A client's line without its flag is skipped whole, so a line of many client names is read once.
#define BRIX_CLIENT_VALUE R"RE(("[^"\r\n]*"|'[^'\r\n]*'|[^\s"'-][^\s"']*))RE"
#define BRIX_DB_CLIENTS \
  R"RE((?:mysql|mariadb|mysqldump|mysqladmin|mysqlimport|mysqlshow|mysqlcheck|mongo|mongosh|mongodump|)RE" \
  R"RE(mongorestore|mongoexport|mongoimport))RE"
BRIX_PATTERN(curl_users, R"RE((\bcurl\b[^\r\n]*?[ \t](?:-u|--user)(?:[ \t]+|=)?))RE" BRIX_CLIENT_VALUE
                         R"RE(|\bcurl\b[^\r\n]*+(*SKIP)(*F))RE")
BRIX_PATTERN(client_passwords, R"RE((\b(?:(?:)RE" BRIX_DB_CLIENTS R"RE(|sshpass)\b[^\r\n]*?[ \t]-p|redis-cli\b[^\r\n]*?[ \t]-a)[ \t]*))RE"
                               BRIX_CLIENT_VALUE R"RE(|\b(?:)RE" BRIX_DB_CLIENTS R"RE(|redis-cli|sshpass)\b[^\r\n]*+(*SKIP)(*F))RE")
#undef BRIX_DB_CLIENTS
#undef BRIX_CLIENT_VALUE
BRIX_PATTERN(cookies,
             R"RE((?i)((?:\\[nrt]|\b)(?:set-)?cookie(?:\\*["'])?[ \t]*[:=][ \t]*)(?:(?P<eq>\\")(?:[^"\\\r\n]|\\{2,}"|\\+[^"\\\r\n])+\\"|(?P<dq>")(?:[^"\\\r\n]|\\.)+"|(?P<sq>')(?:[^'\\\r\n]|\\.)+'|(?:[^\r\n\\]|\\[^rnt])+))RE")
BRIX_PATTERN(provider_keys, R"RE((^|[^A-Za-z0-9-]|\\[nrt])sk-[A-Za-z0-9_-]{20,})RE")
// Model hub OAuth and access tokens, code-hosting personal tokens (fine-grained and classic),
// inference providers' keys, chat workspace tokens, cloud OAuth and API keys and cloud access key
// ids.
BRIX_PATTERN(token_shapes,
             R"RE((\b|\\[nrt])(?:hf_oauth_[A-Za-z0-9._~+/=-]{20,}|hf_[A-Za-z0-9]{16,}|github_pat_[A-Za-z0-9_]{20,}|(?:gh[pousr]_|gsk_|r8_|glpat-|xox[abprs]-|ya29\.)[A-Za-z0-9_.-]{16,}|AIza[0-9A-Za-z_-]{30,}|(?:AKIA|ASIA)[A-Z0-9]{16}\b))RE")
// JSON Web Tokens, the last alternative of the token shapes, searched beside them. A failed try
// skips the rest of its first part: every later try inside it would read the same dots after it,
// and a run of "eyJ-eyJ-..." would otherwise be read again from each of them.
BRIX_PATTERN(web_tokens,
             R"RE((\b|\\[nrt])eyJ[A-Za-z0-9_-]{10,}+(*SKIP)\.[A-Za-z0-9_-]{10,}+\.[A-Za-z0-9_-]{5,})RE")
// Besides the underscore-separated names, an environment variable's upper-case name that ends in
// a password's word ("PGPASSWORD", "MYSQL_PWD"); in lower case such a run is a word of prose.
BRIX_PATTERN(env_assignments,
             R"RE((?i)\b((?:[A-Z0-9]+_)*(?:TOKEN|SECRET|PASSWORD|API_KEY|ACCESS_KEY|KEY)(?:_[A-Z0-9]+)*|)RE"
             R"RE((?-i:[A-Z0-9]*(?:PASSWORD|PASSWD|PASSPHRASE)(?:_[A-Z0-9]+)*|(?:[A-Z0-9]+_)+PWD))\s*=\s*(<redacted(?: token| private key)?>(?:[\s;&]|$)|(?:"(?:[^"\\\r\n]|\\.)*"?|'[^'\r\n]*'?)[^\s;&]*|[^\s;&"'][^\s;&]*))RE")
BRIX_PATTERN(leases,
             R"RE((?i)(\b(?:native_path_lease|nativePathLease)[\"']?\s*[:=]\s*[\"']?)[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)RE")
BRIX_PATTERN(windows_studio, R"RE((?i)\b[A-Z]:[\\/]Users[\\/][^\\/:\r\n\s]+[\\/]\.vozev-ai[\\/]studio)RE")
BRIX_PATTERN(windows_users, R"RE((?i)\b[A-Z]:[\\/]Users[\\/][^\\/:\r\n\s]+)RE")
BRIX_PATTERN(unix_studio, R"RE((?i)(?:/Users|/home)/[A-Za-z0-9._-]+/\.vozev-ai/studio)RE")
BRIX_PATTERN(unix_homes, R"RE((?i)(?:/Users|/home)/[A-Za-z0-9._-]+)RE")
BRIX_PATTERN(emails, R"RE(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b)RE")

#undef BRIX_PATTERN

// Whether a text holds what a key's body is made of: a run of 16 base64 characters with letters of
// both cases and digits. A BEGIN and an END boundary quoted in a sentence have none between them.
bool holds_key_body(std::string_view text) {
  auto is_base64 = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/'; };
  for (std::size_t at = 0; at < text.size();) {
    if (!is_base64(text[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    bool upper = false, lower = false, digit = false;
    for (; end < text.size() && is_base64(text[end]); ++end) {
      upper |= std::isupper(static_cast<unsigned char>(text[end])) != 0;
      lower |= std::islower(static_cast<unsigned char>(text[end])) != 0;
      digit |= std::isdigit(static_cast<unsigned char>(text[end])) != 0;
    }
    if (end - at >= kMinFirstBodyWidth && upper && lower && digit) return true;
    at = end;
  }
  return false;
}

std::optional<std::string> redact_inline_key(const Match& match) {
  if (!holds_key_body(match.text())) return std::nullopt;
  return std::string(kRedactedPrivateKey);
}

// The new text of one rule, built from the matches it replaces in order, and from the lines it
// gave up on.
class Rewrite {
 public:
  explicit Rewrite(std::string_view text) : text_(text) {}
  void put(std::size_t begin, std::size_t end, std::string_view with) {
    out_.append(text_.substr(copied_, begin - copied_));
    out_.append(with);
    copied_ = end;
    changed_ = true;
  }
  std::string finish() && {
    if (!changed_) return std::string(text_);
    out_.append(text_.substr(copied_));
    return std::move(out_);
  }

 private:
  std::string_view text_;
  std::string out_;
  std::size_t copied_ = 0;
  bool changed_ = false;
};

std::size_t line_end(std::string_view text, std::size_t from) {
  std::size_t at = text.find('\n', from);
  return at == std::string_view::npos ? text.size() : at;
}

// The pattern of one rule: one regular expression, or two searched as if they were alternatives of
// one, the leftmost match winning and the first on a tie.
struct RulePattern {
  const Regex& first;
  const Regex* second = nullptr;
};

using OnMatch = std::function<void(const Match&)>;

Regex::ScanEnd scan(const RulePattern& rule, std::string_view subject, std::size_t from, const OnMatch& on_match) {
  if (!rule.second) return rule.first.for_each_match(subject, on_match, from);
  using Found = Regex::Searcher::Found;
  Regex::Searcher a(rule.first);
  Regex::Searcher b(*rule.second);
  // A match found from an earlier start that begins at or after the current one is still the
  // leftmost from there, and "none" stays "none".
  std::optional<Found> found_a;
  std::optional<Found> found_b;
  auto stale = [](const std::optional<Found>& found, const Regex::Searcher& searcher, std::size_t start) {
    return !found || (*found == Found::match && searcher.match().begin() < start);
  };
  for (std::size_t start = from; start <= subject.size();) {
    if (stale(found_a, a, start)) found_a = a.find(subject, start);
    if (stale(found_b, b, start)) found_b = b.find(subject, start);
    if (*found_a == Found::limit || *found_b == Found::limit) return Regex::ScanEnd{true, start};
    const bool has_a = *found_a == Found::match;
    const bool has_b = *found_b == Found::match;
    if (!has_a && !has_b) break;
    const Match& match = has_a && (!has_b || a.match().begin() <= b.match().begin()) ? a.match() : b.match();
    on_match(match);
    start = Regex::after_match(subject, match);
  }
  return Regex::ScanEnd{};
}

// The search of a rule gave up at `stopped`. A search gives up on what one line holds (a quoted
// value or a header too long for the matcher's stack), which may lie well past where it began.
// So: find the first line from there on whose own search gives up, search the text before that
// line as usual, take that line's matches up to where its search gave up, and replace the rest of
// the line. Answers where the rule's search goes on.
std::size_t fail_closed(const RulePattern& rule, std::string_view text, std::size_t stopped, const OnMatch& on_match,
                        Rewrite& rewrite, std::uint64_t& count) {
  const auto ignore = [](const Match&) {};
  auto give_up_line = [&](std::size_t from, std::size_t end) {
    rewrite.put(from, end, kRedacted);
    ++count;
    // Always forward, even past an empty rest of a line.
    return end > stopped ? end : end + 1;
  };
  for (std::size_t line = stopped;;) {
    std::size_t end = line_end(text, line);
    if (scan(rule, text.substr(0, end), line, ignore).hit_limit) {
      if (line > stopped) {
        auto before = scan(rule, text.substr(0, line), stopped, on_match);
        if (before.hit_limit) return give_up_line(before.stopped_at, line_end(text, before.stopped_at));
      }
      auto within = scan(rule, text.substr(0, end), line, on_match);
      return give_up_line(within.hit_limit ? within.stopped_at : line, end);
    }
    if (end == text.size()) break;
    line = end + 1;
  }
  // No single line makes the search give up: it gave up on several lines together. The rest of
  // the line where it stopped goes.
  return give_up_line(stopped, line_end(text, stopped));
}

// Each match answered by `decide` (nothing leaves it as it is), counted once per replacement.
std::string replace_with_counted(const RulePattern& rule, std::string_view text, const Decider& decide,
                                 std::uint64_t& count) {
  Rewrite rewrite(text);
  const OnMatch on_match = [&](const Match& match) {
    if (auto with = decide(match)) {
      rewrite.put(match.begin(), match.end(), *with);
      ++count;
    }
  };
  for (std::size_t from = 0; from <= text.size();) {
    auto end = scan(rule, text, from, on_match);
    if (!end.hit_limit) break;
    from = fail_closed(rule, text, end.stopped_at, on_match, rewrite, count);
  }
  return std::move(rewrite).finish();
}

std::string replace_with_counted(const Regex& pattern, std::string_view text, const Decider& decide,
                                 std::uint64_t& count) {
  return replace_with_counted(RulePattern{pattern}, text, decide, count);
}

// Every match replaced by a fixed text, in which "$1" stands for the first group.
std::string replace_counted(const RulePattern& rule, std::string_view text, std::string_view replacement,
                            std::uint64_t& count) {
  const std::size_t group_at = replacement.find("$1");
  return replace_with_counted(rule, text, [&](const Match& match) -> std::optional<std::string> {
    if (group_at == std::string_view::npos) return std::string(replacement);
    std::string out(replacement.substr(0, group_at));
    out += match.group(1).value_or("");
    out += replacement.substr(group_at + 2);
    return out;
  }, count);
}

std::string replace_counted(const Regex& pattern, std::string_view text, std::string_view replacement,
                            std::uint64_t& count) {
  return replace_counted(RulePattern{pattern}, text, replacement, count);
}

std::string group_or_empty(const Match& match, int number) { return std::string(match.group(number).value_or("")); }

bool is_token_like(std::string_view value) {
  if (value.size() < 8 || value.starts_with('<')) return false;
  if (value.size() > 19) return true;
  return std::any_of(value.begin(), value.end(), [](char c) {
    return (c >= '0' && c <= '9') || std::string_view("+-./=_~").find(c) != std::string_view::npos;
  });
}

// The value of a key/value match: the first quoting form that took part.
std::optional<std::pair<std::size_t, std::size_t>> value_span(const Match& match) {
  for (std::string_view name : {"ev2", "ev", "dv", "sv", "uv"}) {
    if (auto span = match.span(name)) return span;
  }
  return std::nullopt;
}

bool is_bare_scheme(std::string_view text) {
  std::string lower = base::ascii_lower(text);
  for (std::string_view scheme : {"basic", "token", "negotiate", "bearer", "digest", "apikey"}) {
    if (lower == scheme) return true;
  }
  return false;
}

// Keys whose values are secret however short or however numeric: passwords, passphrases, PINs.
bool is_password_key(std::string_view lower_key) {
  return (lower_key.size() >= 4 && lower_key.starts_with("pass")) ||
         (lower_key.size() >= 6 && lower_key.ends_with("secret")) || lower_key == "pwd" || lower_key == "pin";
}

// A short word that says whether a password is set or needed, not what it is.
bool is_setting_word(std::string_view value) {
  const std::string lower = base::ascii_lower(value);
  for (std::string_view word : {"true", "false", "null", "none", "nil", "yes", "no", "on", "off", "unset", "empty"}) {
    if (lower == word) return true;
  }
  return std::all_of(value.begin(), value.end(), [](char c) { return c == '*'; });
}

// A working folder ("pwd=/home/me/project"), not a password.
bool is_path_value(std::string_view value) {
  if (value.starts_with('/') || value.starts_with('~') || value.starts_with('$')) return true;
  return value.size() >= 3 && std::isalpha(static_cast<unsigned char>(value[0])) && value[1] == ':' &&
         (value[2] == '\\' || value[2] == '/');
}

std::string_view value_text(const Match& match, std::pair<std::size_t, std::size_t> span) {
  return match.text().substr(span.first - match.begin(), span.second - span.first);
}

std::optional<std::string> redact_key_value(const Match& match) {
  auto span = value_span(match);
  if (!span) return std::nullopt;
  std::string_view subject = match.text();
  const std::size_t value_begin = span->first - match.begin();
  const std::size_t value_end = span->second - match.begin();
  std::string_view value = subject.substr(value_begin, value_end - value_begin);
  std::string key = base::ascii_lower(match.group("key").value_or(""));
  const bool password_like = is_password_key(key);
  bool digits_only = std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits_only && !password_like) return std::nullopt;
  if (key == "pwd" && is_path_value(value)) return std::nullopt;
  std::string replacement(kRedacted);
  if (key.size() >= 13 && key.ends_with("authorization")) {
    // A bare word after the header name is left to the rule for other authorization values.
    auto space = value.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    if (is_bare_scheme(value.substr(0, space))) {
      std::string_view rest = base::trim_start(value.substr(space + 1));
      if (rest.empty() || rest == kRedacted) return std::nullopt;
      replacement = std::string(value.substr(0, space)) + " " + std::string(kRedacted);
    }
  }
  std::string out(subject.substr(0, value_begin));
  out += replacement;
  out += subject.substr(value_end);
  return out;
}

// A bare value of a key/value pair: under 6 bytes only a password's ("password: abc12"), and
// not a word that only says whether one is set.
std::optional<std::string> redact_secret_key_value(const Match& match) {
  if (auto bare = match.span("uv"); bare && bare->second - bare->first < 6) {
    const std::string key = base::ascii_lower(match.group("key").value_or(""));
    if (!is_password_key(key) || is_setting_word(value_text(match, *bare))) return std::nullopt;
  }
  return redact_key_value(match);
}

std::optional<std::string> redact_token_key_value(const Match& match) {
  auto span = value_span(match);
  if (!span) return std::nullopt;
  std::string_view value = match.text().substr(span->first - match.begin(), span->second - span->first);
  if (value.starts_with('[') || !is_token_like(value)) return std::nullopt;
  return redact_key_value(match);
}

std::optional<std::string> redact_authorization_value(const Match& match) {
  std::string_view value = match.group(2).value_or("");
  if (is_placeholder_value(value) || is_bare_scheme(value)) return std::nullopt;
  return group_or_empty(match, 1) + std::string(kRedacted);
}

// A bearer credential: token-like, or a word too long to be prose ("Bearer" and 16 letters).
std::optional<std::string> redact_bearer_value(const Match& match) {
  const std::string_view value = match.group(2).value_or("");
  if (!is_token_like(value) && value.size() < 16) return std::nullopt;
  return group_or_empty(match, 1) + std::string(kRedacted);
}

std::optional<std::string> redact_cookie_value(const Match& match) {
  std::string quote(match.group("eq").value_or(match.group("dq").value_or(match.group("sq").value_or(""))));
  return group_or_empty(match, 1) + quote + std::string(kRedacted) + quote;
}

// A credential given to a command-line client: its quotes stay; curl's only when it holds a
// password ("user:pass"; a user name alone makes curl ask for the password).
std::optional<std::string> redact_client_value(const Match& match, bool needs_password) {
  std::string_view value = match.group(2).value_or("");
  std::string_view quote;
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) {
    quote = value.substr(0, 1);
    value = value.substr(1, value.size() - 2);
  }
  if (value.empty() || is_placeholder_value(value)) return std::nullopt;
  if (needs_password && value.find(':') == std::string_view::npos) return std::nullopt;
  return group_or_empty(match, 1) + std::string(quote) + std::string(kRedacted) + std::string(quote);
}

std::optional<std::string> redact_env_assignment(const Match& match) {
  if (is_placeholder_value(match.group(2).value_or(""))) return std::nullopt;
  return group_or_empty(match, 1) + "=" + std::string(kRedacted);
}

// Whether a folder's text found at `end` goes on as a longer name ("/home/ann" in "/home/anna"):
// a name character follows, or a dot that is not the end of a sentence.
bool continues_name(std::string_view text, std::size_t end) {
  auto is_name_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; };
  if (end >= text.size()) return false;
  if (is_name_char(text[end])) return true;
  return text[end] == '.' && end + 1 < text.size() && (is_name_char(text[end + 1]) || text[end + 1] == '.');
}

// Every occurrence of the folder's text, in its three slash forms, becomes the placeholder; a
// longer name that merely begins with it is left to the rules for any user's folders.
std::string replace_path_text(std::string text, const std::string& folder, std::string_view placeholder,
                              std::uint64_t& count) {
  std::vector<std::string> forms{folder, base::replace_all(folder, "/", "\\"), base::replace_all(folder, "\\", "/")};
  std::sort(forms.begin(), forms.end());
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  for (const auto& form : forms) {
    if (form.empty()) continue;
    Rewrite rewrite(text);
    for (std::size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + 1)) {
      if (continues_name(text, at + form.size())) continue;
      rewrite.put(at, at + form.size(), placeholder);
      ++count;
      at += form.size() - 1;
    }
    text = std::move(rewrite).finish();
  }
  return text;
}

// The secrets the shell holds, wherever they appear and whatever is around them. Too short a text
// would take ordinary words with it.
constexpr std::size_t kMinKnownSecretBytes = 8;

std::string replace_known_secrets(std::string text, const std::vector<std::string>& secrets, std::uint64_t& count) {
  for (const auto& secret : secrets) {
    if (secret.size() < kMinKnownSecretBytes) continue;
    Rewrite rewrite(text);
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + secret.size())) {
      rewrite.put(at, at + secret.size(), kRedactedToken);
      ++count;
    }
    text = std::move(rewrite).finish();
  }
  return text;
}

// Everything but the folders and e-mail addresses.
std::string redact_credential_steps(std::string_view input, const std::vector<std::string>& secrets,
                                    std::uint64_t& count) {
  std::string text;
  {
    // Escape sequences count once, however many there were.
    std::uint64_t removed = 0;
    text = replace_counted(escapes(), input, "", removed);
    if (text.size() != input.size()) ++count;
  }
  // Known secrets before any rule can take a part of one and leave the rest.
  text = replace_known_secrets(std::move(text), secrets, count);
  text = replace_with_counted(inline_private_keys(), text, redact_inline_key, count);
  text = replace_counted(escaped_private_keys(), text, kRedactedPrivateKey, count);
  text = replace_counted(escaped_putty_keys(), text, kRedactedPrivateKey, count);
  text = redact_key_material(text, count);
  text = redact_json_web_keys(text, count);
  text = replace_counted(url_user(), text, "$1<redacted>@", count);
  text = replace_counted(query(), text, "$1=<redacted>", count);
  text = replace_counted(fragment(), text, "$1#<redacted>", count);
  text = replace_counted(auth_scheme(), text, "$1<redacted>", count);
  text = replace_with_counted(secret_keys(), text, redact_secret_key_value, count);
  text = replace_with_counted(token_keys(), text, redact_token_key_value, count);
  text = replace_with_counted(auth_other(), text, redact_authorization_value, count);
  text = replace_with_counted(flags(), text, redact_key_value, count);
  text = replace_with_counted(curl_users(), text, [](const Match& m) { return redact_client_value(m, true); }, count);
  text = replace_with_counted(client_passwords(), text, [](const Match& m) { return redact_client_value(m, false); },
                              count);
  text = replace_with_counted(bearer(), text, redact_bearer_value, count);
  text = replace_with_counted(cookies(), text, redact_cookie_value, count);
  text = replace_counted(provider_keys(), text, "$1<redacted token>", count);
  text = replace_counted(RulePattern{token_shapes(), &web_tokens()}, text, "$1<redacted token>", count);
  text = replace_with_counted(env_assignments(), text, redact_env_assignment, count);
  text = replace_counted(leases(), text, "$1<redacted native path lease>", count);
  return text;
}

// The home folders to replace by their exact text, the longer first: $HOME and the account's.
std::vector<std::string> home_folders(const Context& context) {
  std::vector<std::string> homes;
  if (context.profile) homes.push_back(*context.profile);
  if (context.account_home && context.account_home != context.profile) homes.push_back(*context.account_home);
  std::sort(homes.begin(), homes.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return homes;
}

}  // namespace

bool is_placeholder_value(std::string_view value) {
  if (!value.empty()) {
    char last = value.back();
    if (base::is_ascii_whitespace(last) || std::string_view("\"'\\,}];&").find(last) != std::string_view::npos) {
      value.remove_suffix(1);
    }
  }
  while (!value.empty() && (value.front() == '\'' || value.front() == '"')) value.remove_prefix(1);
  return value == kRedactedPrivateKey || value == kRedactedToken || value == kRedacted;
}

Context current_context(std::vector<std::string> secrets) {
  Context context;
  context.studio_dir = diagnostics::studio_dir().string();
  if (auto profile = platform::profile_dir(); profile && base::is_valid_utf8(profile->string())) {
    context.profile = profile->string();
    if (auto custom = studio_home::read_custom_studio_home(*profile)) context.custom_studio_home = custom->string();
  }
  if (auto account = platform::account_home_dir(); account && base::is_valid_utf8(account->string())) {
    context.account_home = account->string();
  }
  context.secrets = std::move(secrets);
  return context;
}

std::string redact_credentials(std::string_view text, std::uint64_t& count) {
  return redact_credential_steps(text, {}, count);
}

std::string redact_credentials(std::string_view text, const std::vector<std::string>& secrets, std::uint64_t& count) {
  return redact_credential_steps(text, secrets, count);
}

std::string redact_secrets(std::string_view text) {
  std::uint64_t ignored = 0;
  return redact_credential_steps(text, {}, ignored);
}

std::string redact_with(std::string_view input, const Context& context, std::uint64_t& count) {
  std::string text = redact_credential_steps(input, context.secrets, count);
  // The most specific folder first, so that the studio folder inside the profile folder becomes
  // "<studio_home>" rather than "$HOME" and the rest of its path.
  if (context.custom_studio_home) {
    text = replace_path_text(std::move(text), *context.custom_studio_home, "<studio_home>", count);
  }
  text = replace_path_text(std::move(text), context.studio_dir, "<studio_home>", count);
  for (const auto& home : home_folders(context)) text = replace_path_text(std::move(text), home, "$HOME", count);
  text = replace_counted(windows_studio(), text, "<studio_home>", count);
  text = replace_counted(windows_users(), text, "%USERPROFILE%", count);
  text = replace_counted(unix_studio(), text, "<studio_home>", count);
  text = replace_counted(unix_homes(), text, "$HOME", count);
  text = replace_counted(emails(), text, "<redacted email>", count);
  return text;
}

std::string redact(std::string_view text, std::uint64_t& count) { return redact_with(text, current_context(), count); }

std::string redact(std::string_view text) {
  std::uint64_t ignored = 0;
  return redact(text, ignored);
}

std::string StoredLines::redact(std::string_view line, const Context& context) {
  std::uint64_t ignored = 0;
  const auto keyed = keys_.take(line);
  const std::string_view text = keyed ? std::string_view(*keyed) : line;
  if (scope_ == Scope::credentials) return redact_credential_steps(text, context.secrets, ignored);
  return redact_with(text, context, ignored);
}

void KnownSecrets::remember(std::string value) {
  if (value.size() < kMinKnownSecretBytes) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::find(values_.begin(), values_.end(), value) == values_.end()) values_.push_back(std::move(value));
}

std::vector<std::string> KnownSecrets::values() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_;
}

}  // namespace rorer_edazuri::diagnostics::redaction
