/**
 * The window's own redaction, for the rare report it builds itself when the shell cannot: the
 * same placeholders as the shell's reports, for the shapes that log lines and status texts carry
 * (credentials in addresses, keys and headers, bearer and web tokens, secret assignments, home
 * folders and e-mail addresses). Texts the caller knows to be secret go first, whatever their shape.
 */

const SECRET_KEYS =
  "proxy-authorization|authorization|x-api-key|api[-_]?key|apikey|(?:hf|access|refresh|auth|bearer|id|session|wandb|hub)[-_]?token|aws_session_token|client[-_]?secret|aws_secret_access_key|secret[-_]?access[-_]?key|secret[-_]?key|private[-_]?key|password|passwd|secret";

const SCHEMES = /^(?:basic|token|negotiate|bearer|digest|apikey)$/i;

type Rule = [RegExp, string | ((...groups: string[]) => string)];

/** At least 8 characters, and long or holding a digit or a token character. */
function tokenLike(value: string): boolean {
  return value.length >= 8 && !value.startsWith("<") && (value.length > 19 || /[0-9+\-./=_~]/.test(value));
}

const RULES: Rule[] = [
  // Terminal colours.
  [/\x1b\[[0-9;?]*[ -/]*[@-~]/g, ""],
  [/-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----[\s\S]*?-----END [A-Z0-9 ]*PRIVATE KEY-----/gi, "<redacted private key>"],
  // User info, query values and fragments of addresses.
  [/\b([a-z][a-z0-9+.-]*:\/\/)[^/\s:@]+(:[^/\s@]*)?@/gi, "$1<redacted>@"],
  [/([?&][^=\s&`]+)=[^&#\s`]+/g, "$1=<redacted>"],
  [/(https?:\/\/[^\s`#]+)#[^\s`]+/gi, "$1#<redacted>"],
  // Authorization headers, with or without a scheme.
  [
    /\b((?:proxy-)?authorization["']?[ \t]*[:=][ \t]*["']?(?:bearer|basic|digest|token|apikey|negotiate)[ \t]+)[^\s"'\\,}\]<]+/gi,
    "$1<redacted>",
  ],
  // Secret keys with their values, quoted or not; the key and the quoting stay.
  [
    new RegExp(`(^|[^A-Za-z0-9])(${SECRET_KEYS})\\b(["']?[ \\t]*[:=][ \\t]*)(?:"([^"\\r\\n]*)"|'([^'\\r\\n]*)'|([^"'\\\\\\s,;}\\]<>]{6,}))`, "gi"),
    (match, lead, key, sep, dq, sq, uv) => {
      const value = dq ?? sq ?? uv ?? "";
      const passwordLike = /^pass/i.test(key) || /secret$/i.test(key);
      if (value.startsWith("<") || (/^\d*$/.test(value) && !passwordLike)) return match;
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
  [/\b(bearer[ \t]+)([^\s"'\\,}\]<]+)/gi, (match, lead, value) => (tokenLike(value) ? `${lead}<redacted>` : match)],
  // Web tokens: a base64url JSON header, payload and signature.
  [/\beyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{5,}/g, "<redacted token>"],
  // Assignments of secrets, as in environment listings.
  [
    /\b((?:[A-Z0-9]+_)*(?:TOKEN|SECRET|PASSWORD|API_KEY|ACCESS_KEY|KEY)(?:_[A-Z0-9]+)*)\s*=\s*([^\s;&"'<][^\s;&]*|"[^"\r\n]*"|'[^'\r\n]*')/gi,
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
  let out = text;
  for (const secret of known) {
    if (secret && secret.length >= 4) out = out.split(secret).join("<redacted token>");
  }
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
