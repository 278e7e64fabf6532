import { describe, expect, it } from "vitest";
import { TOKEN_KEY } from "../../src/app/auth";
import { downloadBackendLogs, logsFileName } from "../../src/app/backend-logs";
import { fakeShell, MemoryStorage } from "./fake-shell";

describe("backend log download", () => {
  it("names the archive by local date and time", () => {
    expect(logsFileName(new Date(2026, 0, 5, 7, 8, 9))).toBe("vozev-logs-20260105-070809.zip");
  });

  it("refreshes the sign-in once after a 401 and tries again with the new token", async () => {
    const { host, shell } = fakeShell();
    const storage = new MemoryStorage();
    storage.setItem(TOKEN_KEY, "old");
    let tries = 0;
    host.on("download_logs_to_downloads", () => {
      if (++tries === 1) throw "Download failed with status 401. Sign in again.";
      return { path: "/home/u/Downloads/x.zip" };
    });
    let refreshed = 0;
    const result = await downloadBackendLogs(shell, "http://127.0.0.1:8888", storage, async () => {
      refreshed++;
      storage.setItem(TOKEN_KEY, "new");
    }, new Date(2026, 9, 11, 12, 0, 0));
    expect(result).toEqual({ path: "/home/u/Downloads/x.zip" });
    expect(refreshed).toBe(1);
    expect(host.callsTo("download_logs_to_downloads").map((c) => c.args)).toEqual([
      { url: "http://127.0.0.1:8888/api/settings/debug/logs/export", filename: "vozev-logs-20261011-120000.zip", uiToken: "old" },
      { url: "http://127.0.0.1:8888/api/settings/debug/logs/export", filename: "vozev-logs-20261011-120000.zip", uiToken: "new" },
    ]);
  });

  it.each([
    ["Download failed with status 404.", "The server answered 404 (not found)."],
    ["Download failed with status 500.", "The server answered 500 (a fault in the server)."],
    ["Download failed with status 418.", "The server answered 418."],
    ["Download failed with status 401 and more", "Download failed with status 401 and more"],
    ["The Downloads folder is not writable.", "The Downloads folder is not writable."],
  ])("tries once more only after a 401, and says what the server answered: %s", async (text, said) => {
    const { host, shell } = fakeShell();
    host.reject("download_logs_to_downloads", text);
    let refreshed = 0;
    await expect(
      downloadBackendLogs(shell, "http://127.0.0.1:1", null, async () => void refreshed++),
    ).rejects.toBe(said);
    expect(refreshed).toBe(0);
    expect(host.callsTo("download_logs_to_downloads")).toHaveLength(1);
  });

  it("gives up after the one retry", async () => {
    const { host, shell } = fakeShell();
    host.reject("download_logs_to_downloads", "Download failed with status 401.");
    await expect(downloadBackendLogs(shell, "http://127.0.0.1:1", null, async () => {})).rejects.toBe(
      "The server answered 401 (not signed in).",
    );
    expect(host.callsTo("download_logs_to_downloads")).toHaveLength(2);
  });
});
