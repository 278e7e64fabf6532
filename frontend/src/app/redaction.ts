/**
 * The window's own redaction, for the rare report it builds itself when the shell cannot. It runs
 * the shell's rules: the table of patterns and what each does with a match comes from the shell's
 * build (redaction-rules.generated.ts), and the deciders below read a match as the shell's do, so
 * a credential the shell's report removes is removed here too. Before the rules: terminal
 * sequences, the secrets the caller knows (the stored sign-in tokens), private key material and
 * the private members of JSON web keys; after them, the folders the shell names (its redaction
 * context) and any user's folders and e-mail addresses. The secrets the shell holds are found by
 * their fingerprints (see withoutShellSecrets). It is best effort: a secret of no known shape
 * under no known name stays.
 */

import type { RedactionContext, SecretFingerprint } from "../shell/shell-types";
import { redactJsonWebKeys } from "./json-web-keys";
import { redactKeyMaterial, redactOneLineKeys } from "./key-material";
import {
  AUTH_SCHEMES,
  MIN_KNOWN_SECRET_BYTES,
  REDACTION_RULES,
  SETTING_WORDS,
  type RedactionRule,
  type RuleAction,
} from "./redaction-rules.generated";

const REDACTED = "<redacted>";
const REDACTED_TOKEN = "<redacted token>";

const encoder = new TextEncoder();
/** Lengths as the shell counts them: bytes of UTF-8. */
const bytes = (text: string) => encoder.encode(text).length;
const asciiLower = (text: string) => text.replace(/[A-Z]/g, (c) => c.toLowerCase());
const trimAsciiStart = (text: string) => text.replace(/^[ \t\n\v\f\r]+/, "");

/**
 * Text a person can read in a report. CR LF and a lone CR end lines, as a terminal shows them, so
 * that every later rule sees the lines a key was written in. Terminal sequences go (CSI, and OSC,
 * DCS, SOS, PM and APC with their terminator on their line, 7-bit or C1); an introducer without
 * one starts no sequence and shows escaped with its text, and "ESC space" is one only before the
 * letters that complete it. Other controls, and the marks that reorder text from right to left,
 * show escaped.
 */
export function printable(text: string): string {
  return text
    .replace(/\r\n?/g, "\n")
    .replace(/(?:\x1b\[|\x9b)[0-?]*[ -/]*[@-~]/g, "")
    .replace(/(?:\x1b[\]P_^X]|[\x90\x98\x9d-\x9f])[^\x07\x1b\x9c\n]*(?:\x07|\x1b\\|\x9c)/g, "")
    .replace(/\x1b(?: [FGLMN]|[!-/][ -/]*[0-~]|[0-OQ-WY-\\`-~])/g, "")
    .replace(/[\x00-\x08\x0b-\x1f\x7f-\x9f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g, (c) =>
      c.charCodeAt(0) < 0x80 ? `\\x${c.charCodeAt(0).toString(16).padStart(2, "0")}` : `\\u${c.charCodeAt(0).toString(16).padStart(4, "0")}`,
    );
}

// ---- the deciders: each reads a match as the shell's decider of the same name does ----

type Match = RegExpExecArray;
type Span = [number, number];

const group = (m: Match, n: number) => m[n] ?? "";
const named = (m: Match, name: string): string | undefined => m.groups?.[name];
const span = (m: Match, name: string): Span | undefined => m.indices?.groups?.[name];

/** Already a placeholder, with one trailing delimiter allowed. */
export function isPlaceholderValue(value: string): boolean {
  let v = value;
  if (v !== "" && /[ \t\n\v\f\r"'\\,}\];&]$/.test(v)) v = v.slice(0, -1);
  v = v.replace(/^["']+/, "");
  return v === "<redacted private key>" || v === REDACTED_TOKEN || v === REDACTED;
}

/** At least 8 bytes, and long or holding a digit or a token character. */
function tokenLike(value: string): boolean {
  const size = bytes(value);
  return size >= 8 && !value.startsWith("<") && (size > 19 || /[0-9+\-./=_~]/.test(value));
}

const isBareScheme = (text: string) => AUTH_SCHEMES.includes(asciiLower(text));

/** Keys whose values are secret however short or however numeric: passwords, passphrases, PINs. */
function isPasswordKey(key: string): boolean {
  return (key.length >= 4 && key.startsWith("pass")) || (key.length >= 6 && key.endsWith("secret")) || key === "pwd" || key === "pin";
}

/** A short word that says whether a password is set or needed, not what it is. */
const isSettingWord = (value: string) => SETTING_WORDS.includes(asciiLower(value)) || /^\**$/.test(value);

/** A working folder ("pwd=/home/me/project"), not a password. */
const isPathValue = (value: string) => /^(?:[/~$]|[A-Za-z]:[\\/])/.test(value);

/** The value of a key/value match: the first quoting form that took part. */
function valueSpan(m: Match): Span | undefined {
  for (const name of ["ev2", "ev", "dv", "sv", "uv"]) {
    const s = span(m, name);
    if (s) return s;
  }
  return undefined;
}

function keyValue(m: Match): string | null {
  const s = valueSpan(m);
  if (!s) return null;
  const [begin, end] = [s[0] - m.index, s[1] - m.index];
  const value = m[0].slice(begin, end);
  const key = asciiLower(named(m, "key") ?? "");
  if (/^[0-9]*$/.test(value) && !isPasswordKey(key)) return null;
  if (key === "pwd" && isPathValue(value)) return null;
  let replacement = REDACTED;
  if (key.length >= 13 && key.endsWith("authorization")) {
    // A bare word after the header name is left to the rule for other authorization values.
    const space = value.indexOf(" ");
    if (space === -1) return null;
    if (isBareScheme(value.slice(0, space))) {
      const rest = trimAsciiStart(value.slice(space + 1));
      if (rest === "" || rest === REDACTED) return null;
      replacement = `${value.slice(0, space)} ${REDACTED}`;
    }
  }
  return m[0].slice(0, begin) + replacement + m[0].slice(end);
}

function clientValue(m: Match, needsPassword: boolean): string | null {
  let value = group(m, 2);
  let quote = "";
  if (value.length >= 2 && (value[0] === '"' || value[0] === "'")) {
    quote = value[0];
    value = value.slice(1, -1);
  }
  if (value === "" || isPlaceholderValue(value)) return null;
  if (needsPassword && !value.includes(":")) return null;
  return `${group(m, 1)}${quote}${REDACTED}${quote}`;
}

const DECIDERS: Record<Exclude<RuleAction, "replace">, (m: Match) => string | null> = {
  // A bare value under 6 bytes only under a password's key, and not a word that says whether one is set.
  secret_key_value(m) {
    const bare = named(m, "uv");
    if (bare !== undefined && bytes(bare) < 6) {
      if (!isPasswordKey(asciiLower(named(m, "key") ?? "")) || isSettingWord(bare)) return null;
    }
    return keyValue(m);
  },
  token_key_value(m) {
    const s = valueSpan(m);
    if (!s) return null;
    const value = m[0].slice(s[0] - m.index, s[1] - m.index);
    return value.startsWith("[") || !tokenLike(value) ? null : keyValue(m);
  },
  authorization_value(m) {
    const value = group(m, 2);
    return isPlaceholderValue(value) || isBareScheme(value) ? null : group(m, 1) + REDACTED;
  },
  flag_value: keyValue,
  client_user_password: (m) => clientValue(m, true),
  client_password: (m) => clientValue(m, false),
  // Token-like, or a word too long to be prose ("Bearer" and 16 letters).
  bearer_value(m) {
    const value = group(m, 2);
    return !tokenLike(value) && bytes(value) < 16 ? null : group(m, 1) + REDACTED;
  },
  cookie_value(m) {
    const quote = named(m, "eq") ?? named(m, "dq") ?? named(m, "sq") ?? "";
    return `${group(m, 1)}${quote}${REDACTED}${quote}`;
  },
  env_assignment: (m) => (isPlaceholderValue(group(m, 2)) ? null : `${group(m, 1)}=${REDACTED}`),
};

// ---- running the table ----

interface CompiledRule {
  rule: RedactionRule;
  patterns: RegExp[];
}

const COMPILED: CompiledRule[] = REDACTION_RULES.map((rule) => ({
  rule,
  patterns: rule.patterns.map(({ source, flags }) => new RegExp(source, `gd${flags}`)),
}));

/**
 * Each match of a rule, left to right: its patterns are searched as alternatives of one, the
 * leftmost match winning and the first pattern on a tie; the search goes on after each match.
 */
function* matches(patterns: RegExp[], text: string): Generator<Match> {
  const found: Array<Match | null | undefined> = patterns.map(() => undefined);
  for (let start = 0; start <= text.length; ) {
    patterns.forEach((pattern, k) => {
      const f = found[k];
      if (f === undefined || (f !== null && f.index < start)) {
        pattern.lastIndex = start;
        found[k] = pattern.exec(text);
      }
    });
    let best: Match | null = null;
    for (const f of found) if (f && (!best || f.index < best.index)) best = f;
    if (!best) return;
    yield best;
    start = best[0].length === 0 ? best.index + 1 : best.index + best[0].length;
  }
}

function applyRule({ rule, patterns }: CompiledRule, text: string): string {
  let out = "";
  let copied = 0;
  let changed = false;
  for (const m of matches(patterns, text)) {
    let replacement: string | null;
    if (rule.action === "replace") {
      const at = rule.replacement.indexOf("$1");
      replacement = at === -1 ? rule.replacement : rule.replacement.slice(0, at) + group(m, 1) + rule.replacement.slice(at + 2);
    } else {
      replacement = DECIDERS[rule.action](m);
    }
    if (replacement === null) continue;
    out += text.slice(copied, m.index) + replacement;
    copied = m.index + m[0].length;
    changed = true;
  }
  return changed ? out + text.slice(copied) : text;
}

function applyRules(scope: RedactionRule["scope"], text: string): string {
  let out = text;
  for (const compiled of COMPILED) if (compiled.rule.scope === scope) out = applyRule(compiled, out);
  return out;
}

// ---- the folders the shell names ----

/** The folders of the shell's redaction context; what the window has of it. */
export type Folders = Pick<RedactionContext, "studioHome" | "customStudioHome" | "profile" | "accountHome">;

/** Whether a folder's text found before `end` goes on as a longer name ("/home/ann" in "/home/anna"). */
function continuesName(text: string, end: number): boolean {
  const nameChar = (c: string | undefined) => c !== undefined && /[A-Za-z0-9_-]/.test(c);
  if (end >= text.length) return false;
  if (nameChar(text[end])) return true;
  return text[end] === "." && (nameChar(text[end + 1]) || text[end + 1] === ".");
}

/** Every occurrence of a folder's text, in its three slash forms, becomes the placeholder. */
function replacePathText(text: string, folder: string, placeholder: string): string {
  const forms = [...new Set([folder, folder.replace(/\//g, "\\"), folder.replace(/\\/g, "/")])].sort();
  let out = text;
  for (const form of forms) {
    if (form === "") continue;
    let result = "";
    let copied = 0;
    for (let at = out.indexOf(form); at !== -1; at = out.indexOf(form, at + 1)) {
      if (continuesName(out, at + form.length)) continue;
      result += out.slice(copied, at) + placeholder;
      copied = at + form.length;
      at += form.length - 1;
    }
    out = result + out.slice(copied);
  }
  return out;
}

/** The most specific folder first: the studio folder inside the home folder is "<studio_home>". */
function replaceFolders(text: string, folders: Folders | null): string {
  if (!folders) return text;
  let out = text;
  if (folders.customStudioHome) out = replacePathText(out, folders.customStudioHome, "<studio_home>");
  if (folders.studioHome) out = replacePathText(out, folders.studioHome, "<studio_home>");
  const homes = [folders.profile, folders.accountHome !== folders.profile ? folders.accountHome : null]
    .filter((h): h is string => !!h)
    .sort((a, b) => b.length - a.length);
  for (const home of homes) out = replacePathText(out, home, "$HOME");
  return out;
}

// ---- the whole pipeline ----

function credentials(text: string, known: Array<string | null | undefined>): string {
  let out = printable(text);
  // Known secrets before any rule can take a part of one and leave the rest.
  for (const secret of known) {
    if (secret && bytes(secret) >= MIN_KNOWN_SECRET_BYTES) out = out.split(secret).join(REDACTED_TOKEN);
  }
  out = redactJsonWebKeys(redactKeyMaterial(redactOneLineKeys(out)));
  return applyRules("credentials", out);
}

/**
 * The text with secrets and personal data replaced: `known` are secrets to remove wherever they
 * are, `folders` the folders the shell names by placeholder.
 */
export function redact(text: string, known: Array<string | null | undefined> = [], folders: Folders | null = null): string {
  return applyRules("personal", replaceFolders(credentials(text, known), folders));
}

/**
 * The text with secrets replaced and folders kept, for the user's own screen: it names the real
 * folders everywhere else too.
 */
export function redactSecrets(text: string, known: Array<string | null | undefined> = []): string {
  return credentials(text, known);
}

// ---- the secrets the shell holds, by their fingerprints ----

/** The most texts a report's redaction hashes in search of the shell's secrets. */
export const MAX_FINGERPRINT_TRIES = 200_000;
const FINGERPRINT_BATCH = 512;

const RUNS: Record<SecretFingerprint["characters"], RegExp> = {
  token: /[A-Za-z0-9._~+/=-]+/g,
  visible: /[!-~]+/g,
};

const fromBase64 = (text: string) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));

async function digestOf(salt: Uint8Array, candidate: string): Promise<string> {
  const data = new Uint8Array(salt.length + candidate.length);
  data.set(salt);
  data.set(encoder.encode(candidate), salt.length);
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", data));
  return btoa(String.fromCharCode(...digest));
}

/**
 * The text with every secret the shell holds replaced by "<redacted token>". The window has only
 * fingerprints of them (SHA-256 of a salt and the secret): every text of a secret's length within
 * a run of the characters it is made of is hashed and compared. Should that be more than
 * MAX_FINGERPRINT_TRIES texts, or should the page have no hashing, the runs that could not be
 * compared go whole: the report loses a long word rather than keep a secret.
 */
export async function withoutShellSecrets(text: string, secrets: readonly SecretFingerprint[]): Promise<string> {
  let out = text;
  let tries = 0;
  const canHash = typeof crypto !== "undefined" && !!crypto.subtle;
  for (const secret of secrets) {
    const salt = fromBase64(secret.salt);
    const found = new Set<string>();
    const unchecked = new Set<string>();
    for (const [run] of out.matchAll(RUNS[secret.characters])) {
      if (run.length < secret.length) continue;
      const count = run.length - secret.length + 1;
      if (!canHash || tries + count > MAX_FINGERPRINT_TRIES) {
        unchecked.add(run);
        continue;
      }
      tries += count;
      const candidates = Array.from({ length: count }, (_, i) => run.slice(i, i + secret.length));
      for (let i = 0; i < candidates.length; i += FINGERPRINT_BATCH) {
        const batch = candidates.slice(i, i + FINGERPRINT_BATCH);
        const digests = await Promise.all(batch.map((c) => digestOf(salt, c)));
        digests.forEach((d, k) => d === secret.digest && found.add(batch[k]));
      }
    }
    for (const run of unchecked) out = out.split(run).join(REDACTED_TOKEN);
    for (const value of found) out = out.split(value).join(REDACTED_TOKEN);
  }
  return out;
}

/**
 * The text redacted as the shell's report would be, as far as the window can: the shell's secrets
 * by their fingerprints first, then `redact` with the context's folders.
 */
export async function redactWithContext(
  text: string,
  known: Array<string | null | undefined>,
  context: RedactionContext | null,
): Promise<string> {
  const bare = context ? await withoutShellSecrets(printable(text), context.secrets) : text;
  return redact(bare, known, context);
}
