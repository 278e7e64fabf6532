import { describe, expect, it } from "vitest";
import { REFRESH_KEY, TOKEN_KEY } from "../../src/app/auth";
import { redact } from "../../src/app/redaction";
import { AppStore } from "../../src/app/store";
import { copySupportReport } from "../../src/app/support-report";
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
  ])("redacts %j", (input, output) => {
    expect(redact(input)).toBe(output);
  });
});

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
});
