#include "app/diagnostics/redaction.h"

#include <algorithm>
#include <functional>
#include <vector>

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
    "secret[-_]?key|private[-_]?key|password|passwd|secret";
constexpr std::string_view kTokenKeys = "(?:[A-Za-z0-9]+[-_]?)?token|credentials?";

// A value after a key: escaped twice, escaped once, double-quoted, single-quoted or bare; only the
// value itself is captured, never its quotes.
constexpr std::string_view kValueQuoted =
    R"RE((?:\\\\\\"(?P<ev2>(?:[^"\\\r\n]|\\{4,}"|\\+[^"\\\r\n])+)(?:\\\\\\")?|\\"(?P<ev>(?:[^"\\\r\n]|\\{2,}"|\\+[^"\\\r\n])+)(?:\\")?|"(?P<dv>(?:[^"\\\r\n]|\\.)+)"?|'(?P<sv>(?:[^'\\\r\n]|\\.)+)'?|)RE";
constexpr std::string_view kValueBare = R"RE((?P<uv>[^"'\\\s,;}\]<>]{6,})))RE";
// A flag's bare value is any word that does not begin with two hyphens (the next flag). One
// hyphen may begin a value: a Base64url secret does, one time in 64.
constexpr std::string_view kFlagValueBare = R"RE((?P<uv>(?!--)[^"'\\\s]+)))RE";

std::string key_value_pattern(std::string_view keys) {
  return std::string(R"RE((?i)(?:^|[^A-Za-z0-9]|\\[nrt])(?P<key>)RE") + std::string(keys) +
         R"RE()\b(?:\\*["'])?[ \t]*[:=][ \t]*)RE" + std::string(kValueQuoted) + std::string(kValueBare);
}

std::string flag_pattern() {
  return std::string(R"RE((?i)(?:^|\s|\\[nrt])--(?P<key>)RE") + std::string(kSecretKeys) + R"RE()[ \t]+)RE" +
         std::string(kValueQuoted) + std::string(kFlagValueBare);
}

// Each pattern is compiled on the first redaction that reaches its rule, then shared read-only.
#define BRIX_PATTERN(name, text)      \
  const Regex& name() {               \
    static const Regex compiled{text}; \
    return compiled;                  \
  }

BRIX_PATTERN(escapes, R"RE(\x1b\[[0-9;?]*[ -/]*[@-~])RE")
BRIX_PATTERN(private_keys, R"RE((?is)-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----.*?-----END [A-Z0-9 ]*PRIVATE KEY-----)RE")
BRIX_PATTERN(url_user, R"RE((?i)\b([a-z][a-z0-9+.-]*://)[^/\s:@]+(:[^/\s@]*)?@)RE")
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
BRIX_PATTERN(env_assignments,
             R"RE((?i)\b((?:[A-Z0-9]+_)*(?:TOKEN|SECRET|PASSWORD|API_KEY|ACCESS_KEY|KEY)(?:_[A-Z0-9]+)*)\s*=\s*(<redacted(?: token| private key)?>(?:[\s;&]|$)|(?:"(?:[^"\\\r\n]|\\.)*"?|'[^'\r\n]*'?)[^\s;&]*|[^\s;&"'][^\s;&]*))RE")
BRIX_PATTERN(leases,
             R"RE((?i)(\b(?:native_path_lease|nativePathLease)[\"']?\s*[:=]\s*[\"']?)[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)RE")
BRIX_PATTERN(windows_studio, R"RE((?i)\b[A-Z]:[\\/]Users[\\/][^\\/:\r\n\s]+[\\/]\.vozev-ai[\\/]studio)RE")
BRIX_PATTERN(windows_users, R"RE((?i)\b[A-Z]:[\\/]Users[\\/][^\\/:\r\n\s]+)RE")
BRIX_PATTERN(unix_studio, R"RE((?i)(?:/Users|/home)/[A-Za-z0-9._-]+/\.vozev-ai/studio)RE")
BRIX_PATTERN(unix_homes, R"RE((?i)(?:/Users|/home)/[A-Za-z0-9._-]+)RE")
BRIX_PATTERN(emails, R"RE(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b)RE")

#undef BRIX_PATTERN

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

std::optional<std::string> redact_key_value(const Match& match) {
  auto span = value_span(match);
  if (!span) return std::nullopt;
  std::string_view subject = match.text();
  const std::size_t value_begin = span->first - match.begin();
  const std::size_t value_end = span->second - match.begin();
  std::string_view value = subject.substr(value_begin, value_end - value_begin);
  std::string key = base::ascii_lower(match.group("key").value_or(""));
  bool password_like = (key.size() >= 4 && key.starts_with("pass")) || (key.size() >= 6 && key.ends_with("secret"));
  bool digits_only = std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits_only && !password_like) return std::nullopt;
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

std::optional<std::string> redact_bearer_value(const Match& match) {
  if (!is_token_like(match.group(2).value_or(""))) return std::nullopt;
  return group_or_empty(match, 1) + std::string(kRedacted);
}

std::optional<std::string> redact_cookie_value(const Match& match) {
  std::string quote(match.group("eq").value_or(match.group("dq").value_or(match.group("sq").value_or(""))));
  return group_or_empty(match, 1) + quote + std::string(kRedacted) + quote;
}

std::optional<std::string> redact_env_assignment(const Match& match) {
  if (is_placeholder_value(match.group(2).value_or(""))) return std::nullopt;
  return group_or_empty(match, 1) + "=" + std::string(kRedacted);
}

// Every occurrence of the folder's text, in its three slash forms, becomes the placeholder.
std::string replace_path_text(std::string text, const std::string& folder, std::string_view placeholder,
                              std::uint64_t& count) {
  std::vector<std::string> forms{folder, base::replace_all(folder, "/", "\\"), base::replace_all(folder, "\\", "/")};
  std::sort(forms.begin(), forms.end());
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  for (const auto& form : forms) {
    if (form.empty()) continue;
    Rewrite rewrite(text);
    for (std::size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + form.size())) {
      rewrite.put(at, at + form.size(), placeholder);
      ++count;
    }
    text = std::move(rewrite).finish();
  }
  return text;
}

// Steps 1 to 16: everything but the folders and e-mail addresses.
std::string redact_credential_steps(std::string_view input, std::uint64_t& count) {
  std::string text;
  {
    // Escape sequences count once, however many there were.
    std::uint64_t removed = 0;
    text = replace_counted(escapes(), input, "", removed);
    if (text.size() != input.size()) ++count;
  }
  text = replace_counted(private_keys(), text, "<redacted private key>", count);
  text = replace_counted(url_user(), text, "$1<redacted>@", count);
  text = replace_counted(query(), text, "$1=<redacted>", count);
  text = replace_counted(fragment(), text, "$1#<redacted>", count);
  text = replace_counted(auth_scheme(), text, "$1<redacted>", count);
  text = replace_with_counted(secret_keys(), text, redact_key_value, count);
  text = replace_with_counted(token_keys(), text, redact_token_key_value, count);
  text = replace_with_counted(auth_other(), text, redact_authorization_value, count);
  text = replace_with_counted(flags(), text, redact_key_value, count);
  text = replace_with_counted(bearer(), text, redact_bearer_value, count);
  text = replace_with_counted(cookies(), text, redact_cookie_value, count);
  text = replace_counted(provider_keys(), text, "$1<redacted token>", count);
  text = replace_counted(RulePattern{token_shapes(), &web_tokens()}, text, "$1<redacted token>", count);
  text = replace_with_counted(env_assignments(), text, redact_env_assignment, count);
  text = replace_counted(leases(), text, "$1<redacted native path lease>", count);
  return text;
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
  return value == "<redacted private key>" || value == kRedactedToken || value == kRedacted;
}

Folders current_folders() {
  Folders folders;
  folders.studio_dir = diagnostics::studio_dir().string();
  if (auto profile = platform::profile_dir(); profile && base::is_valid_utf8(profile->string())) {
    folders.profile = profile->string();
    if (auto custom = studio_home::read_custom_studio_home(*profile)) folders.custom_studio_home = custom->string();
  }
  return folders;
}

std::string redact_credentials(std::string_view text, std::uint64_t& count) {
  return redact_credential_steps(text, count);
}

std::string redact_secrets(std::string_view text) {
  std::uint64_t ignored = 0;
  return redact_credential_steps(text, ignored);
}

std::string redact_with(std::string_view input, const Folders& folders, std::uint64_t& count) {
  std::string text = redact_credential_steps(input, count);
  // The most specific folder first, so that the studio folder inside the profile folder becomes
  // "<studio_home>" rather than "$HOME" and the rest of its path.
  if (folders.custom_studio_home) {
    text = replace_path_text(std::move(text), *folders.custom_studio_home, "<studio_home>", count);
  }
  text = replace_path_text(std::move(text), folders.studio_dir, "<studio_home>", count);
  if (folders.profile) text = replace_path_text(std::move(text), *folders.profile, "$HOME", count);
  text = replace_counted(windows_studio(), text, "<studio_home>", count);
  text = replace_counted(windows_users(), text, "%USERPROFILE%", count);
  text = replace_counted(unix_studio(), text, "<studio_home>", count);
  text = replace_counted(unix_homes(), text, "$HOME", count);
  text = replace_counted(emails(), text, "<redacted email>", count);
  return text;
}

std::string redact(std::string_view text, std::uint64_t& count) { return redact_with(text, current_folders(), count); }

std::string redact(std::string_view text) {
  std::uint64_t ignored = 0;
  return redact(text, ignored);
}

}  // namespace rorer_edazuri::diagnostics::redaction
