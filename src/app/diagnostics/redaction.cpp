#include "app/diagnostics/redaction.h"

#include <algorithm>
#include <array>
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
constexpr std::string_view kFlagValueBare = R"RE((?P<uv>[^-"'\\\s][^"'\\\s]*)))RE";

std::string key_value_pattern(std::string_view keys) {
  return std::string(R"RE((?i)(?:^|[^A-Za-z0-9]|\\[nrt])(?P<key>)RE") + std::string(keys) +
         R"RE()\b(?:\\*["'])?[ \t]*[:=][ \t]*)RE" + std::string(kValueQuoted) + std::string(kValueBare);
}

std::string flag_pattern() {
  return std::string(R"RE((?i)(?:^|\s|\\[nrt])--(?P<key>)RE") + std::string(kSecretKeys) + R"RE()[ \t]+)RE" +
         std::string(kValueQuoted) + std::string(kFlagValueBare);
}

struct Patterns {
  Regex escapes{R"RE(\x1b\[[0-9;?]*[ -/]*[@-~])RE"};
  Regex private_keys{R"RE((?is)-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----.*?-----END [A-Z0-9 ]*PRIVATE KEY-----)RE"};
  Regex url_user{R"RE((?i)\b([a-z][a-z0-9+.-]*://)[^/\s:@]+(:[^/\s@]*)?@)RE"};
  Regex query{R"RE(([?&][^=\s&`]+)=[^&#\s`]+)RE"};
  Regex fragment{R"RE((?i)(https?://[^\s`#]+)#[^\s`]+)RE"};
  Regex auth_scheme{
      R"RE((?i)((?:\\[nrt]|\b)(?:proxy-)?authorization(?:\\*["'])?[ \t]*[:=][ \t]*(?:\\*["'])?(?:bearer|basic|digest|token|apikey|negotiate)[ \t]+)[^\s"'\\,}\]<]+)RE"};
  Regex secret_keys{key_value_pattern(kSecretKeys)};
  Regex token_keys{key_value_pattern(kTokenKeys)};
  Regex auth_other{
      R"RE((?i)((?:\\[nrt]|\b)(?:proxy-)?authorization(?:\\*["'])?[ \t]*[:=][ \t]*(?:\\*["'])?)(<redacted(?: token| private key)?>(?:[\s"'\\,}\]]|$)|[^\s"'\\,}\]\[{(]+))RE"};
  Regex flags{flag_pattern()};
  Regex bearer{R"RE((?i)((?:\\[nrt]|\b)bearer[ \t]+)([^\s"'\\,}\]<]+))RE"};
  Regex cookies{
      R"RE((?i)((?:\\[nrt]|\b)(?:set-)?cookie(?:\\*["'])?[ \t]*[:=][ \t]*)(?:(?P<eq>\\")(?:[^"\\\r\n]|\\{2,}"|\\+[^"\\\r\n])+\\"|(?P<dq>")(?:[^"\\\r\n]|\\.)+"|(?P<sq>')(?:[^'\\\r\n]|\\.)+'|(?:[^\r\n\\]|\\[^rnt])+))RE"};
  Regex provider_keys{R"RE((^|[^A-Za-z0-9-]|\\[nrt])sk-[A-Za-z0-9_-]{20,})RE"};
  // Model hub OAuth and access tokens, code-hosting personal tokens (fine-grained and classic),
  // inference providers' keys, chat workspace tokens, cloud OAuth and API keys, cloud access key
  // ids and JSON Web Tokens.
  Regex token_shapes{
      R"RE((\b|\\[nrt])(?:hf_oauth_[A-Za-z0-9._~+/=-]{20,}|hf_[A-Za-z0-9]{16,}|github_pat_[A-Za-z0-9_]{20,}|(?:gh[pousr]_|gsk_|r8_|glpat-|xox[abprs]-|ya29\.)[A-Za-z0-9_.-]{16,}|AIza[0-9A-Za-z_-]{30,}|(?:AKIA|ASIA)[A-Z0-9]{16}\b|eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{5,}))RE"};
  Regex env_assignments{
      R"RE((?i)\b((?:[A-Z0-9]+_)*(?:TOKEN|SECRET|PASSWORD|API_KEY|ACCESS_KEY|KEY)(?:_[A-Z0-9]+)*)\s*=\s*(<redacted(?: token| private key)?>(?:[\s;&]|$)|(?:"(?:[^"\\\r\n]|\\.)*"?|'[^'\r\n]*'?)[^\s;&]*|[^\s;&"'][^\s;&]*))RE"};
  Regex leases{R"RE((?i)(\b(?:native_path_lease|nativePathLease)[\"']?\s*[:=]\s*[\"']?)[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)RE"};
  Regex windows_studio{R"RE((?i)\b[A-Z]:[\\/]Users[\\/][^\\/:\r\n\s]+[\\/]\.vozev-ai[\\/]studio)RE"};
  Regex windows_users{R"RE((?i)\b[A-Z]:[\\/]Users[\\/][^\\/:\r\n\s]+)RE"};
  Regex unix_studio{R"RE((?i)(?:/Users|/home)/[A-Za-z0-9._-]+/\.vozev-ai/studio)RE"};
  Regex unix_homes{R"RE((?i)(?:/Users|/home)/[A-Za-z0-9._-]+)RE"};
  Regex emails{R"RE(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b)RE"};
};

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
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
  for (const char* name : {"ev2", "ev", "dv", "sv", "uv"}) {
    if (auto value = match.group(std::string_view(name))) {
      std::size_t begin = static_cast<std::size_t>(value->data() - match.text().data()) + match.begin();
      return std::make_pair(begin, begin + value->size());
    }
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
  std::string_view value = subject.substr(span->first - match.begin(), span->second - span->first);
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
  std::string out(subject.substr(0, span->first - match.begin()));
  out += replacement;
  out += subject.substr(span->second - match.begin());
  return out;
}

std::optional<std::string> redact_token_key_value(const Match& match) {
  auto span = value_span(match);
  if (!span) return std::nullopt;
  std::string_view value = match.text().substr(span->first - match.begin(), span->second - span->first);
  if (value.starts_with('[') || !is_token_like(value)) return std::nullopt;
  return redact_key_value(match);
}

std::string fixed(const Regex& pattern, std::string_view text, std::uint64_t& count,
                  const std::function<std::string(const Match&)>& make) {
  return pattern.replace(text, [&](const Match& m) -> std::optional<std::string> { return make(m); }, count);
}

std::string replace_path_text(std::string text, const std::string& folder, std::string_view placeholder,
                              std::uint64_t& count) {
  std::vector<std::string> forms{folder, base::replace_all(folder, "/", "\\"), base::replace_all(folder, "\\", "/")};
  std::sort(forms.begin(), forms.end());
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  for (const auto& form : forms) {
    if (form.empty()) continue;
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = text.find(form); at != std::string::npos; at = text.find(form, from)) {
      out.append(text, from, at - from);
      out.append(placeholder);
      from = at + form.size();
      ++count;
    }
    if (from == 0) continue;
    out.append(text, from);
    text = std::move(out);
  }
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
  return value == "<redacted private key>" || value == "<redacted token>" || value == "<redacted>";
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

namespace {

// The first stage: escape sequences and every kind of secret.
std::string redact_secret_text(std::string_view input, std::uint64_t& count) {
  const Patterns& p = patterns();
  std::string text(input);
  {
    std::uint64_t removed = 0;
    std::string stripped = p.escapes.replace(text, [](const Match&) { return std::optional<std::string>(""); }, removed);
    if (stripped.size() != text.size()) ++count;
    text = std::move(stripped);
  }
  text = fixed(p.private_keys, text, count, [](const Match&) { return std::string("<redacted private key>"); });
  text = fixed(p.url_user, text, count, [](const Match& m) { return group_or_empty(m, 1) + "<redacted>@"; });
  text = fixed(p.query, text, count, [](const Match& m) { return group_or_empty(m, 1) + "=<redacted>"; });
  text = fixed(p.fragment, text, count, [](const Match& m) { return group_or_empty(m, 1) + "#<redacted>"; });
  text = fixed(p.auth_scheme, text, count, [](const Match& m) { return group_or_empty(m, 1) + "<redacted>"; });
  text = p.secret_keys.replace(text, redact_key_value, count);
  text = p.token_keys.replace(text, redact_token_key_value, count);
  text = p.auth_other.replace(text, [](const Match& m) -> std::optional<std::string> {
    std::string_view value = m.group(2).value_or("");
    if (is_placeholder_value(value) || is_bare_scheme(value)) return std::nullopt;
    return group_or_empty(m, 1) + "<redacted>";
  }, count);
  text = p.flags.replace(text, redact_key_value, count);
  text = p.bearer.replace(text, [](const Match& m) -> std::optional<std::string> {
    if (!is_token_like(m.group(2).value_or(""))) return std::nullopt;
    return group_or_empty(m, 1) + "<redacted>";
  }, count);
  text = p.cookies.replace(text, [](const Match& m) -> std::optional<std::string> {
    std::string quote(m.group("eq").value_or(m.group("dq").value_or(m.group("sq").value_or(""))));
    return group_or_empty(m, 1) + quote + "<redacted>" + quote;
  }, count);
  text = fixed(p.provider_keys, text, count, [](const Match& m) { return group_or_empty(m, 1) + std::string(kRedactedToken); });
  text = fixed(p.token_shapes, text, count, [](const Match& m) { return group_or_empty(m, 1) + std::string(kRedactedToken); });
  text = p.env_assignments.replace(text, [](const Match& m) -> std::optional<std::string> {
    if (is_placeholder_value(m.group(2).value_or(""))) return std::nullopt;
    return group_or_empty(m, 1) + "=<redacted>";
  }, count);
  text = fixed(p.leases, text, count, [](const Match& m) { return group_or_empty(m, 1) + "<redacted native path lease>"; });
  return text;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  std::uint64_t ignored = 0;
  return redact_secret_text(text, ignored);
}

std::string redact_with(std::string_view input, const Folders& folders, std::uint64_t& count) {
  const Patterns& p = patterns();
  std::string text = redact_secret_text(input, count);
  // The second stage: what is personal (folders, the home folder, e-mail addresses).
  if (folders.custom_studio_home) text = replace_path_text(std::move(text), *folders.custom_studio_home, "<studio_home>", count);
  text = replace_path_text(std::move(text), folders.studio_dir, "<studio_home>", count);
  if (folders.profile) text = replace_path_text(std::move(text), *folders.profile, "$HOME", count);
  text = fixed(p.windows_studio, text, count, [](const Match&) { return std::string("<studio_home>"); });
  text = fixed(p.windows_users, text, count, [](const Match&) { return std::string("%USERPROFILE%"); });
  text = fixed(p.unix_studio, text, count, [](const Match&) { return std::string("<studio_home>"); });
  text = fixed(p.unix_homes, text, count, [](const Match&) { return std::string("$HOME"); });
  text = fixed(p.emails, text, count, [](const Match&) { return std::string("<redacted email>"); });
  return text;
}

std::string redact(std::string_view text, std::uint64_t& count) { return redact_with(text, current_folders(), count); }

std::string redact(std::string_view text) {
  std::uint64_t ignored = 0;
  return redact(text, ignored);
}

}  // namespace rorer_edazuri::diagnostics::redaction
