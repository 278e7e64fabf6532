import { describe, expect, it } from "vitest";
import { REFRESH_KEY, TOKEN_KEY } from "../../src/app/auth";
import { createHash, randomBytes } from "node:crypto";
import { MAX_FINGERPRINT_TRIES, redact, withoutShellSecrets } from "../../src/app/redaction";
import type { RedactionContext, SecretFingerprint } from "../../src/shell/shell-types";
import { AppStore } from "../../src/app/store";
import { copySupportReport, localReport, refreshRedactionContext } from "../../src/app/support-report";
import { fakeShell, MemoryStorage } from "./fake-shell";

describe("the window's redaction", () => {
  it.each([
    ["GET http://127.0.0.1:8888/api/x?token=abc123&b=2#frag", "GET http://127.0.0.1:8888/api/x?token=<redacted>&b=<redacted>#<redacted>"],
    ["https://user:pw@example.org/a", "https://<redacted>@example.org/a"],
    ["Authorization: Bearer abc.def-1234567", "Authorization: Bearer <redacted>"],
    ['"authorization": "Basic dXNlcjpwYXNz"', '"authorization": "Basic <redacted>"'],
    ['{"password": "hunter2", "port": 8888}', '{"password": "<redacted>", "port": 8888}'],
    ["api_key=sk_live_0123456789", "api_key=<redacted>"],
    ["HF_TOKEN=hf_abcdefghijklmnop", "HF_TOKEN=<redacted>"],
    ["jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.abcdefghij", "jwt <redacted token>"],
    ["loading /home/alice/.vozev-ai/studio/models/a.gguf", "loading <studio_home>/models/a.gguf"],
    ["C:\\Users\\Bob\\Documents\\x.txt and /home/carol/x", "%USERPROFILE%\\Documents\\x.txt and $HOME/x"],
    ["mail alice@example.org now", "mail <redacted email> now"],
    ["\x1b[32mINFO\x1b[0m started on port 8888", "INFO started on port 8888"],
    // The forms the shell's reports also take: flags, short passwords, command lines, a password alone.
    ["run --token abcdefgh123 --x", "run --token <redacted> --x"],
    ['{"passphrase": "correct horse", "pin": 1234}', '{"passphrase": "<redacted>", "pin": <redacted>}'],
    ["password: abc12", "password: <redacted>"],
    ["curl -u alice:s3cret https://example.org/x", "curl -u <redacted> https://example.org/x"],
    ["sent Bearer abcdefghijklmnop", "sent Bearer <redacted>"],
    ["mysql -u root -ps3cretpw mydb", "mysql -u root -p<redacted> mydb"],
    ["redis-cli -h cache -a s3cret ping", "redis-cli -h cache -a <redacted> ping"],
    ["PGPASSWORD=s3cret psql -h db", "PGPASSWORD=<redacted> psql -h db"],
    ["redis://:s3cret@cache:6379/0", "redis://<redacted>@cache:6379/0"],
    // Terminal sequences of every kind go; other control characters show escaped.
    ["a\x1b]0;owned\x07z \x1b]52;c;eA==\x1b\\b \x1bPq#0\x1b\\c \x9b31md \x07e", "az b c d \\x07e"],
  ])("redacts %j", (input, output) => {
    expect(redact(input)).toBe(output);
  });

  it.each([
    "password: none and require_password: false",
    "pin_memory=True, spin: 3, pwd=/srv/app",
    "Bearer tokens expire after 3600 s",
    "mysql -P 3306 -h db.internal",
    "psql -p 5432 -U app",
    "commit 0123456789abcdef0123456789abcdef01234567\ncommit fedcba9876543210fedcba9876543210fedcba98",
    "error: -----BEGIN RSA PRIVATE KEY-----\nServer ready\nListening on 127.0.0.1:8888",
  ])("leaves %j as it is", (line) => {
    expect(redact(line)).toBe(line);
  });

  const base64 = (n: number, seed: number) => {
    const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    let text = "";
    for (let i = 0; i < n; i++) text += alphabet[(seed * 7919 + i * 104729 + i * i * 31) % 64];
    return text;
  };

  it("removes a private key cut at any line, with log prefixes in front of its lines", () => {
    const body = [base64(64, 1), base64(64, 2), base64(64, 3), base64(18, 4) + "=="];
    const lines = ["-----BEGIN RSA PRIVATE KEY-----", ...body, "-----END RSA PRIVATE KEY-----"];
    for (const prefix of ["", "12:00:01.123 [INFO] [backend] "]) {
      for (let cut = 0; cut <= lines.length; cut++) {
        for (const part of [lines.slice(0, cut), lines.slice(cut)]) {
          const out = redact(["before", ...part, "after"].map((l) => prefix + l).join("\n"));
          for (const line of body) expect(out).not.toContain(line.slice(0, 16));
          expect(out).toContain(prefix + "after");
        }
      }
    }
  });

  it("removes PGP and PuTTY keys and leaves a certificate", () => {
    const body = [base64(64, 5), base64(64, 6), base64(14, 7) + "=="];
    const pgp = ["-----BEGIN PGP PRIVATE KEY BLOCK-----", "Version: x", "", ...body, "=" + base64(4, 8), "-----END PGP PRIVATE KEY BLOCK-----"];
    const putty = ["PuTTY-User-Key-File-3: ssh-ed25519", "Encryption: none", "Public-Lines: 1", base64(44, 9), "Private-Lines: 3", ...body, "Private-MAC: 00ff"];
    for (const key of [pgp, putty]) expect(redact(["x", ...key, "y"].join("\n"))).toBe("x\n<redacted private key>\ny");
    const cert = ["-----BEGIN CERTIFICATE-----", ...body, "-----END CERTIFICATE-----"].join("\n");
    expect(redact(cert)).toBe(cert);
  });
});

/** A fingerprint as the shell makes it: SHA-256 over a fresh salt and the secret. */
function fingerprint(secret: string): SecretFingerprint {
  const salt = randomBytes(16);
  const digest = createHash("sha256").update(salt).update(secret).digest("base64");
  return { length: secret.length, characters: "token", salt: salt.toString("base64"), digest };
}

describe("the support report", () => {
  it("copies the shell's report, and builds a redacted one of its own only when the shell refuses", async () => {
    const { host, shell } = fakeShell();
    const store = new AppStore(shell);
    const storage = new MemoryStorage();
    storage.setItem(TOKEN_KEY, "access-SECRET-1");
    storage.setItem(REFRESH_KEY, "refresh-SECRET-2");
    store.serverLog.push("opened /home/alice/.cache/x with access-SECRET-1");
    store.serverLog.push("refresh access-SECRET-1 refresh-SECRET-2 done");
    host.answer("collect_support_diagnostics", "the shell's report");
    expect(await copySupportReport(shell, store, "1.2.3", storage)).toBe("Support report copied to the clipboard.");
    expect(host.callsTo("collect_support_diagnostics")[0].args).toMatchObject({ snapshot: { appVersion: "1.2.3" } });
    expect(host.callsTo("plugin:clipboard-manager|write_text")[0].args).toEqual({ text: "the shell's report" });

    host.reject("collect_support_diagnostics", "The report could not be built.");
    await copySupportReport(shell, store, "1.2.3", storage);
    const own = (host.callsTo("plugin:clipboard-manager|write_text")[1].args as { text: string }).text;
    expect(own).toContain("Reason: The report could not be built.");
    expect(own).toContain("opened $HOME/.cache/x with <redacted token>");
    expect(own).not.toMatch(/SECRET|alice/);
  });

  it("takes out the shell's secrets by their fingerprints and its folders, also once the shell stops answering", async () => {
    const { host, shell } = fakeShell();
    const store = new AppStore(shell);
    const desktopSecret = "dSk9Qw-Zq3Xw9Kp2Lm8Nv4Bc7DfHj6Tr1Yu5Io0Pa3";
    const leaseSecret = "LsE_4Rt7Yu1Io3Pa6Sd9Fg2Hj5Kl8Zx0Cv4Bn7Mq1Wq";
    const context: RedactionContext = {
      studioHome: "/srv/people/ann/.brix-bot/studio",
      customStudioHome: null,
      profile: "/srv/people/ann",
      accountHome: "/srv/people/ann",
      secrets: [fingerprint(desktopSecret), fingerprint(leaseSecret)],
    };
    host.answer("support_redaction_context", context);
    await refreshRedactionContext(shell, store);
    store.setStatus("error", `The backend failed in /srv/people/ann/.brix-bot/studio/venv with ${desktopSecret}`);
    store.serverLog.push(`VOZEV_STUDIO_NATIVE_PATH_LEASE_SECRET=${leaseSecret} studio --api-only`);
    store.serverLog.push(`desktop login with "${desktopSecret}" from /srv/people/ann/x`);
    // The shell no longer answers anything: the context fetched before serves.
    host.reject("collect_support_diagnostics", "The shell did not answer.");
    host.reject("support_redaction_context", "The shell did not answer.");
    const report = await localReport(store, "1.2.3", "The shell did not answer.", null, await refreshRedactionContext(shell, store));
    expect(report).toContain("error: The backend failed in <studio_home>/venv with <redacted token>");
    expect(report).toContain("VOZEV_STUDIO_NATIVE_PATH_LEASE_SECRET=<redacted token> studio --api-only");
    expect(report).toContain('desktop login with "<redacted token>" from $HOME/x');
    expect(report).not.toContain(desktopSecret.slice(0, 16));
    expect(report).not.toContain(leaseSecret.slice(0, 16));
  });

  it("finds a secret by its fingerprint inside longer words, and drops a word it had no time to compare", async () => {
    const secret = "dSk9Qw-Zq3Xw9Kp2Lm8Nv4Bc7DfHj6Tr1Yu5Io0Pa3";
    const text = `start ${secret} and a-longer-word-${secret} but short words stay`;
    expect(await withoutShellSecrets(text, [fingerprint(secret)])).toBe("start <redacted token> and a-longer-word-<redacted token> but short words stay");
    const tooMany = `${"x".repeat(MAX_FINGERPRINT_TRIES + 100)} ${secret} stays short`;
    expect(await withoutShellSecrets(tooMany, [fingerprint(secret)])).toBe("<redacted token> <redacted token> stays short");
  });
});
