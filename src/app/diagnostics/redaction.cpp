#include "app/diagnostics/redaction.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <vector>

#include "app/diagnostics/json_web_keys.h"
#include "app/diagnostics/redaction_rules.h"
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
  const std::string lower = base::ascii_lower(text);
  return std::find(kAuthSchemes.begin(), kAuthSchemes.end(), lower) != kAuthSchemes.end();
}

// Keys whose values are secret however short or however numeric: passwords, passphrases, PINs.
bool is_password_key(std::string_view lower_key) {
  return (lower_key.size() >= 4 && lower_key.starts_with("pass")) ||
         (lower_key.size() >= 6 && lower_key.ends_with("secret")) || lower_key == "pwd" || lower_key == "pin";
}

// A short word that says whether a password is set or needed, not what it is.
bool is_setting_word(std::string_view value) {
  const std::string lower = base::ascii_lower(value);
  if (std::find(kSettingWords.begin(), kSettingWords.end(), lower) != kSettingWords.end()) return true;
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

std::optional<std::string> decide(RuleAction action, const Match& match) {
  switch (action) {
    case RuleAction::secret_key_value: return redact_secret_key_value(match);
    case RuleAction::token_key_value: return redact_token_key_value(match);
    case RuleAction::authorization_value: return redact_authorization_value(match);
    case RuleAction::flag_value: return redact_key_value(match);
    case RuleAction::client_user_password: return redact_client_value(match, true);
    case RuleAction::client_password: return redact_client_value(match, false);
    case RuleAction::bearer_value: return redact_bearer_value(match);
    case RuleAction::cookie_value: return redact_cookie_value(match);
    case RuleAction::env_assignment: return redact_env_assignment(match);
    case RuleAction::replace: break;
  }
  return std::nullopt;
}

// The table's rules with their patterns compiled, on the first redaction, then shared read-only.
struct CompiledRule {
  const Rule* rule;
  std::vector<std::unique_ptr<Regex>> patterns;
};

const std::vector<CompiledRule>& compiled_rules() {
  static const std::vector<CompiledRule> compiled = [] {
    std::vector<CompiledRule> out;
    for (const Rule& rule : rules()) {
      CompiledRule entry{&rule, {}};
      for (const std::string& pattern : rule.patterns) entry.patterns.push_back(std::make_unique<Regex>(pattern));
      out.push_back(std::move(entry));
    }
    return out;
  }();
  return compiled;
}

// The table's rules of one scope, in order.
std::string apply_rules(RuleScope scope, std::string text, std::uint64_t& count) {
  for (const CompiledRule& compiled : compiled_rules()) {
    if (compiled.rule->scope != scope) continue;
    const RulePattern pattern{*compiled.patterns.front(), compiled.patterns.size() > 1 ? compiled.patterns[1].get() : nullptr};
    const RuleAction action = compiled.rule->action;
    text = action == RuleAction::replace
               ? replace_counted(pattern, text, compiled.rule->replacement, count)
               : replace_with_counted(pattern, text, [action](const Match& match) { return decide(action, match); }, count);
  }
  return text;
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
  return apply_rules(RuleScope::credentials, std::move(text), count);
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
  return apply_rules(RuleScope::personal, std::move(text), count);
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
