/**
 * The window's own redaction, for the rare report it builds itself when the shell cannot: the
 * same placeholders and the same forms as the shell's reports, for the shapes that log lines and
 * status texts carry (credentials in addresses, keys, headers and command lines, bearer and web
 * tokens, secret assignments, private key material whole or cut, home folders and e-mail
 * addresses). Texts the caller knows to be secret go first, whatever their shape. It is best
 * effort: a secret of no known shape under no known name stays.
 */

import { redactJsonWebKeys } from "./json-web-keys";
import { redactKeyMaterial, redactOneLineKeys } from "./key-material";

const SECRET_KEYS =
  "proxy-authorization|authorization|x-api-key|api[-_]?key|apikey|(?:hf|access|refresh|auth|bearer|id|session|wandb|hub)[-_]?token|aws_session_token|client[-_]?secret|aws_secret_access_key|secret[-_]?access[-_]?key|secret[-_]?key|private[-_]?key|password|passwd|passphrase|secret|pwd|pin";

const SCHEMES = /^(?:basic|token|negotiate|bearer|digest|apikey)$/i;
const SETTING_WORDS = /^(?:true|false|null|none|nil|yes|no|on|off|unset|empty|\**)$/i;

type Rule = [RegExp, string | ((...groups: string[]) => string)];

/** At least 8 characters, and long or holding a digit or a token character. */
function tokenLike(value: string): boolean {
  return value.length >= 8 && !value.startsWith("<") && (value.length > 19 || /[0-9+\-./=_~]/.test(value));
}

/** Passwords, passphrases and PINs: secret however short or numeric. */
function passwordKey(key: string): boolean {
  return /^pass/i.test(key) || /secret$/i.test(key) || /^(?:pwd|pin)$/i.test(key);
}

/**
 * Text a person can read in a report. CR LF and a lone CR end lines, as a terminal shows them, so
 * that every later rule sees the lines a key was written in. Terminal sequences go (CSI, and OSC,
 * DCS, SOS, PM and APC with their terminator on their line, 7-bit or C1); an introducer without
 * one starts no sequence and shows escaped with its text, and "ESC space" is one only before the
 * letters that complete it. Other controls, and the marks that reorder text from right to left,
 * show escaped.
 */
function printable(text: string): string {
  return text
    .replace(/\r\n?/g, "\n")
    .replace(/(?:\x1b\[|\x9b)[0-?]*[ -/]*[@-~]/g, "")
    .replace(/(?:\x1b[\]P_^X]|[\x90\x98\x9d-\x9f])[^\x07\x1b\x9c\n]*(?:\x07|\x1b\\|\x9c)/g, "")
    .replace(/\x1b(?: [FGLMN]|[!-/][ -/]*[0-~]|[0-OQ-WY-\\`-~])/g, "")
    .replace(/[\x00-\x08\x0b-\x1f\x7f-\x9f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g, (c) =>
      c.charCodeAt(0) < 0x80 ? `\\x${c.charCodeAt(0).toString(16).padStart(2, "0")}` : `\\u${c.charCodeAt(0).toString(16).padStart(4, "0")}`,
    );
}

const CLIENT_VALUE = `("[^"\\r\\n]*"|'[^'\\r\\n]*'|[^\\s"'-][^\\s"']*)`;

/** A command-line client's credential: its quotes stay; curl's only when it holds "user:pass". */
function clientValue(needsPassword: boolean) {
  return (match: string, lead: string, value: string) => {
    const quote = /^["']/.test(value) && value.length >= 2 ? value[0] : "";
    const inner = quote ? value.slice(1, -1) : value;
    if (inner === "" || inner.startsWith("<") || (needsPassword && !inner.includes(":"))) return match;
    return `${lead}${quote}<redacted>${quote}`;
  };
}

const RULES: Rule[] = [
  // User info (a password alone too), query values and fragments of addresses.
  [/\b([a-z][a-z0-9+.-]*:\/\/)(?:[^/\s:@]+(?::[^/\s@]*)?|:[^/\s@]*)@/gi, "$1<redacted>@"],
  [/([?&][^=\s&`]+)=[^&#\s`]+/g, "$1=<redacted>"],
  [/(https?:\/\/[^\s`#]+)#[^\s`]+/gi, "$1#<redacted>"],
  // Authorization headers, with or without a scheme.
  [
    /\b((?:proxy-)?authorization["']?[ \t]*[:=][ \t]*["']?(?:bearer|basic|digest|token|apikey|negotiate)[ \t]+)[^\s"'\\,}\]<]+/gi,
    "$1<redacted>",
  ],
  // Secret keys with their values, quoted or not; the key and the quoting stay.
  [
    new RegExp(`(^|[^A-Za-z0-9])(${SECRET_KEYS})\\b(["']?[ \\t]*[:=][ \\t]*)(?:"([^"\\r\\n]*)"|'([^'\\r\\n]*)'|([^"'\\\\\\s,;}\\]<>]+))`, "gi"),
    (match, lead, key, sep, dq, sq, uv) => {
      const value = dq ?? sq ?? uv ?? "";
      const passwordLike = passwordKey(key);
      if (value.startsWith("<") || (/^\d*$/.test(value) && !passwordLike)) return match;
      // A short bare value is a password's only ("password: abc12"), and not a word like "none".
      if (uv !== undefined && uv.length < 6 && (!passwordLike || SETTING_WORDS.test(uv))) return match;
      // "pwd=/home/me/project" is a working folder.
      if (/^pwd$/i.test(key) && /^(?:[/~$]|[A-Za-z]:[\\/])/.test(value)) return match;
      let hidden = "<redacted>";
      if (/authorization$/i.test(key)) {
        // "Authorization: Bearer …": the scheme stays, only its credential goes.
        const space = value.indexOf(" ");
        const scheme = space === -1 ? value : value.slice(0, space);
        const rest = space === -1 ? "" : value.slice(space + 1).trimStart();
        if (SCHEMES.test(scheme)) {
          if (rest === "" || rest === "<redacted>") return match;
          hidden = `${scheme} <redacted>`;
        }
      }
      const quoted = dq !== undefined ? `"${hidden}"` : sq !== undefined ? `'${hidden}'` : hidden;
      return `${lead}${key}${sep}${quoted}`;
    },
  ],
  // Flags named like a secret, "--token" too, and the value after them.
  [
    new RegExp(`((?:^|\\s)--(${SECRET_KEYS}|token)[ \\t]+)("[^"\\r\\n]*"|'[^'\\r\\n]*'|(?!--)[^"'\\\\\\s]+)`, "gi"),
    (match, lead, key, value) => {
      if (value.startsWith("<") || /^["']</.test(value) || (/^\d+$/.test(value) && !passwordKey(key))) return match;
      const quote = /^["']/.test(value) ? value[0] : "";
      return `${lead}${quote}<redacted>${quote}`;
    },
  ],
  // Credentials on command lines: curl's "-u user:pass", a database client's and sshpass's "-p",
  // redis-cli's "-a".
  [new RegExp(`(\\bcurl\\b[^\\r\\n]*?[ \\t](?:-u|--user)(?:[ \\t]+|=)?)${CLIENT_VALUE}`, "g"), clientValue(true)],
  [
    new RegExp(
      `(\\b(?:(?:mysql|mariadb|mysqldump|mysqladmin|mysqlimport|mysqlshow|mysqlcheck|mongo|mongosh|mongodump|mongorestore|mongoexport|mongoimport|sshpass)\\b[^\\r\\n]*?[ \\t]-p|redis-cli\\b[^\\r\\n]*?[ \\t]-a)[ \\t]*)${CLIENT_VALUE}`,
      "g",
    ),
    clientValue(false),
  ],
  // A bearer credential: token-like, or a word too long to be prose.
  [/\b(bearer[ \t]+)([^\s"'\\,}\]<]+)/gi, (match, lead, value) => (tokenLike(value) || value.length >= 16 ? `${lead}<redacted>` : match)],
  // Web tokens: a base64url JSON header, payload and signature.
  [/\beyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{5,}/g, "<redacted token>"],
  // Assignments of secrets, as in environment listings.
  [
    /\b((?:[A-Z0-9]+_)*(?:TOKEN|SECRET|PASSWORD|API_KEY|ACCESS_KEY|KEY)(?:_[A-Z0-9]+)*)\s*=\s*([^\s;&"'<][^\s;&]*|"[^"\r\n]*"|'[^'\r\n]*')/gi,
    "$1=<redacted>",
  ],
  // Upper-case variable names ending in a password's word ("PGPASSWORD", "MYSQL_PWD").
  [
    /\b([A-Z0-9]*(?:PASSWORD|PASSWD|PASSPHRASE)(?:_[A-Z0-9]+)*|(?:[A-Z0-9]+_)+PWD)\s*=\s*([^\s;&"'<][^\s;&]*|"[^"\r\n]*"|'[^'\r\n]*')/g,
    "$1=<redacted>",
  ],
  [/(\b(?:native_path_lease|nativePathLease)["']?\s*[:=]\s*["']?)[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+/gi, "$1<redacted native path lease>"],
];

/** Personal data: folders named after the user, and e-mail addresses. */
const PERSONAL_RULES: Rule[] = [
  // Home and studio folders of any user.
  [/\b[A-Z]:[\\/]Users[\\/][^\\/:\r\n\s]+[\\/]\.vozev-ai[\\/]studio/gi, "<studio_home>"],
  [/\b[A-Z]:[\\/]Users[\\/][^\\/:\r\n\s]+/gi, "%USERPROFILE%"],
  [/(?:\/Users|\/home)\/[A-Za-z0-9._-]+\/\.vozev-ai\/studio/gi, "<studio_home>"],
  [/(?:\/Users|\/home)\/[A-Za-z0-9._-]+/gi, "$HOME"],
  [/\/root(?=\/|\b)/g, "$HOME"],
  [/\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b/g, "<redacted email>"],
];

function applying(rules: Rule[], text: string, known: Array<string | null | undefined>): string {
  let out = printable(text);
  for (const secret of known) {
    if (secret && secret.length >= 4) out = out.split(secret).join("<redacted token>");
  }
  out = redactKeyMaterial(redactJsonWebKeys(redactOneLineKeys(out)));
  for (const [pattern, replacement] of rules) {
    out = out.replace(pattern, replacement as string);
  }
  return out;
}

/** The text with secrets and personal data replaced; `known` are secrets to remove wherever they are. */
export function redact(text: string, known: Array<string | null | undefined> = []): string {
  return applying([...RULES, ...PERSONAL_RULES], text, known);
}

/**
 * The text with secrets replaced and folders kept, for the user's own screen: it names the real
 * folders everywhere else too.
 */
export function redactSecrets(text: string, known: Array<string | null | undefined> = []): string {
  return applying(RULES, text, known);
}
