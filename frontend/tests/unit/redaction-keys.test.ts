import { randomBytes } from "node:crypto";
import { describe, expect, it } from "vitest";
import { redact } from "../../src/app/redaction";
import { AppStore } from "../../src/app/store";
import { localReport } from "../../src/app/support-report";
import { fakeShell } from "./fake-shell";
import { generatedKeys, jwkSecrets, leakedPieces } from "./generated-keys";

const { texts, jwks } = generatedKeys();
const PLACEHOLDER = "<redacted private key>";
const keyLines = (text: string) => text.replace(/\n$/, "").split("\n");
/** What a JSON encoder that escapes slashes makes of a text value. */
const slashEscaped = (value: unknown) => JSON.stringify(value).replace(/\//g, "\\/");
const unescaped = (text: string) => text.replace(/\\\//g, "/");

describe("private keys with other line ends", () => {
  it.each(texts.flatMap((key) => ["\r\n", "\r"].map((eol) => [key.name, JSON.stringify(eol), key, eol] as const)))(
    "%s with %s line ends goes whole and its neighbours stay",
    (_name, _eol, key, eol) => {
      const out = redact(["starting", ...keyLines(key.text), "after"].join(eol));
      expect(out).toBe(`starting\n${PLACEHOLDER}\nafter`);
    },
  );
});

describe("private keys cut inside a line", () => {
  it.each(texts.map((key) => [key.name, key] as const))("%s flattened on one line, its end cut anywhere", (_name, key) => {
    const flat = keyLines(key.text).join(" ");
    for (let cut = 1; cut <= flat.length; cut += 3) {
      const out = redact(`+ echo ${flat.slice(0, cut)}\nnext step`);
      expect(leakedPieces(out, key.body), flat.slice(0, cut)).toEqual([]);
      expect(out).toMatch(/\nnext step$/);
    }
  });

  it.each(texts.map((key) => [key.name, key] as const))("%s in a value cut anywhere by its length limit", (_name, key) => {
    for (let cut = 1; cut <= key.text.length; cut += 5) {
      const value = `${key.text.slice(0, cut).replace(/\s+$/, "")} [truncated]`;
      const out = redact(`health: ${value}\nnext step`);
      expect(leakedPieces(out, key.body), value).toEqual([]);
      expect(out).toMatch(/\nnext step$/);
    }
  });

  it.each(texts.map((key) => [key.name, key] as const))("%s in JSON with escaped slashes, its end cut anywhere", (_name, key) => {
    const json = slashEscaped({ type: "service_account", private_key: key.text, client_email: "bot@example.org" });
    for (let cut = 1; cut <= json.length; cut += 3) {
      const out = unescaped(redact(`config ${json.slice(0, cut)} [truncated]\nnext step`));
      expect(leakedPieces(out, key.body), json.slice(0, cut)).toEqual([]);
      expect(out).toMatch(/\nnext step$/);
    }
  });
});

describe("private keys interleaved with other output", () => {
  // Other output whose last word may look like a short last line of a key ("11").
  const progress = (i: number) => (i % 2 ? `[stderr] Downloading weights ${i}%|██▌ | 12.0M/98.0M` : `[stderr] step ${i}`);
  it.each(texts.flatMap((key) => [1, 2, 3].map((every) => [key.name, every, key] as const)))(
    "%s with a progress line after every %i lines keeps the progress lines",
    (_name, every, key) => {
      const lines: string[] = [];
      keyLines(key.text).forEach((line, i) => {
        lines.push(line);
        if ((i + 1) % every === 0) lines.push(progress(i));
      });
      const progressLines = lines.filter((l) => l.startsWith("[stderr]"));
      // Cut anywhere after its first line: the rest was never printed.
      for (let cut = 1; cut <= lines.length; cut++) {
        const part = lines.slice(0, cut);
        const out = redact(["Starting the backend", ...part, "Server ready"].join("\n"));
        expect(leakedPieces(out, key.body), `cut at ${cut}`).toEqual([]);
        for (const line of progressLines.filter((l) => part.includes(l))) expect(out).toContain(`\n${line}\n`);
        expect(out).toMatch(/^Starting the backend\n[^]*\nServer ready$/);
      }
    },
  );
});

describe("private keys at the edge of a cut", () => {
  it.each(texts.flatMap((key) => [1, 2, 3].map((kept) => [key.name, kept, key] as const)))(
    "%s: the last %i body lines without the END line, at the text's start",
    (_name, kept, key) => {
      const out = redact([...key.body.slice(-kept), "Server ready", "Listening on 127.0.0.1:8888"].join("\n"));
      expect(leakedPieces(out, key.body)).toEqual([]);
      expect(out).toMatch(/\nServer ready\nListening on 127.0.0.1:8888$/);
    },
  );

  // A key of one body line seen without either boundary is no different from a token.
  it.each(texts.flatMap((key) => [2, 3].filter((kept) => kept < key.body.length).map((kept) => [key.name, kept, key] as const)))(
    "%s: the first %i body lines without the BEGIN line, at the text's end",
    (_name, kept, key) => {
      const out = redact(["Server ready", ...key.body.slice(0, kept)].join("\n"));
      expect(leakedPieces(out, key.body)).toEqual([]);
      expect(out).toMatch(/^Server ready\n/);
    },
  );
});

describe("private keys without either boundary", () => {
  const pem = texts.filter((key) => !key.name.startsWith("PuTTY"));
  // Every part of the body that holds a full line, as a log keeps it when its head and end were
  // cut away: printed line by line, with other output after every line or every second line.
  it.each(pem.flatMap((key) => [0, 1, 2].map((every) => [key.name, every, key] as const)))(
    "%s's body lines alone, other output after every %i lines",
    (_name, every, key) => {
      const width = key.body[0].length;
      for (let first = 0; first < key.body.length - 1; first++) {
        for (let end = first + 1; end <= key.body.length; end++) {
          const part = key.body.slice(first, end);
          const lines = ["12:00:01.123 [INFO] [backend] starting"];
          part.forEach((line, i) => {
            lines.push(`12:00:01.123 [INFO] [backend] [stdout] ${line}`);
            if (every && (i + 1) % every === 0) lines.push(`12:00:01.124 [WARN] [backend] [stderr] step ${i} (12%)`);
          });
          lines.push("12:00:01.125 [INFO] [backend] ready");
          const out = redact(lines.join("\n"));
          expect(leakedPieces(out, part), `lines ${first} to ${end}`).toEqual([]);
          for (const line of lines.filter((l) => !/\[stdout\]/.test(l))) expect(out).toContain(line);
        }
      }
      // A line of the key's width inside a sentence.
      const full = key.body.filter((line) => line.length === width);
      const out = redact(full.map((line) => `the line ${line} was printed.`).join("\n"));
      expect(out).toBe(full.map(() => `the line ${PLACEHOLDER} was printed.`).join("\n"));
    },
  );
});

describe("private keys of JSON web keys", () => {
  const shapes: Array<[string, (jwk: Record<string, unknown>) => string]> = [
    ["compact JSON", (jwk) => JSON.stringify(jwk)],
    ["members in name order", (jwk) => JSON.stringify(Object.fromEntries(Object.entries(jwk).sort()))],
    ["pretty JSON", (jwk) => JSON.stringify(jwk, null, 2)],
    ["a key set", (jwk) => JSON.stringify({ keys: [{ kid: "a", ...jwk }] })],
    ["JSON inside a JSON string", (jwk) => JSON.stringify({ body: JSON.stringify(jwk) })],
    ["a Python dict", (jwk) => JSON.stringify(jwk).replace(/"/g, "'").replace(/:/g, ": ")],
  ];
  it.each(jwks.flatMap(({ name, jwk }) => shapes.map(([shape, write]) => [name, shape, jwk, write] as const)))(
    "%s as %s loses its private members and keeps its public ones",
    (_name, _shape, jwk, write) => {
      const out = redact(`loaded key ${write(jwk)} for signing`);
      expect(leakedPieces(out, jwkSecrets(jwk))).toEqual([]);
      expect(out).toMatch(/kty/);
      expect(out).toMatch(/ for signing$/);
      for (const name of ["n", "x", "y"]) if (typeof jwk[name] === "string") expect(out).toContain(jwk[name]);
    },
  );

  // A log cut between the lines of a pretty-printed key keeps the lines from there on.
  it.each(jwks.map(({ name, jwk }) => [name, jwk] as const))("%s pretty-printed, cut below its type line", (_name, jwk) => {
    const lines = JSON.stringify(jwk, null, 2).split("\n");
    for (let cut = lines.findIndex((line) => line.includes('"kty"')) + 1; cut < lines.length; cut++) {
      const part = lines.slice(cut).join("\n");
      const out = redact(`[tail truncated]\n${part}\nnext`);
      expect(leakedPieces(out, jwkSecrets(jwk)), part).toEqual([]);
      for (const name of ["n", "x", "y"]) if (typeof jwk[name] === "string" && part.includes(jwk[name] as string)) expect(out).toContain(jwk[name]);
      expect(out).toMatch(/\nnext$/);
    }
  });

  it.each(jwks.map(({ name, jwk }) => [name, jwk] as const))("%s cut anywhere after its type loses what is left", (_name, jwk) => {
    const json = JSON.stringify(jwk);
    for (let cut = json.indexOf('"kty"') + 6; cut <= json.length; cut++) {
      const out = redact(`${json.slice(0, cut)} [truncated]\nnext`);
      expect(leakedPieces(out, jwkSecrets(jwk)), json.slice(0, cut)).toEqual([]);
      expect(out).toMatch(/\nnext$/);
    }
  });
});

describe("smaller shapes", () => {
  it.each([
    ["sshpass -p 'hunter2!' ssh admin@10.0.0.5 uptime", "sshpass -p '<redacted>' ssh admin@10.0.0.5 uptime"],
    ["sshpass -phunter22 scp a b", "sshpass -p<redacted> scp a b"],
    ["name\u202Etxt.exe", "name\\u202etxt.exe"],
    ["a\u2066b\u2069c\u200Fd", "a\\u2066b\\u2069c\\u200fd"],
    // A terminal sequence never runs past its line.
    ["\x1b]0;title\x07 \x1b]0;title without its end\nnext line", " \\x1b]0;title without its end\nnext line"],
    ["\x1b]0;title without its end\r\nnext line\x07", "\\x1b]0;title without its end\nnext line\\x07"],
    ["\x9d0;title without its end\rnext line", "\\u009d0;title without its end\nnext line"],
    ["\x1b Fa \x1b a", "a \\x1b a"],
    ["progress 10%\rprogress 20%\r\ndone", "progress 10%\nprogress 20%\ndone"],
  ])("redacts %j", (input, output) => {
    expect(redact(input)).toBe(output);
  });

  it("leaves a base64 image in MIME lines, prose that quotes key boundaries and ordinary lines after a cut", () => {
    const png = Buffer.concat([Buffer.from("89504e470d0a1a0a0000000d49484452", "hex"), randomBytes(2400)]);
    const image = ["Content-Type: image/png", "Content-Transfer-Encoding: base64", "", ...png.toString("base64").match(/.{1,76}/g)!];
    for (const text of [
      image.join("\n"),
      image.slice(4, 14).join("\n"),
      "Paste the key from -----BEGIN OPENSSH PRIVATE KEY-----\nthrough -----END OPENSSH PRIVATE KEY----- into the field.",
      [
        "AutoTokenizer",
        "Loading checkpoint shards:",
        "AutoModelForCausalLM",
        "sha256:",
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
        "Traceback (most recent call last):",
        '  File "/app/main.py", line 12, in <module>',
        "RuntimeError: CUDA out of memory. Tried to allocate 20.00 MiB",
        "[stderr] step 11",
      ].join("\n"),
    ]) {
      expect(redact(text)).toBe(text);
    }
  });
});

describe("the window's own report", () => {
  it.each(texts.map((key) => [key.name, key] as const))("carries no part of %s however its cuts fall", async (_name, key) => {
    const { shell } = fakeShell();
    const lines = keyLines(key.text);
    for (let after = 0; after <= 2 * lines.length + 55; after += 2) {
      const store = new AppStore(shell);
      store.setStatus("error", `The backend failed:\r\n${key.text.replace(/\n/g, "\r\n")}`);
      // Progress on the other stream between the key's lines, so that a cut through the key
      // leaves lines that only its BEGIN line identifies.
      lines.forEach((line, i) => {
        store.serverLog.push(line);
        store.serverLog.push(`[stderr] step ${i}`);
      });
      for (let i = 0; i < after; i++) store.serverLog.push(`INFO line ${i}`);
      const report = await localReport(store, "1.2.3", "The shell did not answer.");
      expect(leakedPieces(report, key.body), `${after} lines after`).toEqual([]);
      expect(report).toContain("error: The backend failed:");
      if (after > 0) expect(report).toContain(`INFO line ${after - 1}`);
    }
  });
});
