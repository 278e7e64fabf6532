/**
 * The private members of JSON web keys, read as the shell's key module reads them: in any object
 * with a "kty" member (JSON, JSON escaped inside a JSON text, or a Python dict), the values of d,
 * p, q, dp, dq, qi, k and oth go (the members of oth's primes one by one where the text ends
 * inside it); the public members stay. An object cut short loses what is left of its private
 * values. An object whose "kty" was cut away (a pretty-printed key cut between its
 * lines) still loses the private members whose values are key material by their shape.
 */
import { PRIVATE_KEY } from "./key-material";

const PRIVATE_MEMBERS = new Set(["d", "p", "q", "dp", "dq", "qi", "k", "oth"]);
/** The shortest value of a private member that is key material without a "kty": 128 bits. */
const MIN_UNTYPED_VALUE = 22;

/** A quote as the text spells it: a double quote or an apostrophe with the backslashes that escape it. */
function quoteAt(text: string, at: number): string | null {
  let end = at;
  while (end < text.length && text[end] === "\\") end++;
  return end < text.length && (text[end] === '"' || text[end] === "'") ? text.slice(at, end + 1) : null;
}

const blank = (c: string | undefined) => c === " " || c === "\t" || c === "\r" || c === "\n";
const valueChar = (c: string | undefined) => c !== undefined && /[A-Za-z0-9\-_+/=]/.test(c);

interface Member {
  name: string;
  quote: string;
  value: number;
}

/** A member's name at `at` ("<quote>name<quote>:"): the name, its quote and where its value begins. */
function memberAt(text: string, at: number): Member | null {
  const quote = quoteAt(text, at);
  if (!quote) return null;
  let i = at + quote.length;
  const nameBegin = i;
  while (i < text.length && /[A-Za-z]/.test(text[i])) i++;
  if (i === nameBegin || !text.startsWith(quote, i)) return null;
  const name = text.slice(nameBegin, i);
  i += quote.length;
  while (blank(text[i])) i++;
  if (text[i] !== ":") return null;
  i++;
  while (blank(text[i])) i++;
  return { name, quote, value: i };
}

/** Unpadded base64url of 128 bits or more with two of upper case, lower case and digits. */
function untypedKeyValue(name: string, value: string): boolean {
  if (name === "oth" || value.length < MIN_UNTYPED_VALUE || !/^[A-Za-z0-9_-]+$/.test(value)) return false;
  return [/[A-Z]/, /[a-z]/, /[0-9]/].filter((c) => c.test(value)).length >= 2;
}

interface Replacement {
  from: number;
  to: number;
  with: string;
}

/**
 * One level of brackets: an object, or the text outside every bracket (where an object whose
 * opening brace was cut away has its members), with the private values found at its own level.
 */
interface Level {
  key: boolean;
  /** Inside a private member's bracket ("oth"): the key's too, and its primes' r, d, t private. */
  inPrivate: boolean;
  values: Replacement[];
  /** Of `values`, those that are key material without a "kty". */
  untyped: Replacement[];
  /** A bracket inside took values. */
  heldKeyMaterial: boolean;
  /** r and t shaped as key material beside them: a prime of "oth" whose bracket was cut away. */
  primeValues: Replacement[];
  privateValue: Replacement | null;
}

const level = (privateValue: Replacement | null = null, key = false, inPrivate = false): Level => ({
  key,
  inPrivate,
  values: [],
  untyped: [],
  heldKeyMaterial: false,
  primeValues: [],
  privateValue,
});

/** Reads the text once, left to right. */
function privateValues(text: string): Replacement[] {
  const open: Level[] = [];
  let outside = level();
  const found: Replacement[] = [];
  const current = () => open[open.length - 1] ?? outside;
  /**
   * Takes the level's private values, a key's or those key material by their shape; whether any.
   * In an object whose opening brace was cut away, r and t shaped as key material go even alone:
   * the cut may have left a prime's last member only.
   */
  const finish = (l: Level, cutOpen = false) => {
    const taken = l.key ? l.values : [...l.untyped, ...(l.untyped.length > 0 || cutOpen ? l.primeValues : [])];
    if (taken.length === 0) return false;
    found.push(...taken);
    return true;
  };
  const close = (end: number, cut: boolean) => {
    const l = open.pop();
    if (!l) {
      // The closing brace of an object whose opening brace was cut away.
      finish(outside, true);
      outside = level();
      return;
    }
    // A bracket that held key material ("oth" of a key whose "kty" was cut away) is key material
    // itself when it is a private member's value.
    const held = finish(l) || l.heldKeyMaterial;
    if (held) current().heldKeyMaterial = true;
    if (l.privateValue && !cut) {
      l.privateValue.to = end;
      current().values.push(l.privateValue);
      if (held) current().untyped.push(l.privateValue);
    }
  };
  const member = (at: number): number => {
    let runEnd = at;
    while (text[runEnd] === "\\") runEnd++;
    const m = memberAt(text, at);
    if (!m) return runEnd > at ? runEnd - 1 : at;
    const l = current();
    if (m.name === "kty") l.key = true;
    const v = m.value;
    const primeMember = m.name === "r" || m.name === "t";
    // A member's name after the colon: this member has no value (the text was cut or garbled),
    // and the name is read as the next member.
    if ((!PRIVATE_MEMBERS.has(m.name) && !primeMember) || memberAt(text, v)) return v - 1;
    if (!primeMember && (text[v] === "[" || text[v] === "{")) {
      open.push(level({ from: v, to: v, with: m.quote + PRIVATE_KEY + m.quote }, l.key, true));
      return v;
    }
    let begin = v;
    const quote = quoteAt(text, v);
    if (quote) begin += quote.length;
    let end = begin;
    while (valueChar(text[end])) end++;
    if (end > begin) {
      const value = { from: begin, to: end, with: PRIVATE_KEY };
      const shaped = untypedKeyValue(m.name, text.slice(begin, end));
      if (primeMember && !l.inPrivate) {
        // Outside a private bracket r and t are private only beside a d that is.
        if (shaped) l.primeValues.push(value);
      } else {
        l.values.push(value);
        if (shaped) l.untyped.push(value);
      }
    }
    return Math.max(end, v) - 1;
  };
  for (let at = 0; at < text.length; at++) {
    const c = text[at];
    if (c === "{" || c === "[") {
      const parent = current();
      const inPrivate = parent.inPrivate || parent.privateValue !== null;
      open.push(level(null, inPrivate && parent.key, inPrivate));
    } else if (c === "}" || c === "]") close(at + 1, false);
    else if (c === "\\" || c === '"' || c === "'") {
      if (c !== "\\" && at > 0 && text[at - 1] === "\\") continue;
      at = member(at);
    }
  }
  // What the text left open was cut: its values go one by one, what is left of the last to the
  // end of the text.
  while (open.length > 0) close(text.length, true);
  finish(outside, true);
  return found;
}

export function redactJsonWebKeys(text: string): string {
  // A member's name is quoted.
  if (!/["']/.test(text)) return text;
  const replacements = privateValues(text).sort((a, b) => a.from - b.from);
  if (replacements.length === 0) return text;
  let out = "";
  let copied = 0;
  for (const r of replacements) {
    // A value inside another that goes whole (a key inside an "oth") goes with it.
    if (r.from < copied) continue;
    out += text.slice(copied, r.from) + r.with;
    copied = r.to;
  }
  return out + text.slice(copied);
}
