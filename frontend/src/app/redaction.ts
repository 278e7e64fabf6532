/**
 * The window's own redaction, for the rare report it builds itself when the shell cannot: the
 * same placeholders and the same forms as the shell's reports, for the shapes that log lines and
 * status texts carry (credentials in addresses, keys, headers and command lines, bearer and web
 * tokens, secret assignments, private key material whole or cut, home folders and e-mail
 * addresses). Texts the caller knows to be secret go first, whatever their shape. It is best
 * effort: a secret of no known shape under no known name stays.
 */

const SECRET_KEYS =
  "proxy-authorization|authorization|x-api-key|api[-_]?key|apikey|(?:hf|access|refresh|auth|bearer|id|session|wandb|hub)[-_]?token|aws_session_token|client[-_]?secret|aws_secret_access_key|secret[-_]?access[-_]?key|secret[-_]?key|private[-_]?key|password|passwd|passphrase|secret|pwd|pin";

const SCHEMES = /^(?:basic|token|negotiate|bearer|digest|apikey)$/i;
const SETTING_WORDS = /^(?:true|false|null|none|nil|yes|no|on|off|unset|empty|\**)$/i;
const PRIVATE_KEY = "<redacted private key>";

type Rule = [RegExp, string | ((...groups: string[]) => string)];

/** At least 8 characters, and long or holding a digit or a token character. */
function tokenLike(value: string): boolean {
  return value.length >= 8 && !value.startsWith("<") && (value.length > 19 || /[0-9+\-./=_~]/.test(value));
}

/** Passwords, passphrases and PINs: secret however short or numeric. */
function passwordKey(key: string): boolean {
  return /^pass/i.test(key) || /secret$/i.test(key) || /^(?:pwd|pin)$/i.test(key);
}

/** Terminal sequences go (CSI, OSC, DCS and the short forms, 7-bit or C1); other controls show escaped. */
function printable(text: string): string {
  return text
    .replace(/(?:\x1b\[|\x9b)[0-?]*[ -/]*[@-~]/g, "")
    .replace(/(?:\x1b[\]P_^X]|[\x90\x98\x9d-\x9f])[^\x07\x1b\x9c\n]*(?:\x07|\x1b\\|\x9c)?/g, "")
    .replace(/\x1b[ -/]*[0-~]/g, "")
    .replace(/[\x00-\x08\x0b-\x1f\x7f-\x9f]/g, (c) =>
      c === "\r" ? "\\r" : c.charCodeAt(0) >= 0x80 ? `\\u00${c.charCodeAt(0).toString(16)}` : `\\x${c.charCodeAt(0).toString(16).padStart(2, "0")}`,
    );
}

// ---- private key material, line by line ----

const MARKER = /-{4,5} ?(BEGIN|END) ([A-Za-z0-9 ]+?) ?-{4,5}/i;
const HEADER =
  /(?:Proc-Type|DEK-Info|Version|Comment|Hash|Charset|MessageID|Encryption|Public-Lines|Private-Lines|Key-Derivation|Argon2-Memory|Argon2-Passes|Argon2-Parallelism|Argon2-Salt|Subject):/;
const MIN_BODY_WIDTH = 40;
const MAX_BODY_WIDTH = 128;
const MIN_FIRST_BODY_WIDTH = 16;
const MAX_BLOCK_LINES = 500;

interface Marker {
  begin: boolean;
  privateKey: boolean;
  start: number;
  end: number;
}

function marker(line: string): Marker | null {
  const m = MARKER.exec(line);
  if (!m) return null;
  return {
    begin: m[1].toUpperCase() === "BEGIN",
    privateKey: /(?:PRIVATE|SECRET) KEY(?: BLOCK)?$/i.test(m[2].trim()),
    start: m.index,
    end: m.index + m[0].length,
  };
}

const fullBody = (w: string) => /^[A-Za-z0-9+/]+$/.test(w);
const body = (w: string) => /^[A-Za-z0-9+/]+={0,2}$/.test(w);
const checksum = (w: string) => /^=[A-Za-z0-9+/]{4}$/.test(w);
const blank = (line: string) => /^[ \t\r]*$/.test(line);
const puttyMac = (line: string) => /Private-(?:MAC|Hash):/.test(line);
const puttyCount = (line: string, header: string) => {
  const m = new RegExp(`${header}:\\s*(\\d+)`).exec(line);
  const n = m ? Number(m[1]) : 0;
  return n > 0 && n <= MAX_BLOCK_LINES ? n : 0;
};
/** Base64 comes in groups of four: the last line of a body makes the whole a multiple of four. */
const completesBody = (width: number, fullLines: number, last: number) => (width * fullLines + last) % 4 === 0;

/** The base64 lines a PuTTY count announces: of one width, the last one shorter and completing the body. */
function countedLines(count: number) {
  let left = count;
  let width = 0;
  let seen = 0;
  return {
    expecting: () => left > 0,
    accept(w: string): boolean {
      if (left === 0 || !body(w)) return false;
      const fits =
        left === 1
          ? (width === 0 || w.length <= width) && completesBody(width, seen, w.length)
          : fullBody(w) && (width === 0 ? w.length >= MIN_FIRST_BODY_WIDTH : w.length === width);
      if (!fits) return false;
      if (left > 1) width = w.length;
      seen++;
      left--;
      return true;
    },
  };
}

/** Every piece of key material in a text of many lines, as in the shell: see its key_material.h. */
function redactKeyMaterial(text: string): string {
  const lines = text.split("\n");
  const starts: number[] = [];
  let at = 0;
  for (const line of lines) {
    starts.push(at);
    at += line.length + 1;
  }
  const trimmedEnd = (i: number) => lines[i].replace(/[ \t\r]+$/, "").length;
  const wordStart = (i: number) => {
    const end = trimmedEnd(i);
    let begin = end;
    while (begin > 0 && !/[ \t\r]/.test(lines[i][begin - 1])) begin--;
    return begin;
  };
  const word = (i: number) => lines[i].slice(wordStart(i), trimmedEnd(i));
  const taken = lines.map(() => false);
  const pieces: Array<[number, number]> = [];
  const claim = (first: number, last: number, from: number, to: number) => {
    for (let i = first; i <= last; i++) taken[i] = true;
    if (to > from) pieces.push([from, to]);
  };

  const forwardFromBegin = (first: number, m: Marker): number => {
    let phase: "headers" | "body" | "tail" | "broken" = "headers";
    let width = 0;
    let fullLines = 0;
    let strictLast = first;
    let strictTo = 0;
    for (let j = first + 1; j < lines.length && j - first <= MAX_BLOCK_LINES && !taken[j]; j++) {
      const next = marker(lines[j]);
      if (next && !next.begin && next.privateKey) {
        claim(first, j, starts[first] + m.start, starts[j] + next.end);
        return j;
      }
      if (next) break;
      if (phase === "headers" && (HEADER.test(lines[j]) || blank(lines[j]))) {
        strictLast = j;
        continue;
      }
      const w = word(j);
      if (!body(w) && !checksum(w)) break;
      if (phase === "headers" && fullBody(w) && w.length >= MIN_FIRST_BODY_WIDTH && w.length <= MAX_BODY_WIDTH) {
        phase = "body";
        width = w.length;
        fullLines = 1;
      } else if (phase === "body" && fullBody(w) && w.length === width) {
        fullLines++;
      } else if (
        (phase === "body" && body(w) && w.length <= width && completesBody(width, fullLines, w.length)) ||
        (phase === "headers" && body(w) && w.length >= MIN_FIRST_BODY_WIDTH && w.length % 4 === 0)
      ) {
        phase = "tail";
      } else if ((phase === "body" || phase === "tail") && checksum(w)) {
        phase = "tail";
      } else {
        phase = "broken";
      }
      if (phase !== "broken" && strictLast === j - 1) {
        strictLast = j;
        strictTo = starts[j] + trimmedEnd(j);
      }
    }
    claim(first, strictLast, starts[first] + m.start, strictTo);
    return strictLast;
  };

  // Back from an END line over a checksum, a last line and lines of one width at least as long; a
  // last line alone must look encoded.
  const backwardFromEnd = (endLine: number, to: number) => {
    const usable = (i: number) => i > 0 && !taken[i - 1];
    let first = endLine;
    if (usable(first) && checksum(word(first - 1))) first--;
    if (usable(first) && body(word(first - 1))) {
      const tailLine = first - 1;
      const tail = word(tailLine);
      let top = tailLine;
      let width = 0;
      for (; usable(top) && fullBody(word(top - 1)); top--) {
        const size = word(top - 1).length;
        if (width === 0 ? size < tail.length || size < MIN_FIRST_BODY_WIDTH : size !== width) break;
        width = size;
      }
      const encoded = /=$/.test(tail) || tail.length >= MIN_FIRST_BODY_WIDTH || /[0-9+/]/.test(tail);
      const fits = top < tailLine ? width % 4 !== 0 || tail.length % 4 === 0 : tail.length % 4 === 0 && encoded;
      if (fits) first = top;
    }
    if (first < endLine) claim(first, endLine, starts[first] + wordStart(first), to);
  };

  for (let i = 0; i < lines.length; i++) {
    if (taken[i]) continue;
    const m = marker(lines[i]);
    const putty = lines[i].indexOf("PuTTY-User-Key-File-");
    const privateLines = puttyCount(lines[i], "Private-Lines");
    if (m && m.begin && m.privateKey) {
      i = forwardFromBegin(i, m);
    } else if (putty >= 0) {
      // Its headers, the base64 lines its two counts announce, and its MAC line.
      let last = i;
      let expected = countedLines(0);
      for (let j = i + 1; j < lines.length && j - i <= MAX_BLOCK_LINES && !taken[j]; j++) {
        const count = puttyCount(lines[j], "Public-Lines") || puttyCount(lines[j], "Private-Lines");
        if (expected.expecting()) {
          if (!expected.accept(word(j))) break;
        } else if (puttyMac(lines[j])) {
          last = j;
          break;
        } else if (count > 0) {
          expected = countedLines(count);
        } else if (!HEADER.test(lines[j])) {
          break;
        }
        last = j;
      }
      claim(i, last, starts[i] + putty, starts[last] + trimmedEnd(last));
      i = last;
    } else if (privateLines > 0) {
      let last = i;
      const expected = countedLines(privateLines);
      for (let j = i + 1; j < lines.length && !taken[j] && expected.accept(word(j)); j++) last = j;
      if (last > i) {
        if (last + 1 < lines.length && !taken[last + 1] && puttyMac(lines[last + 1])) last++;
        claim(i + 1, last, starts[i + 1] + wordStart(i + 1), starts[last] + trimmedEnd(last));
        i = last;
      }
    } else if ((m && !m.begin && m.privateKey) || puttyMac(lines[i])) {
      backwardFromEnd(i, starts[i] + (m && !m.begin ? m.end : trimmedEnd(i)));
    }
  }

  // Runs of base64 lines of one width with both cases and digits, unless a boundary of another
  // kind (a certificate, a public key) frames them.
  for (let i = 0; i < lines.length; ) {
    const w = word(i);
    if (taken[i] || !fullBody(w) || w.length < MIN_BODY_WIDTH || w.length > MAX_BODY_WIDTH) {
      i++;
      continue;
    }
    let last = i;
    while (last + 1 < lines.length && !taken[last + 1] && word(last + 1).length === w.length && fullBody(word(last + 1))) last++;
    const joined = lines.slice(i, last + 1).map((_, k) => word(i + k)).join("");
    if (last === i || !/[A-Z]/.test(joined) || !/[a-z]/.test(joined) || !/[0-9]/.test(joined)) {
      i = last + 1;
      continue;
    }
    const next = last + 1 < lines.length && !taken[last + 1] ? word(last + 1) : "";
    if (body(next) && next.length <= w.length && (w.length % 4 !== 0 || next.length % 4 === 0)) last++;
    if (last + 1 < lines.length && !taken[last + 1] && checksum(word(last + 1))) last++;
    let framed = false;
    const after = last + 1 < lines.length ? marker(lines[last + 1]) : null;
    if (after && !after.begin && !after.privateKey) framed = true;
    for (let j = i; j > 0 && !framed; j--) {
      const above = marker(lines[j - 1]);
      if (above && above.begin) {
        framed = !above.privateKey;
        break;
      }
      if (!HEADER.test(lines[j - 1]) && !blank(lines[j - 1])) break;
    }
    if (!framed) claim(i, last, starts[i] + wordStart(i), starts[last] + trimmedEnd(last));
    i = last + 1;
  }

  if (pieces.length === 0) return text;
  pieces.sort((a, b) => a[0] - b[0]);
  let out = "";
  let copied = 0;
  for (const [from, to] of pieces) {
    out += text.slice(copied, from) + PRIVATE_KEY;
    copied = to;
  }
  return out + text.slice(copied);
}

const PRIVATE_LABEL = "[A-Z0-9 ]*(?:PRIVATE|SECRET) KEY(?: BLOCK)? ?-{4,5}";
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
  // Private keys on one line (an escaped text), whole or from an escaped BEGIN line on.
  [new RegExp(`-{4,5} ?BEGIN ${PRIVATE_LABEL}[^\\n]*?-{4,5} ?END ${PRIVATE_LABEL}`, "gi"), PRIVATE_KEY],
  [new RegExp(`-{4,5} ?BEGIN ${PRIVATE_LABEL}(?:\\\\+r)?\\\\+n(?:[A-Za-z0-9+/=:,. \\t-]|\\\\+[rn])*`, "gi"), PRIVATE_KEY],
  [/Private-Lines:[ \t]*[0-9]+(?:\\+r)?\\+n(?:[A-Za-z0-9+/=]+(?:\\+r)?\\+n)*(?:Private-(?:MAC|Hash):[ \t]*[0-9A-Fa-f]*|[A-Za-z0-9+/=]+)?/g, PRIVATE_KEY],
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
  // Credentials on command lines: curl's "-u user:pass", a database client's "-p", redis-cli's "-a".
  [new RegExp(`(\\bcurl\\b[^\\r\\n]*?[ \\t](?:-u|--user)(?:[ \\t]+|=)?)${CLIENT_VALUE}`, "g"), clientValue(true)],
  [
    new RegExp(
      `(\\b(?:(?:mysql|mariadb|mysqldump|mysqladmin|mysqlimport|mysqlshow|mysqlcheck|mongo|mongosh|mongodump|mongorestore|mongoexport|mongoimport)\\b[^\\r\\n]*?[ \\t]-p|redis-cli\\b[^\\r\\n]*?[ \\t]-a)[ \\t]*)${CLIENT_VALUE}`,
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
  const [inlineKeys, escapedKeys, escapedPutty, ...rest] = rules;
  for (const [pattern, replacement] of [inlineKeys, escapedKeys, escapedPutty]) out = out.replace(pattern, replacement as string);
  out = redactKeyMaterial(out);
  for (const [pattern, replacement] of rest) {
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
