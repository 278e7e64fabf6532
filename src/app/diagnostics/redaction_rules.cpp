#include "app/diagnostics/redaction_rules.h"

#include "base/json.h"

namespace rorer_edazuri::diagnostics::redaction {

namespace {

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
    R"RE((?:\\\\\\"(?<ev2>(?:[^"\\\r\n]|\\{4,}"|\\+[^"\\\r\n])+)(?:\\\\\\")?|\\"(?<ev>(?:[^"\\\r\n]|\\{2,}"|\\+[^"\\\r\n])+)(?:\\")?|"(?<dv>(?:[^"\\\r\n]|\\.)+)"?|'(?<sv>(?:[^'\\\r\n]|\\.)+)'?|)RE";
// Any length here: the decider keeps a bare value under 6 bytes unless the key is a password's.
constexpr std::string_view kValueBare = R"RE((?<uv>[^"'\\\s,;}\]<>]+)))RE";
// A flag's bare value is any word that does not begin with two hyphens (the next flag). One
// hyphen may begin a value: a Base64url secret does, one time in 64.
constexpr std::string_view kFlagValueBare = R"RE((?<uv>(?!--)[^"'\\\s]+)))RE";

std::string key_value_pattern(std::string_view keys) {
  return std::string(R"RE((?i)(?:^|[^A-Za-z0-9]|\\[nrt])(?<key>)RE") + std::string(keys) +
         R"RE()\b(?:\\*["'])?[ \t]*[:=][ \t]*)RE" + std::string(kValueQuoted) + std::string(kValueBare);
}

std::string flag_pattern() {
  return std::string(R"RE((?i)(?:^|\s|\\[nrt])--(?<key>)RE") + std::string(kSecretKeys) + std::string(kFlagOnlyKeys) +
         R"RE()[ \t]+)RE" + std::string(kValueQuoted) + std::string(kFlagValueBare);
}

// A credential given to a command-line client, quoted or bare.
constexpr std::string_view kClientValue = R"RE(("[^"\r\n]*"|'[^'\r\n]*'|[^\s"'-][^\s"']*))RE";
constexpr std::string_view kDbClients =
    "(?:mysql|mariadb|mysqldump|mysqladmin|mysqlimport|mysqlshow|mysqlcheck|mongo|mongosh|mongodump|mongorestore|"
    "mongoexport|mongoimport)";

// "curl -u user:pass" and "--user". A line with curl but without the flag is passed over whole.
std::string curl_users_pattern() {
  return R"RE((\bcurl\b[^\r\n]*?[ \t](?:-u|--user)(?:[ \t]+|=)?))RE" + std::string(kClientValue) +
         R"RE(|\bcurl\b[^\r\n]*+(*SKIP)(*F))RE";
}

// A database client's "-p<password>" or "-p <password>", sshpass's and "docker login"'s "-p",
// redis-cli's "-a". The flags are case-sensitive ("mysql -P" is a port).
std::string client_passwords_pattern() {
  const std::string clients(kDbClients);
  return R"RE((\b(?:(?:)RE" + clients + R"RE(|sshpass)\b[^\r\n]*?[ \t]-p|docker[ \t]+login\b[^\r\n]*?[ \t]-p|)RE" +
         R"RE(redis-cli\b[^\r\n]*?[ \t]-a)[ \t]*))RE" + std::string(kClientValue) + R"RE(|\b(?:)RE" + clients +
         R"RE(|redis-cli|sshpass|docker[ \t]+login)\b[^\r\n]*+(*SKIP)(*F))RE";
}

std::vector<Rule> make_rules() {
  using enum RuleAction;
  const RuleScope credentials = RuleScope::credentials;
  const RuleScope personal = RuleScope::personal;
  return {
      // A user name and password, or a password alone ("redis://:pw@host").
      {"url_user", credentials, {R"RE((?i)\b([a-z][a-z0-9+.-]*://)(?:[^/\s:@]+(?::[^/\s@]*)?|:[^/\s@]*)@)RE"}, replace,
       "$1<redacted>@"},
      {"query_values", credentials, {R"RE(([?&][^=\s&`]+)=[^&#\s`]+)RE"}, replace, "$1=<redacted>"},
      {"fragments", credentials, {R"RE((?i)(https?://[^\s`#]+)#[^\s`]+)RE"}, replace, "$1#<redacted>"},
      {"authorization_schemes",
       credentials,
       {R"RE((?i)((?:\\[nrt]|\b)(?:proxy-)?authorization(?:\\*["'])?[ \t]*[:=][ \t]*(?:\\*["'])?(?:bearer|basic|digest|token|apikey|negotiate)[ \t]+)[^\s"'\\,}\]<]+)RE"},
       replace,
       "$1<redacted>"},
      {"secret_keys", credentials, {key_value_pattern(kSecretKeys)}, secret_key_value, ""},
      {"token_keys", credentials, {key_value_pattern(kTokenKeys)}, token_key_value, ""},
      {"authorization_values",
       credentials,
       {R"RE((?i)((?:\\[nrt]|\b)(?:proxy-)?authorization(?:\\*["'])?[ \t]*[:=][ \t]*(?:\\*["'])?)(<redacted(?: token| private key)?>(?:[\s"'\\,}\]]|$)|[^\s"'\\,}\]\[{(]+))RE"},
       authorization_value,
       ""},
      {"flags", credentials, {flag_pattern()}, flag_value, ""},
      {"curl_users", credentials, {curl_users_pattern()}, client_user_password, ""},
      {"client_passwords", credentials, {client_passwords_pattern()}, client_password, ""},
      {"bearer", credentials, {R"RE((?i)((?:\\[nrt]|\b)bearer[ \t]+)([^\s"'\\,}\]<]+))RE"}, bearer_value, ""},
      // An unquoted cookie value runs to the end of the line (or to a literal "\n", "\r" or "\t"
      // escape), so all cookies of a header go at once.
      {"cookies",
       credentials,
       {R"RE((?i)((?:\\[nrt]|\b)(?:set-)?cookie(?:\\*["'])?[ \t]*[:=][ \t]*)(?:(?<eq>\\")(?:[^"\\\r\n]|\\{2,}"|\\+[^"\\\r\n])+\\"|(?<dq>")(?:[^"\\\r\n]|\\.)+"|(?<sq>')(?:[^'\\\r\n]|\\.)+'|(?:[^\r\n\\]|\\[^rnt])+))RE"},
       cookie_value,
       ""},
      {"provider_keys", credentials, {R"RE((^|[^A-Za-z0-9-]|\\[nrt])sk-[A-Za-z0-9_-]{20,})RE"}, replace,
       "$1<redacted token>"},
      // Model hub OAuth and access tokens, code-hosting personal tokens (fine-grained and classic),
      // inference providers' keys, chat workspace tokens, cloud OAuth and API keys and cloud access
      // key ids; and JSON Web Tokens, searched beside them. A JSON Web Token's failed try skips the
      // rest of its first part: every later try inside it would read the same dots after it, and a
      // run of "eyJ-eyJ-..." would otherwise be read again from each of them.
      {"token_shapes",
       credentials,
       {R"RE((\b|\\[nrt])(?:hf_oauth_[A-Za-z0-9._~+/=-]{20,}|hf_[A-Za-z0-9]{16,}|github_pat_[A-Za-z0-9_]{20,}|(?:gh[pousr]_|gsk_|r8_|glpat-|xox[abprs]-|ya29\.)[A-Za-z0-9_.-]{16,}|AIza[0-9A-Za-z_-]{30,}|(?:AKIA|ASIA)[A-Z0-9]{16}\b))RE",
        R"RE((\b|\\[nrt])eyJ[A-Za-z0-9_-]{10,}+(*SKIP)\.[A-Za-z0-9_-]{10,}+\.[A-Za-z0-9_-]{5,})RE"},
       replace,
       "$1<redacted token>"},
      {"env_assignments",
       credentials,
       {R"RE((?i)\b((?:[A-Z0-9]+_)*(?:TOKEN|SECRET|PASSWORD|API_KEY|ACCESS_KEY|KEY)(?:_[A-Z0-9]+)*)\s*=\s*(<redacted(?: token| private key)?>(?:[\s;&]|$)|(?:"(?:[^"\\\r\n]|\\.)*"?|'[^'\r\n]*'?)[^\s;&]*|[^\s;&"'][^\s;&]*))RE"},
       env_assignment,
       ""},
      // An environment variable's upper-case name that ends in a password's word ("PGPASSWORD",
      // "MYSQL_PWD"); in lower case such a run is a word of prose.
      {"env_password_names",
       credentials,
       {R"RE(\b([A-Z0-9]*(?:PASSWORD|PASSWD|PASSPHRASE)(?:_[A-Z0-9]+)*|(?:[A-Z0-9]+_)+PWD)\s*=\s*(<redacted(?: token| private key)?>(?:[\s;&]|$)|(?:"(?:[^"\\\r\n]|\\.)*"?|'[^'\r\n]*'?)[^\s;&]*|[^\s;&"'][^\s;&]*))RE"},
       env_assignment,
       ""},
      // A signed native path lease: two base64url parts joined by a dot.
      {"native_path_leases",
       credentials,
       {R"RE((?i)(\b(?:native_path_lease|nativePathLease)["']?\s*[:=]\s*["']?)[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)RE"},
       replace,
       "$1<redacted native path lease>"},
      // Any user's studio and home folders, after the known ones went by their exact text.
      {"windows_studio_folders", personal, {R"RE((?i)\b[A-Z]:[\\/]Users[\\/][^\\/:\r\n\s]+[\\/]\.vozev-ai[\\/]studio)RE"},
       replace, "<studio_home>"},
      {"windows_user_folders", personal, {R"RE((?i)\b[A-Z]:[\\/]Users[\\/][^\\/:\r\n\s]+)RE"}, replace, "%USERPROFILE%"},
      {"unix_studio_folders", personal, {R"RE((?i)(?:/Users|/home)/[A-Za-z0-9._-]+/\.vozev-ai/studio)RE"}, replace,
       "<studio_home>"},
      {"unix_home_folders", personal, {R"RE((?i)(?:/Users|/home)/[A-Za-z0-9._-]+)RE"}, replace, "$HOME"},
      {"emails", personal, {R"RE(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b)RE"}, replace, "<redacted email>"},
  };
}

// Where a character class that begins at `at` ("[") ends, one past its "]".
std::size_t class_end(std::string_view pattern, std::size_t at) {
  std::size_t i = at + 1;
  if (i < pattern.size() && pattern[i] == '^') ++i;
  if (i < pattern.size() && pattern[i] == ']') ++i;  // a "]" first is a member
  for (; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      ++i;
    } else if (pattern[i] == ']') {
      return i + 1;
    }
  }
  return pattern.size();
}

std::string ts_string(std::string_view text) { return base::dump_json(base::Json(std::string(text))); }

}  // namespace

const std::vector<Rule>& rules() {
  static const std::vector<Rule> table = make_rules();
  return table;
}

std::string_view action_name(RuleAction action) {
  switch (action) {
    case RuleAction::replace: return "replace";
    case RuleAction::secret_key_value: return "secret_key_value";
    case RuleAction::token_key_value: return "token_key_value";
    case RuleAction::authorization_value: return "authorization_value";
    case RuleAction::flag_value: return "flag_value";
    case RuleAction::client_user_password: return "client_user_password";
    case RuleAction::client_password: return "client_password";
    case RuleAction::bearer_value: return "bearer_value";
    case RuleAction::cookie_value: return "cookie_value";
    case RuleAction::env_assignment: return "env_assignment";
  }
  return "replace";
}

std::string_view scope_name(RuleScope scope) { return scope == RuleScope::personal ? "personal" : "credentials"; }

base::Result<PortablePattern> portable_pattern(std::string_view pattern) {
  PortablePattern portable;
  if (pattern.starts_with("(?i)")) {
    portable.flags = "i";
    pattern.remove_prefix(4);
  }
  std::string& out = portable.source;
  for (std::size_t i = 0; i < pattern.size();) {
    const std::string_view rest = pattern.substr(i);
    if (rest.starts_with("(*SKIP)(*F)")) {
      out += "(?!)";
      i += 11;
    } else if (rest.starts_with("(*SKIP)")) {
      i += 7;
    } else if (rest.starts_with("(?P<") || rest.starts_with("(?>") || rest.starts_with("(?i") ||
               rest.starts_with("(?-") || rest.starts_with("(*")) {
      return base::err("The pattern " + std::string(pattern) + " uses a construct the window's engine reads otherwise.");
    } else if (pattern[i] == '\\') {
      out += rest.substr(0, 2);
      i += 2;
    } else if (pattern[i] == '[') {
      const std::size_t end = class_end(pattern, i);
      out += pattern.substr(i, end - i);
      i = end;
    } else if ((pattern[i] == '*' || pattern[i] == '+' || pattern[i] == '?' || pattern[i] == '}') &&
               i + 1 < pattern.size() && pattern[i + 1] == '+') {
      // A possessive quantifier: the greedy one matches the same here.
      out += pattern[i];
      i += 2;
    } else {
      out += pattern[i];
      ++i;
    }
  }
  return portable;
}

base::Result<std::string> front_end_rules_module() {
  std::string text =
      "// The shell's redaction rules, for the window's own support report. Written by the shell's build from\n"
      "// src/app/diagnostics/redaction_rules.cpp; change that table, not this file.\n\n"
      "export type RuleAction =\n";
  for (RuleAction action : {RuleAction::replace, RuleAction::secret_key_value, RuleAction::token_key_value,
                            RuleAction::authorization_value, RuleAction::flag_value, RuleAction::client_user_password,
                            RuleAction::client_password, RuleAction::bearer_value, RuleAction::cookie_value,
                            RuleAction::env_assignment}) {
    text += "  | " + ts_string(action_name(action)) + "\n";
  }
  text += "  ;\n\nexport interface RedactionRule {\n  name: string;\n  scope: \"credentials\" | \"personal\";\n"
          "  patterns: Array<{ source: string; flags: string }>;\n  action: RuleAction;\n  replacement: string;\n}\n\n"
          "export const REDACTION_RULES: RedactionRule[] = [\n";
  for (const Rule& rule : rules()) {
    text += "  {\n    name: " + ts_string(rule.name) + ",\n    scope: " + ts_string(scope_name(rule.scope)) +
            ",\n    patterns: [\n";
    for (const std::string& pattern : rule.patterns) {
      auto portable = portable_pattern(pattern);
      if (!portable) return base::err("The rule " + rule.name + " is not portable: " + portable.error());
      text += "      { source: " + ts_string(portable->source) + ", flags: " + ts_string(portable->flags) + " },\n";
    }
    text += "    ],\n    action: " + ts_string(action_name(rule.action)) + ",\n    replacement: " +
            ts_string(rule.replacement) + ",\n  },\n";
  }
  text += "];\n\nexport const AUTH_SCHEMES: readonly string[] = [";
  for (std::size_t i = 0; i < kAuthSchemes.size(); ++i) text += (i > 0 ? ", " : "") + ts_string(kAuthSchemes[i]);
  text += "];\nexport const SETTING_WORDS: readonly string[] = [";
  for (std::size_t i = 0; i < kSettingWords.size(); ++i) text += (i > 0 ? ", " : "") + ts_string(kSettingWords[i]);
  text += "];\nexport const MIN_KNOWN_SECRET_BYTES = " + std::to_string(kMinKnownSecretBytes) + ";\n";
  return text;
}

}  // namespace rorer_edazuri::diagnostics::redaction
