// The shell's redaction rules, for the window's own support report. Written by the shell's build from
// src/app/diagnostics/redaction_rules.cpp; change that table, not this file.

export type RuleAction =
  | "replace"
  | "secret_key_value"
  | "token_key_value"
  | "authorization_value"
  | "flag_value"
  | "client_user_password"
  | "client_password"
  | "bearer_value"
  | "cookie_value"
  | "env_assignment"
  ;

export interface RedactionRule {
  name: string;
  scope: "credentials" | "personal";
  patterns: Array<{ source: string; flags: string }>;
  action: RuleAction;
  replacement: string;
}

export const REDACTION_RULES: RedactionRule[] = [
  {
    name: "url_user",
    scope: "credentials",
    patterns: [
      { source: "\\b([a-z][a-z0-9+.-]*://)(?:[^/\\s:@]+(?::[^/\\s@]*)?|:[^/\\s@]*)@", flags: "i" },
    ],
    action: "replace",
    replacement: "$1<redacted>@",
  },
  {
    name: "query_values",
    scope: "credentials",
    patterns: [
      { source: "([?&][^=\\s&`]+)=[^&#\\s`]+", flags: "" },
    ],
    action: "replace",
    replacement: "$1=<redacted>",
  },
  {
    name: "fragments",
    scope: "credentials",
    patterns: [
      { source: "(https?://[^\\s`#]+)#[^\\s`]+", flags: "i" },
    ],
    action: "replace",
    replacement: "$1#<redacted>",
  },
  {
    name: "authorization_schemes",
    scope: "credentials",
    patterns: [
      { source: "((?:\\\\[nrt]|\\b)(?:proxy-)?authorization(?:\\\\*[\"'])?[ \\t]*[:=][ \\t]*(?:\\\\*[\"'])?(?:bearer|basic|digest|token|apikey|negotiate)[ \\t]+)[^\\s\"'\\\\,}\\]<]+", flags: "i" },
    ],
    action: "replace",
    replacement: "$1<redacted>",
  },
  {
    name: "secret_keys",
    scope: "credentials",
    patterns: [
      { source: "(?:^|[^A-Za-z0-9]|\\\\[nrt])(?<key>proxy-authorization|authorization|x-api-key|api[-_]?key|apikey|(?:hf|access|refresh|auth|bearer|id|session|wandb|hub)[-_]?token|aws_session_token|client[-_]?secret|aws_secret_access_key|secret[-_]?access[-_]?key|secret[-_]?key|private[-_]?key|password|passwd|passphrase|secret|pwd|pin)\\b(?:\\\\*[\"'])?[ \\t]*[:=][ \\t]*(?:\\\\\\\\\\\\\"(?<ev2>(?:[^\"\\\\\\r\\n]|\\\\{4,}\"|\\\\+[^\"\\\\\\r\\n])+)(?:\\\\\\\\\\\\\")?|\\\\\"(?<ev>(?:[^\"\\\\\\r\\n]|\\\\{2,}\"|\\\\+[^\"\\\\\\r\\n])+)(?:\\\\\")?|\"(?<dv>(?:[^\"\\\\\\r\\n]|\\\\.)+)\"?|'(?<sv>(?:[^'\\\\\\r\\n]|\\\\.)+)'?|(?<uv>[^\"'\\\\\\s,;}\\]<>]+))", flags: "i" },
    ],
    action: "secret_key_value",
    replacement: "",
  },
  {
    name: "token_keys",
    scope: "credentials",
    patterns: [
      { source: "(?:^|[^A-Za-z0-9]|\\\\[nrt])(?<key>(?:[A-Za-z0-9]+[-_]?)?token|credentials?)\\b(?:\\\\*[\"'])?[ \\t]*[:=][ \\t]*(?:\\\\\\\\\\\\\"(?<ev2>(?:[^\"\\\\\\r\\n]|\\\\{4,}\"|\\\\+[^\"\\\\\\r\\n])+)(?:\\\\\\\\\\\\\")?|\\\\\"(?<ev>(?:[^\"\\\\\\r\\n]|\\\\{2,}\"|\\\\+[^\"\\\\\\r\\n])+)(?:\\\\\")?|\"(?<dv>(?:[^\"\\\\\\r\\n]|\\\\.)+)\"?|'(?<sv>(?:[^'\\\\\\r\\n]|\\\\.)+)'?|(?<uv>[^\"'\\\\\\s,;}\\]<>]+))", flags: "i" },
    ],
    action: "token_key_value",
    replacement: "",
  },
  {
    name: "authorization_values",
    scope: "credentials",
    patterns: [
      { source: "((?:\\\\[nrt]|\\b)(?:proxy-)?authorization(?:\\\\*[\"'])?[ \\t]*[:=][ \\t]*(?:\\\\*[\"'])?)(<redacted(?: token| private key)?>(?:[\\s\"'\\\\,}\\]]|$)|[^\\s\"'\\\\,}\\]\\[{(]+)", flags: "i" },
    ],
    action: "authorization_value",
    replacement: "",
  },
  {
    name: "flags",
    scope: "credentials",
    patterns: [
      { source: "(?:^|\\s|\\\\[nrt])--(?<key>proxy-authorization|authorization|x-api-key|api[-_]?key|apikey|(?:hf|access|refresh|auth|bearer|id|session|wandb|hub)[-_]?token|aws_session_token|client[-_]?secret|aws_secret_access_key|secret[-_]?access[-_]?key|secret[-_]?key|private[-_]?key|password|passwd|passphrase|secret|pwd|pin|token)[ \\t]+(?:\\\\\\\\\\\\\"(?<ev2>(?:[^\"\\\\\\r\\n]|\\\\{4,}\"|\\\\+[^\"\\\\\\r\\n])+)(?:\\\\\\\\\\\\\")?|\\\\\"(?<ev>(?:[^\"\\\\\\r\\n]|\\\\{2,}\"|\\\\+[^\"\\\\\\r\\n])+)(?:\\\\\")?|\"(?<dv>(?:[^\"\\\\\\r\\n]|\\\\.)+)\"?|'(?<sv>(?:[^'\\\\\\r\\n]|\\\\.)+)'?|(?<uv>(?!--)[^\"'\\\\\\s]+))", flags: "i" },
    ],
    action: "flag_value",
    replacement: "",
  },
  {
    name: "curl_users",
    scope: "credentials",
    patterns: [
      { source: "(\\bcurl\\b[^\\r\\n]*?[ \\t](?:-u|--user)(?:[ \\t]+|=)?)(\"[^\"\\r\\n]*\"|'[^'\\r\\n]*'|[^\\s\"'-][^\\s\"']*)|\\bcurl\\b[^\\r\\n]*(?!)", flags: "" },
    ],
    action: "client_user_password",
    replacement: "",
  },
  {
    name: "client_passwords",
    scope: "credentials",
    patterns: [
      { source: "(\\b(?:(?:(?:mysql|mariadb|mysqldump|mysqladmin|mysqlimport|mysqlshow|mysqlcheck|mongo|mongosh|mongodump|mongorestore|mongoexport|mongoimport)|sshpass)\\b[^\\r\\n]*?[ \\t]-p|docker[ \\t]+login\\b[^\\r\\n]*?[ \\t]-p|redis-cli\\b[^\\r\\n]*?[ \\t]-a)[ \\t]*)(\"[^\"\\r\\n]*\"|'[^'\\r\\n]*'|[^\\s\"'-][^\\s\"']*)|\\b(?:(?:mysql|mariadb|mysqldump|mysqladmin|mysqlimport|mysqlshow|mysqlcheck|mongo|mongosh|mongodump|mongorestore|mongoexport|mongoimport)|redis-cli|sshpass|docker[ \\t]+login)\\b[^\\r\\n]*(?!)", flags: "" },
    ],
    action: "client_password",
    replacement: "",
  },
  {
    name: "bearer",
    scope: "credentials",
    patterns: [
      { source: "((?:\\\\[nrt]|\\b)bearer[ \\t]+)([^\\s\"'\\\\,}\\]<]+)", flags: "i" },
    ],
    action: "bearer_value",
    replacement: "",
  },
  {
    name: "cookies",
    scope: "credentials",
    patterns: [
      { source: "((?:\\\\[nrt]|\\b)(?:set-)?cookie(?:\\\\*[\"'])?[ \\t]*[:=][ \\t]*)(?:(?<eq>\\\\\")(?:[^\"\\\\\\r\\n]|\\\\{2,}\"|\\\\+[^\"\\\\\\r\\n])+\\\\\"|(?<dq>\")(?:[^\"\\\\\\r\\n]|\\\\.)+\"|(?<sq>')(?:[^'\\\\\\r\\n]|\\\\.)+'|(?:[^\\r\\n\\\\]|\\\\[^rnt])+)", flags: "i" },
    ],
    action: "cookie_value",
    replacement: "",
  },
  {
    name: "provider_keys",
    scope: "credentials",
    patterns: [
      { source: "(^|[^A-Za-z0-9-]|\\\\[nrt])sk-[A-Za-z0-9_-]{20,}", flags: "" },
    ],
    action: "replace",
    replacement: "$1<redacted token>",
  },
  {
    name: "token_shapes",
    scope: "credentials",
    patterns: [
      { source: "(\\b|\\\\[nrt])(?:hf_oauth_[A-Za-z0-9._~+/=-]{20,}|hf_[A-Za-z0-9]{16,}|github_pat_[A-Za-z0-9_]{20,}|(?:gh[pousr]_|gsk_|r8_|glpat-|xox[abprs]-|ya29\\.)[A-Za-z0-9_.-]{16,}|AIza[0-9A-Za-z_-]{30,}|(?:AKIA|ASIA)[A-Z0-9]{16}\\b)", flags: "" },
      { source: "(\\b|\\\\[nrt])eyJ[A-Za-z0-9_-]{10,}\\.[A-Za-z0-9_-]{10,}\\.[A-Za-z0-9_-]{5,}", flags: "" },
    ],
    action: "replace",
    replacement: "$1<redacted token>",
  },
  {
    name: "env_assignments",
    scope: "credentials",
    patterns: [
      { source: "\\b((?:[A-Z0-9]+_)*(?:TOKEN|SECRET|PASSWORD|API_KEY|ACCESS_KEY|KEY)(?:_[A-Z0-9]+)*)\\s*=\\s*(<redacted(?: token| private key)?>(?:[\\s;&]|$)|(?:\"(?:[^\"\\\\\\r\\n]|\\\\.)*\"?|'[^'\\r\\n]*'?)[^\\s;&]*|[^\\s;&\"'][^\\s;&]*)", flags: "i" },
    ],
    action: "env_assignment",
    replacement: "",
  },
  {
    name: "env_password_names",
    scope: "credentials",
    patterns: [
      { source: "\\b([A-Z0-9]*(?:PASSWORD|PASSWD|PASSPHRASE)(?:_[A-Z0-9]+)*|(?:[A-Z0-9]+_)+PWD)\\s*=\\s*(<redacted(?: token| private key)?>(?:[\\s;&]|$)|(?:\"(?:[^\"\\\\\\r\\n]|\\\\.)*\"?|'[^'\\r\\n]*'?)[^\\s;&]*|[^\\s;&\"'][^\\s;&]*)", flags: "" },
    ],
    action: "env_assignment",
    replacement: "",
  },
  {
    name: "native_path_leases",
    scope: "credentials",
    patterns: [
      { source: "(\\b(?:native_path_lease|nativePathLease)[\"']?\\s*[:=]\\s*[\"']?)[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+", flags: "i" },
    ],
    action: "replace",
    replacement: "$1<redacted native path lease>",
  },
  {
    name: "windows_studio_folders",
    scope: "personal",
    patterns: [
      { source: "\\b[A-Z]:[\\\\/]Users[\\\\/][^\\\\/:\\r\\n\\s]+[\\\\/]\\.vozev-ai[\\\\/]studio", flags: "i" },
    ],
    action: "replace",
    replacement: "<studio_home>",
  },
  {
    name: "windows_user_folders",
    scope: "personal",
    patterns: [
      { source: "\\b[A-Z]:[\\\\/]Users[\\\\/][^\\\\/:\\r\\n\\s]+", flags: "i" },
    ],
    action: "replace",
    replacement: "%USERPROFILE%",
  },
  {
    name: "unix_studio_folders",
    scope: "personal",
    patterns: [
      { source: "(?:/Users|/home)/[A-Za-z0-9._-]+/\\.vozev-ai/studio", flags: "i" },
    ],
    action: "replace",
    replacement: "<studio_home>",
  },
  {
    name: "unix_home_folders",
    scope: "personal",
    patterns: [
      { source: "(?:/Users|/home)/[A-Za-z0-9._-]+", flags: "i" },
    ],
    action: "replace",
    replacement: "$HOME",
  },
  {
    name: "emails",
    scope: "personal",
    patterns: [
      { source: "\\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}\\b", flags: "" },
    ],
    action: "replace",
    replacement: "<redacted email>",
  },
];

export const AUTH_SCHEMES: readonly string[] = ["basic", "token", "negotiate", "bearer", "digest", "apikey"];
export const SETTING_WORDS: readonly string[] = ["true", "false", "null", "none", "nil", "yes", "no", "on", "off", "unset", "empty"];
export const MIN_KNOWN_SECRET_BYTES = 8;
