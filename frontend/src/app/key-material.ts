/**
 * Private key material in free text, found as the shell's key module finds it: PEM blocks (RSA,
 * EC, PKCS #8, OpenSSH, encrypted), PGP private key blocks and PuTTY key files, whole, cut,
 * flattened onto one line or escaped inside a JSON text. Logs are cut at a line budget or a
 * ring's length, and a key printed on one stream while progress goes to the other arrives with
 * other lines between its own; what is left of a key still goes:
 * - a private BEGIN line opens a block that takes the key-shaped lines after it (headers, base64
 *   lines of one width and a shorter last one, a checksum, the END line) and keeps the lines
 *   between them that are not key-shaped;
 * - a private END line takes the base64 lines just before it;
 * - a run of base64 lines of a key's width is key material by itself, unless a BEGIN or END line
 *   of another kind (a certificate, a public key) says what it is; at a cut's edge a single
 *   line is enough;
 * - without either boundary, a word of a key's width (64 or 70 with its padding) with upper
 *   case, lower case and a digit or a base64 sign is key material wherever it stands, and a shorter last line after
 *   one on a line of its own goes with it; not a public block's body within its boundaries,
 *   words in camel case or a path of names (a certificate's body without its boundaries, or a
 *   mail's last line of that width, cannot be told from a key's and goes too);
 * - a PuTTY key file from its first line to its MAC, and its private lines after a cut.
 * A line's key text is its last word, so log lines with a time and level in front are read as
 * well as bare ones. A BEGIN or END line quoted in prose takes nothing.
 */

export const PRIVATE_KEY = "<redacted private key>";

/** PEM, PGP and PuTTY wrap their base64 at 64 columns, OpenSSH at 70; MIME's 76 is no key's. */
const KEY_WIDTHS = new Set([64, 70]);
const WIDEST_KEY_WIDTH = 70;
/** The widths a block after a BEGIN line may have: whatever wrapped it. */
const MIN_FIRST_BODY_WIDTH = 16;
const MAX_BODY_WIDTH = 128;
/** How far a BEGIN line reaches for its END, and how many other lines in a row end its block. */
const MAX_BLOCK_LINES = 500;
const MAX_OTHER_LINES_IN_A_ROW = 8;

const MARKER = /-{4,5} ?(BEGIN|END) ([A-Za-z0-9 ]+?) ?-{4,5}/i;
const HEADER =
  /(?:Proc-Type|DEK-Info|Version|Comment|Hash|Charset|MessageID|Encryption|Public-Lines|Private-Lines|Key-Derivation|Argon2-Memory|Argon2-Passes|Argon2-Parallelism|Argon2-Salt|Subject):/;
/** What the shell writes after a line or a value it cut. */
const CUT_MARK = /[ \t]+\[(?:line )?truncated\]$/;
/** Lines after which a text was cut or a section begins: the next line may start mid-key. */
const CUT_EDGE = /truncated|```|--- log ---|omitted=|:$/;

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
const blank = (line: string) => /^[ \t]*$/.test(line);
const mixed = (w: string) => /[A-Z]/.test(w) && /[a-z]/.test(w) && /[0-9]/.test(w);
/** Padded, long, or holding a digit or a base64 sign: not a word of prose. */
const looksEncoded = (w: string) => /=$/.test(w) || w.length >= 16 || /[0-9+/]/.test(w);
const puttyMac = (line: string) => /Private-(?:MAC|Hash):/.test(line);
const puttyCount = (line: string, header: string) => {
  const m = new RegExp(`${header}:\\s*(\\d+)`).exec(line);
  const n = m ? Number(m[1]) : 0;
  return n > 0 && n <= MAX_BLOCK_LINES ? n : 0;
};
/** Base64 comes in groups of four: the last line of a body makes the whole a multiple of four. */
const completesBody = (width: number, fullLines: number, last: number) => (width * fullLines + last) % 4 === 0;

/**
 * The base64 lines a PuTTY count announces: of one width, the last one shorter, completing the
 * body and looking encoded. A line the shell cut ends them. After other lines, only a padded or
 * long word is taken for the last line: a short one is more likely another line's last word.
 */
function countedLines(count: number) {
  let left = count;
  let width = 0;
  let seen = 0;
  return {
    expecting: () => left > 0,
    accept(w: string, cut: boolean, afterOthers: boolean): boolean {
      if (left === 0 || !body(w)) return false;
      const fitsLast =
        (width === 0 || w.length <= width) &&
        completesBody(width, seen, w.length) &&
        looksEncoded(w) &&
        (!afterOthers || /=$/.test(w) || w.length >= MIN_FIRST_BODY_WIDTH);
      const fits = cut
        ? width === 0 || w.length <= width
        : left === 1
          ? fitsLast
          : fullBody(w) && (width === 0 ? w.length >= MIN_FIRST_BODY_WIDTH : w.length === width);
      if (!fits) return false;
      if (left > 1 && !cut) width = w.length;
      seen++;
      left = cut ? 0 : left - 1;
      return true;
    },
  };
}

/** A line a block takes: `from` counts for the first line of a run, `to` for the last. */
interface Claim {
  line: number;
  from: number;
  to: number;
  /** An END line: the text after its boundary stays even when the line itself goes. */
  end?: boolean;
}

interface Edit {
  from: number;
  to: number;
  text: string;
}

/** The text's lines, with where each starts and where its key text (its last word) lies. */
class TextLines {
  readonly lines: string[];
  readonly starts: number[] = [];
  readonly taken: boolean[];
  /** The body lines of a certificate's or a public key's block. */
  readonly kept: boolean[];
  readonly edits: Edit[] = [];

  constructor(readonly text: string) {
    this.lines = text.split("\n");
    let at = 0;
    for (const line of this.lines) {
      this.starts.push(at);
      at += line.length + 1;
    }
    this.taken = this.lines.map(() => false);
    this.kept = this.lines.map(() => false);
  }

  get count(): number {
    return this.lines.length;
  }

  trimmedEnd(i: number): number {
    return this.lines[i].replace(/[ \t]+$/, "").length;
  }

  /** Whether the shell cut this line: its key text is then the word before the cut mark. */
  cut(i: number): boolean {
    return CUT_MARK.test(this.lines[i].slice(0, this.trimmedEnd(i)));
  }

  wordEnd(i: number): number {
    const line = this.lines[i].slice(0, this.trimmedEnd(i));
    const m = CUT_MARK.exec(line);
    return m ? m.index : line.length;
  }

  wordStart(i: number): number {
    const end = this.wordEnd(i);
    let begin = end;
    while (begin > 0 && !/[ \t]/.test(this.lines[i][begin - 1])) begin--;
    return begin;
  }

  word(i: number): string {
    return this.lines[i].slice(this.wordStart(i), this.wordEnd(i));
  }

  /** A claim of a line's key text. */
  keyText(i: number): Claim {
    return { line: i, from: this.starts[i] + this.wordStart(i), to: this.starts[i] + this.wordEnd(i) };
  }

  /** A claim of a whole line, short of its trailing blanks. */
  wholeLine(i: number): Claim {
    return { line: i, from: this.starts[i], to: this.starts[i] + this.trimmedEnd(i) };
  }

  /** Whether the text may begin mid-key at this line: its start, or just after a cut. */
  atCutEdge(i: number): boolean {
    return i === 0 || CUT_EDGE.test(this.lines[i - 1].replace(/[ \t]+$/, ""));
  }

  usable(i: number): boolean {
    return i >= 0 && i < this.lines.length && !this.taken[i];
  }

  /**
   * The first run of claimed lines becomes one placeholder; claimed lines after lines the block
   * kept go whole, with their line end (an END line keeps what follows its boundary).
   */
  take(claims: Claim[]): void {
    if (claims.length === 0) return;
    claims.sort((a, b) => a.line - b.line);
    for (const c of claims) this.taken[c.line] = true;
    let last = 0;
    while (last + 1 < claims.length && claims[last + 1].line === claims[last].line + 1) last++;
    this.edits.push({ from: claims[0].from, to: claims[last].to, text: PRIVATE_KEY });
    for (const c of claims.slice(last + 1)) {
      const start = this.starts[c.line];
      const lineEnd = start + this.lines[c.line].length;
      if (c.end && !blank(this.text.slice(c.to, lineEnd))) {
        this.edits.push({ from: start, to: c.to, text: "" });
      } else if (c.line + 1 < this.lines.length) {
        this.edits.push({ from: start, to: lineEnd + 1, text: "" });
      } else {
        this.edits.push({ from: start - 1, to: lineEnd, text: "" });
      }
    }
  }

  result(): string {
    if (this.edits.length === 0) return this.text;
    this.edits.sort((a, b) => a.from - b.from);
    let out = "";
    let copied = 0;
    for (const { from, to, text } of this.edits) {
      out += this.text.slice(copied, from) + text;
      copied = to;
    }
    return out + this.text.slice(copied);
  }
}

/**
 * The lines a private BEGIN line opens: headers, body lines of one width, a last line, a
 * checksum and the END line, with other lines between them kept. A short line that could be the
 * last one but does not look encoded is only a candidate until something confirms it. Nothing
 * when no body line follows: a BEGIN quoted in prose stays.
 */
function beginBlock(t: TextLines, first: number, m: Marker): Claim[] {
  const claims: Claim[] = [{ line: first, from: t.starts[first] + m.start, to: t.starts[first] + m.end }];
  let phase: "headers" | "body" | "tail" = "headers";
  let width = 0;
  let fullLines = 0;
  let lastFull = -1;
  let candidate = -1;
  let hasBody = false;
  let ended = false;
  let othersInARow = 0;
  for (let j = first + 1; j < t.count && j - first <= MAX_BLOCK_LINES && t.usable(j); j++) {
    const line = t.lines[j];
    const boundary = marker(line);
    if (boundary) {
      if (!boundary.begin && boundary.privateKey && hasBody) {
        if (candidate >= 0 && (candidate === lastFull + 1 || candidate === j - 1)) claims.push(t.keyText(candidate));
        claims.push({ line: j, from: t.starts[j], to: t.starts[j] + boundary.end, end: true });
        ended = true;
      }
      break;
    }
    const w = t.word(j);
    // After other lines, a body line must read as encoded: both cases and a digit, which a
    // word of those lines seldom has and a line of a key nearly always has.
    const encodedEnough = othersInARow === 0 || mixed(w);
    let keyShaped = true;
    if (phase === "headers" && (HEADER.test(line) || blank(line))) {
      claims.push(t.wholeLine(j));
    } else if (phase === "headers" && fullBody(w) && encodedEnough && w.length >= MIN_FIRST_BODY_WIDTH && w.length <= MAX_BODY_WIDTH) {
      phase = "body";
      width = w.length;
      fullLines = 1;
      lastFull = j;
    } else if (phase === "headers" && body(w) && w.length >= MIN_FIRST_BODY_WIDTH && w.length % 4 === 0) {
      phase = "tail";
    } else if (phase === "body" && fullBody(w) && encodedEnough && w.length === width) {
      fullLines++;
      lastFull = j;
      candidate = -1;
    } else if (phase === "body" && t.cut(j) && body(w) && w.length <= width) {
      claims.push(t.keyText(j));
      hasBody = true;
      ended = true;
      break;
    } else if (phase === "body" && body(w) && w.length <= width && completesBody(width, fullLines, w.length)) {
      // A padded or long word ends the body; a short one may be the last word of another line
      // ("step 11") and waits for what follows to say which it is.
      if (/=$/.test(w) || w.length >= MIN_FIRST_BODY_WIDTH) {
        phase = "tail";
        candidate = -1;
      } else {
        candidate = j;
        continue;
      }
    } else if (phase !== "headers" && checksum(w)) {
      phase = "tail";
    } else {
      keyShaped = false;
    }
    if (!keyShaped) {
      if (++othersInARow >= MAX_OTHER_LINES_IN_A_ROW) break;
      continue;
    }
    othersInARow = 0;
    if (phase !== "headers") {
      hasBody = true;
      claims.push(t.keyText(j));
    }
  }
  if (!ended && candidate >= 0 && candidate === lastFull + 1 && looksEncoded(t.word(candidate))) claims.push(t.keyText(candidate));
  return hasBody ? claims : [];
}

/**
 * A PuTTY key file from its first line (or from the lines its private count announces, when the
 * file was cut above them) to its MAC, with other lines between them kept. Nothing when none of
 * its base64 lines follow.
 */
function puttyBlock(t: TextLines, first: number, opening: Claim | null, count: number): Claim[] {
  const claims: Claim[] = opening ? [opening] : [];
  let expected = countedLines(count);
  let hasBody = false;
  let othersInARow = 0;
  for (let j = first + 1; j < t.count && j - first <= MAX_BLOCK_LINES && t.usable(j); j++) {
    const line = t.lines[j];
    if (marker(line)) break;
    const announced = puttyCount(line, "Public-Lines") || puttyCount(line, "Private-Lines");
    if (expected.expecting() && expected.accept(t.word(j), t.cut(j), othersInARow > 0)) {
      claims.push(t.keyText(j));
      hasBody = true;
    } else if (puttyMac(line)) {
      if (hasBody) claims.push(t.wholeLine(j));
      break;
    } else if (!expected.expecting() && (announced > 0 || HEADER.test(line))) {
      if (announced > 0) expected = countedLines(announced);
      claims.push(t.wholeLine(j));
    } else {
      if (++othersInARow >= MAX_OTHER_LINES_IN_A_ROW) break;
      continue;
    }
    othersInARow = 0;
  }
  return hasBody ? claims : [];
}

/**
 * Back from an END line (or a PuTTY MAC) over a checksum, a last line and lines of one width at
 * least as long; a last line alone must look encoded.
 */
function beforeEnd(t: TextLines, endLine: number, to: number): Claim[] {
  let first = endLine;
  if (t.usable(first - 1) && checksum(t.word(first - 1))) first--;
  if (t.usable(first - 1) && body(t.word(first - 1))) {
    const tailLine = first - 1;
    const tail = t.word(tailLine);
    let top = tailLine;
    let width = 0;
    for (; t.usable(top - 1) && fullBody(t.word(top - 1)); top--) {
      const size = t.word(top - 1).length;
      if (width === 0 ? size < tail.length || size < MIN_FIRST_BODY_WIDTH : size !== width) break;
      width = size;
    }
    const fits = top < tailLine ? width % 4 !== 0 || tail.length % 4 === 0 : tail.length % 4 === 0 && looksEncoded(tail);
    if (fits) first = top;
  }
  if (first === endLine) return [];
  const claims: Claim[] = [];
  for (let i = first; i < endLine; i++) claims.push(t.keyText(i));
  claims.push({ line: endLine, from: t.starts[endLine], to });
  return claims;
}

/** Whether a BEGIN above the run (past headers and blank lines) or an END after it is of another kind. */
function framedByOtherKind(t: TextLines, first: number, last: number): boolean {
  const after = last + 1 < t.count ? marker(t.lines[last + 1]) : null;
  if (after && !after.begin && !after.privateKey) return true;
  for (let j = first; j > 0; j--) {
    const above = marker(t.lines[j - 1]);
    if (above && above.begin) return !above.privateKey;
    if (!HEADER.test(t.lines[j - 1]) && !blank(t.lines[j - 1])) return false;
  }
  return false;
}

/**
 * A key's last line left alone at a cut's edge: 16 to 70 characters of base64 with both cases,
 * padded, or else holding a digit or a base64 sign, or standing alone on its line (one last line
 * in a hundred has neither); not words in camel case or a path of names.
 */
function loneLastLine(t: TextLines, i: number, w: string): boolean {
  if (!body(w) || w.length < MIN_FIRST_BODY_WIDTH || w.length > WIDEST_KEY_WIDTH) return false;
  if (!/[A-Z]/.test(w) || !/[a-z]/.test(w)) return false;
  if (/=$/.test(w)) return true;
  if (readsAsWords(w) || readsAsPath(w)) return false;
  return /[0-9+/]/.test(w) || logPayload(t.lines[i]).trim() === w;
}

/**
 * Runs of base64 lines of a key's width with both cases and digits: two full lines, or a full
 * line and a last line that completes it; at a cut's edge one full line, or a last line alone
 * that looks like one.
 */
function bodyRuns(t: TextLines): void {
  for (let i = 0; i < t.count; ) {
    const w = t.usable(i) ? t.word(i) : "";
    const edge = t.atCutEdge(i);
    if (!fullBody(w) || !KEY_WIDTHS.has(w.length)) {
      if (edge && loneLastLine(t, i, w)) t.take([t.keyText(i)]);
      i++;
      continue;
    }
    const width = w.length;
    let last = i;
    while (t.usable(last + 1) && fullBody(t.word(last + 1)) && t.word(last + 1).length === width) last++;
    const fullLines = last - i + 1;
    const next = t.usable(last + 1) ? t.word(last + 1) : "";
    // The lines above the run may be lost, so only a width of whole groups says what a last line is.
    const lastLine =
      body(next) && next.length <= width && looksEncoded(next) && (width % 4 !== 0 || next.length % 4 === 0 || t.cut(last + 1));
    if (lastLine) last++;
    const joined = t.lines.slice(i, last + 1).map((_, k) => t.word(i + k)).join("");
    const enough = fullLines >= 2 || lastLine || edge;
    if (!enough || !mixed(joined)) {
      i = last + 1;
      continue;
    }
    if (t.usable(last + 1) && checksum(t.word(last + 1))) last++;
    if (framedByOtherKind(t, i, last)) {
      for (let k = i; k <= last; k++) t.kept[k] = true;
    } else {
      const claims: Claim[] = [];
      for (let k = i; k <= last; k++) claims.push(t.keyText(k));
      t.take(claims);
      // Its last line may come after lines of other output.
      if (!lastLine) lastLineAfter(t, last, width);
    }
    i = last + 1;
  }
}

/** A log line's own text, after the time and the bracketed level and sources in front of it. */
function logPayload(line: string): string {
  let at = 0;
  const time = /^[0-9:.\-TZ]+/.exec(line);
  if (time && line[time[0].length] === " " && time[0].includes(":")) at = time[0].length + 1;
  while (line[at] === "[") {
    const close = line.indexOf("]", at);
    if (close === -1 || close - at > 32 || line.slice(at, close).includes(" ")) break;
    at = close + 1;
    if (line[at] === " ") at++;
  }
  return line.slice(at);
}

/**
 * Words joined in camel case: letters and digits, every run of lower-case letters at least two
 * long. A key's line has a lower-case letter standing alone nearly always.
 */
const readsAsWords = (w: string) => /^[A-Za-z0-9]*$/.test(w) && !/(?<![a-z])[a-z](?![a-z])/.test(w);

/** A path of names: slashes between names of lower-case letters and digits or in camel case. */
const readsAsPath = (w: string) =>
  w.includes("/") && !w.includes("+") && w.split("/").every((name) => /^[a-z0-9]*$/.test(name) || readsAsWords(name));

/**
 * Upper case, lower case, and a digit, "+" or "/": a key's line of 64 characters lacks a digit
 * one time in 500 (more where it is partly fixed structure), all three of those one time in
 * 600,000.
 */
const bothCasesAndASign = (w: string) => /[A-Z]/.test(w) && /[a-z]/.test(w) && /[0-9+/]/.test(w);

/** What may stand right before or after a word of a key's width: not what words are made of. */
const opensWord = (c: string) => !/[A-Za-z0-9+/=._-]/.test(c);

/**
 * Words of a key's width wherever they stand in a line: runs of base64 (a JSON writer's "\/"
 * read as "/") with up to two "=" of padding, 64 or 70 wide, with upper case, lower case and a
 * digit or a base64 sign, standing apart from their neighbours (a dot after them only where a sentence ends);
 * not words in camel case or paths of names. Their spans in the line.
 */
function keyWidthWords(line: string): Array<[number, number]> {
  const words: Array<[number, number]> = [];
  const charAt = (i: number) => (/[A-Za-z0-9+/]/.test(line[i] ?? "") ? 1 : line[i] === "\\" && line[i + 1] === "/" ? 2 : 0);
  for (let i = 0; i < line.length; ) {
    if (charAt(i) === 0) {
      i++;
      continue;
    }
    let begin = i;
    let end = i;
    let word = "";
    for (let n = charAt(end); n !== 0; end += n, n = charAt(end)) word += line[end + n - 1];
    i = end;
    let escaped = false;
    if (begin > 0 && line[begin - 1] === "\\" && "nrt".includes(line[begin])) {
      // "\nMIIE...": the letter belongs to the escape.
      begin++;
      word = word.slice(1);
      escaped = true;
    }
    let padded = end;
    while (padded < line.length && padded - end < 2 && line[padded] === "=") padded++;
    if (!KEY_WIDTHS.has(word.length + padded - end) || !bothCasesAndASign(word)) continue;
    if (!escaped && begin > 0 && !opensWord(line[begin - 1])) continue;
    if (padded < line.length) {
      const sentenceEnd = line[padded] === "." && !/[A-Za-z0-9]/.test(line[padded + 1] ?? "");
      if (!sentenceEnd && !opensWord(line[padded])) continue;
    }
    if (readsAsWords(word) || readsAsPath(word)) continue;
    words.push([begin, padded]);
  }
  return words;
}

/**
 * A key's lines that lost both boundaries: every word of a key's width left in a line, on a line
 * of its own, between lines of other output or inside a sentence, except in a public block's
 * body. After such a word on a line of its own, the key's shorter last line goes too.
 */
function keyWidthWordsAnywhere(t: TextLines): void {
  for (let i = 0; i < t.count; i++) {
    if (t.taken[i] || t.kept[i]) continue;
    const words = keyWidthWords(t.lines[i]);
    if (words.length === 0) continue;
    const [b, e] = words[words.length - 1];
    for (const [from, to] of words) t.edits.push({ from: t.starts[i] + from, to: t.starts[i] + to, text: PRIVATE_KEY });
    t.taken[i] = true;
    if (words.length === 1 && logPayload(t.lines[i]).trim() === t.lines[i].slice(b, e)) lastLineAfter(t, i, e - b);
  }
}

/**
 * The last line of a key whose line of `width` stands at `at` without its boundaries: the next
 * line of nothing but base64, past other lines, when it is shorter, completes the body and is
 * padded or mixed.
 */
function lastLineAfter(t: TextLines, at: number, width: number): void {
  for (let j = at + 1, gap = 0; t.usable(j) && gap <= MAX_OTHER_LINES_IN_A_ROW; j++, gap++) {
    if (marker(t.lines[j]) || keyWidthWords(t.lines[j]).length > 0) return;
    const w = t.word(j);
    if (logPayload(t.lines[j]).trim() !== w || !body(w) || w.length >= width) continue;
    const completes = width % 4 === 0 ? w.length % 4 === 0 : w.length % 2 === 0;
    if (completes && (/=$/.test(w) || mixed(w))) {
      t.take([t.keyText(j)]);
      return;
    }
  }
}

/** Every piece of key material in a text of many lines (line feeds only). */
export function redactKeyMaterial(text: string): string {
  const t = new TextLines(text);
  for (let i = 0; i < t.count; i++) {
    if (t.taken[i]) continue;
    const line = t.lines[i];
    const m = marker(line);
    const putty = line.indexOf("PuTTY-User-Key-File-");
    const privateLines = puttyCount(line, "Private-Lines");
    if (m && m.begin && m.privateKey) {
      t.take(beginBlock(t, i, m));
    } else if (putty >= 0) {
      t.take(puttyBlock(t, i, { line: i, from: t.starts[i] + putty, to: t.starts[i] + t.trimmedEnd(i) }, 0));
    } else if (privateLines > 0) {
      t.take(puttyBlock(t, i, null, privateLines));
    } else if ((m && !m.begin && m.privateKey) || puttyMac(line)) {
      t.take(beforeEnd(t, i, t.starts[i] + (m && !m.begin ? m.end : t.trimmedEnd(i))));
    }
  }
  bodyRuns(t);
  keyWidthWordsAnywhere(t);
  return t.result();
}

// ---- keys on one line: escaped inside a JSON text, or flattened with spaces ----

const PRIVATE_LABEL = "[A-Z0-9 ]*(?:PRIVATE|SECRET) KEY(?: BLOCK)? ?-{4,5}";
const BEGIN_PRIVATE = `-{4,5} ?BEGIN ${PRIVATE_LABEL}`;
const END_PRIVATE = `-{4,5} ?END ${PRIVATE_LABEL}`;
/** What lies between a BEGIN and an END on one line when it is a key: base64, headers and escapes. */
const KEY_TEXT = "(?:[A-Za-z0-9+/=:,.() _\\t-]|\\\\+[nrt/])";
/** Whether a one-line form holds a base64 run long enough to be a key's, "\/" escapes read as "/". */
const holdsKeyText = (text: string) => /[A-Za-z0-9+/]{16}/.test(text.replace(/\\+\//g, "/"));

const ONE_LINE_RULES: Array<[RegExp, (match: string, ...groups: string[]) => string]> = [
  // A whole key on one line, escaped or flattened: only when what lies between is key text.
  [new RegExp(`${BEGIN_PRIVATE}(${KEY_TEXT}*?)${END_PRIVATE}`, "gi"), (match, between) => (holdsKeyText(between) ? PRIVATE_KEY : match)],
  // An escaped key from its BEGIN on, its END cut off.
  [new RegExp(`${BEGIN_PRIVATE}(?:\\\\+r)?\\\\+n(?:[A-Za-z0-9+/=:,. \\t-]|\\\\+[rn/])*`, "gi"), () => PRIVATE_KEY],
  // A PuTTY file's private lines, escaped or flattened.
  [
    /Private-Lines:[ \t]*[0-9]+(?:(?:[ \t]+|(?:\\+r)?\\+n)(?:[A-Za-z0-9+/=]|\\+\/)+)+(?:(?:[ \t]+|(?:\\+r)?\\+n)Private-(?:MAC|Hash):[ \t]*[0-9A-Fa-f]*)?/g,
    (match) => (holdsKeyText(match) ? PRIVATE_KEY : match),
  ],
  // A key flattened onto its BEGIN line ("echo $KEY"), its END cut off: up to its last base64 word.
  [
    new RegExp(`${BEGIN_PRIVATE}((?:[ \\t]+[A-Za-z0-9+/=:,.-]+)+)`, "gi"),
    (match, words) => {
      const parts = words.split(/([ \t]+)/);
      let last = -1;
      let long = false;
      parts.forEach((w, k) => {
        if (body(w) || checksum(w)) last = k;
        if (fullBody(w) && w.length >= MIN_FIRST_BODY_WIDTH) long = true;
      });
      if (!long) return match;
      return PRIVATE_KEY + parts.slice(last + 1).join("");
    },
  ],
];

/** Keys that sit on one line: escaped in a JSON text, or flattened with spaces. */
export function redactOneLineKeys(text: string): string {
  let out = text;
  for (const [pattern, replacement] of ONE_LINE_RULES) out = out.replace(pattern, replacement);
  return out;
}
