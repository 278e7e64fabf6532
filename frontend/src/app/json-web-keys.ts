/**
 * The private members of JSON web keys: in any object with a "kty" member (JSON, JSON escaped
 * inside a JSON text, or a Python dict), the values of d, p, q, dp, dq, qi, k and oth go; the
 * public members stay. An object cut short loses what is left of its private values.
 */
import { PRIVATE_KEY } from "./key-material";

/** How far from its "kty" an object's braces are looked for. */
const MAX_OBJECT_REACH = 64 * 1024;

/** A member name in any quoting: "kty", 'kty', \"kty\" (the backslashes and quote are kept). */
const KEY_TYPE = /(\\*)(["'])kty\1\2\s*:/g;
const PRIVATE_MEMBER = /(\\*)(["'])(dp|dq|qi|oth|d|p|q|k|r|t)\1\2\s*:\s*/g;
/** The members of the other primes of an RSA key ("oth": [{"r", "d", "t"}]) are private too. */
const OTHER_PRIME_MEMBERS = new Set(["r", "t"]);
const VALUE_CHARACTER = /[A-Za-z0-9_+/=-]/;

/** Where the object around `at` begins and ends; the text's edges where it was cut. */
function enclosingObject(text: string, at: number): [number, number] {
  let start = Math.max(0, at - MAX_OBJECT_REACH);
  for (let i = at - 1, depth = 0; i >= start; i--) {
    if (text[i] === "}") depth++;
    else if (text[i] === "{" && depth-- === 0) {
      start = i;
      break;
    }
  }
  let end = Math.min(text.length, at + MAX_OBJECT_REACH);
  for (let i = at, depth = 0; i < end; i++) {
    if (text[i] === "{") depth++;
    else if (text[i] === "}" && depth-- === 0) {
      end = i + 1;
      break;
    }
  }
  return [start, end];
}

/** Where a value that starts at `at` ends: a quoted text, or an array with its brackets. */
function valueEnd(text: string, at: number, end: number, quote: string): number | null {
  if (text.startsWith(quote, at)) {
    let i = at + quote.length;
    while (i < end && VALUE_CHARACTER.test(text[i])) i++;
    return text.startsWith(quote, i) ? i + quote.length : i;
  }
  if (text[at] === "[") {
    for (let i = at, depth = 0; i < end; i++) {
      if (text[i] === "[") depth++;
      else if (text[i] === "]" && --depth === 0) return i + 1;
    }
    // Cut short: its members go one by one.
    return null;
  }
  return null;
}

function redactObject(text: string, start: number, end: number): string {
  const object = text.slice(start, end);
  const hasOtherPrimes = /["']oth\\*["']/.test(object);
  let out = "";
  let copied = 0;
  PRIVATE_MEMBER.lastIndex = 0;
  for (let m = PRIVATE_MEMBER.exec(object); m; m = PRIVATE_MEMBER.exec(object)) {
    const [whole, backslashes, quoteMark, name] = m;
    if (m.index < copied || (OTHER_PRIME_MEMBERS.has(name) && !hasOtherPrimes)) continue;
    const quote = backslashes + quoteMark;
    const valueStart = m.index + whole.length;
    const after = valueEnd(object, valueStart, object.length, quote);
    if (after === null || after === valueStart) continue;
    const closed = object[valueStart] === "[" || object.slice(0, after).endsWith(quote);
    out += object.slice(copied, valueStart) + quote + PRIVATE_KEY + (closed ? quote : "");
    copied = after;
    PRIVATE_MEMBER.lastIndex = after;
  }
  return out + object.slice(copied);
}

export function redactJsonWebKeys(text: string): string {
  const objects: Array<[number, number]> = [];
  for (const m of text.matchAll(KEY_TYPE)) {
    const [start, end] = enclosingObject(text, m.index);
    const last = objects[objects.length - 1];
    if (last && start < last[1]) {
      last[0] = Math.min(last[0], start);
      last[1] = Math.max(last[1], end);
    } else objects.push([start, end]);
  }
  if (objects.length === 0) return text;
  let out = "";
  let copied = 0;
  for (const [start, end] of objects) {
    out += text.slice(copied, start) + redactObject(text, start, end);
    copied = end;
  }
  return out + text.slice(copied);
}
