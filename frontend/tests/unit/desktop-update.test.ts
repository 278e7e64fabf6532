import { describe, expect, it } from "vitest";
import { DesktopUpdater, downloadPercent, releasePageUrl, sameVersion } from "../../src/app/desktop-update";
import { fakeShell, until } from "./fake-shell";

describe("desktop update", () => {
  it("moves the progress for the expected version only", async () => {
    const { host, shell } = fakeShell();
    const updater = new DesktopUpdater(shell);
    let finishDownload!: () => void;
    host.on("download_desktop_update", () => new Promise<void>((r) => (finishDownload = r)));
    host.answer("desktop_update_bundle_status", { downloaded: true, version: "2026.11.1" });
    const seen: number[] = [];
    const done = updater.download("v2026.11.1", (p) => seen.push(p));
    await until(() => host.listenerCount("desktop-update-download") === 1 && !!finishDownload);
    host.fire("desktop-update-download", { version: "2026.11.0", downloaded: 90, total: 100 });
    host.fire("desktop-update-download", { version: "2026.11.1", downloaded: 25, total: 100 });
    host.fire("desktop-update-download", { version: "2026.12.0", downloaded: 99, total: 100 });
    host.fire("desktop-update-download", { version: "v2026.11.1", downloaded: 2, total: 3 });
    finishDownload();
    await done;
    expect(seen).toEqual([25, 67]);
    expect(host.listenerCount("desktop-update-download")).toBe(0);
  });

  it("fails when the bundle on disk is of another version", async () => {
    const { host, shell } = fakeShell();
    host.answer("desktop_update_bundle_status", { downloaded: true, version: "2026.10.0" });
    await expect(new DesktopUpdater(shell).download("2026.11.1", () => {})).rejects.toBe(
      "Desktop update 2026.11.1 was not downloaded.",
    );
  });

  it.each([
    [50, 100, 50],
    [1, 3, 33],
    [150, 100, 100],
    [10, 0, 0],
    [10, undefined, 0],
    [10, -5, 0],
  ])("%s of %s is %s percent", (d, t, p) => {
    expect(downloadPercent(d, t)).toBe(p);
  });

  it("compares versions with one leading v dropped", () => {
    expect(sameVersion("v1.2.3", "1.2.3")).toBe(true);
    expect(sameVersion("vv1.2.3", "1.2.3")).toBe(false);
    expect(sameVersion(null, "1.2.3")).toBe(false);
  });

  it("builds the release page address and refuses versions that are not releases", () => {
    const policy = { mode: "manual_linux_package" as const, releasePageBaseUrl: "https://r.test/tag/", releaseTagPrefix: "v" };
    expect(releasePageUrl(policy, " v2026.10.11-brix.2 ")).toBe("https://r.test/tag/v2026.10.11-brix.2");
    let thrown: unknown;
    try {
      releasePageUrl(policy, "latest");
    } catch (e) {
      thrown = e;
    }
    expect(thrown).toBe("Invalid desktop update version: latest");
  });

  it("falls back to the in-app check when the policy cannot be read and the manual check finds nothing", async () => {
    const { host, shell } = fakeShell();
    host.reject("desktop_update_policy", "no policy");
    host.answer("check_desktop_manual_update", null);
    host.answer("check_desktop_update", { version: "2026.11.0" });
    const updater = new DesktopUpdater(shell);
    await updater.readPolicy();
    expect(updater.policy).toEqual({ mode: "manual_linux_package", releaseTagPrefix: "v" });
    expect(await updater.check()).toEqual({ version: "2026.11.0" });

    // With a policy that says manual, the manual answer stands.
    host.answer("desktop_update_policy", { mode: "manual_linux_package", releaseTagPrefix: "v" });
    await updater.readPolicy();
    host.calls.length = 0;
    expect(await updater.check()).toBeNull();
    expect(host.commands()).toEqual(["check_desktop_manual_update"]);
  });

  it("cleans up after a relaunch that failed", async () => {
    const { host, shell } = fakeShell();
    host.reject("plugin:process|restart", "restart refused");
    await expect(new DesktopUpdater(shell).installAndRelaunch()).rejects.toBe("restart refused");
    expect(host.commands()).toEqual([
      "set_renderer_activity",
      "install_desktop_update",
      "set_renderer_activity",
      "mark_in_app_relaunch",
      "plugin:process|restart",
      "clear_in_app_relaunch",
      "resume_desktop_update_cleanup",
    ]);
    expect(host.callsTo("set_renderer_activity").map((c) => c.args)).toEqual([
      { kind: "shell_update", active: true },
      { kind: "shell_update", active: false },
    ]);
  });
});
